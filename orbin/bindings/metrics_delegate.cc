#include "orbin/bindings/binders.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/metrics_delegate.h"

namespace py = pybind11;

namespace orbin {
namespace {

// Forwards the two hooks the runtime calls to same-named Python methods; a
// subclass without one gets the base's empty body.
class PyMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertion(const Location& location) override {
    bindings::ScopedInterpreterLock lock;
    if (!lock.held()) return;
    if (bindings::PythonOverride override = Override("RecordAssertion")) {
      // A fresh object even when `location` is itself held by Python.
      bindings::CallPython(override, py::cast(Location(location)));
    }
  }

  void RecordAssertionId(uint32_t id) override {
    bindings::ScopedInterpreterLock lock;
    if (!lock.held()) return;
    if (bindings::PythonOverride override = Override("RecordAssertionId")) {
      bindings::CallPython(override, py::int_(id));
    }
  }

 private:
  // REQUIRES: the interpreter lock is held.
  bindings::PythonOverride Override(const char* name) const {
    return bindings::FindOverride<MetricsDelegate>(this, name);
  }
};

}  // namespace
}  // namespace orbin

void init_metrics_delegate(const py::module_& module) {
  using orbin::MetricsDelegate;
  module.doc() = "metrics_delegate bindings.";
  py::class_<MetricsDelegate, orbin::PyMetricsDelegate>(
      module, "MetricsDelegate",
      "Can be overridden by the client to record metrics reported by Orbin and "
      "most notably its sync engine.")
      .def(py::init<>(), "Constructor.")
      .def("RecordAssertion", &MetricsDelegate::RecordAssertion,
           py::arg("location"), "Notifies every time an assertion occurs.");
}
