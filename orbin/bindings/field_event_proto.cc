#include "apps/vessa/orbin/proto/field_event.pb.h"
#include "orbin/bindings/binders.h"

namespace py = pybind11;

void init_field_event_proto(const py::module_& module) {
  module.doc() = "field_event.proto bindings.";
  // Python works with field events by number, so no member is named.
  py::enum_<orbin::FieldEvent>(
      module, "FieldEvent",
      "Supported orbin timing events (timing metrics) used by orbin to report "
      "application metrics to the application. The application can then use "
      "these events to report to its usage statistics and its performance "
      "dashboards.");
}
