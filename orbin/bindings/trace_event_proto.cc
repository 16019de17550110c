#include "apps/vessa/orbin/proto/trace_event.pb.h"
#include "orbin/bindings/binders.h"

namespace py = pybind11;

void init_trace_event_proto(const py::module_& module) {
  module.doc() = "trace_event.proto bindings.";
  // Opaque to Python: it receives events from the tracer and may pass them on.
  py::class_<orbin::TraceEvent>(module, "TraceEvent", "Trace event information.");
}
