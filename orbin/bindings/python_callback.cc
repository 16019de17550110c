#include "orbin/bindings/python_callback.h"

#include <exception>

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// A KeyboardInterrupt or SystemExit waiting for the end of the innermost
// host entry of its thread, and how many entries the thread is inside.
// Plain pointers: a thread may end with one still kept, and its lock-free
// destruction must not touch Python.
struct KeptInterrupt {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  int entries = 0;
};

thread_local KeptInterrupt kept;

bool IsInterrupt(const py::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

// Reports the error indicator through sys.unraisablehook.
void ReportUnraisable(py::handle origin) { PyErr_WriteUnraisable(origin.ptr()); }

}  // namespace

void HandleCallbackError(py::error_already_set& error, py::handle callback) {
  const bool keep = IsInterrupt(error) && kept.entries > 0 && kept.type == nullptr;
  error.restore();
  if (keep) {
    PyErr_Fetch(&kept.type, &kept.value, &kept.trace);
    return;
  }
  ReportUnraisable(callback);
}

HostEntry::HostEntry() : uncaught_exceptions_(std::uncaught_exceptions()) { ++kept.entries; }

HostEntry::~HostEntry() noexcept(false) {
  --kept.entries;
  if (kept.type == nullptr) return;
  const bool unwinding = std::uncaught_exceptions() > uncaught_exceptions_;
  if (unwinding && kept.entries > 0) return;  // an outer entry raises it
  PyErr_Restore(kept.type, kept.value, kept.trace);
  kept = KeptInterrupt{nullptr, nullptr, nullptr, kept.entries};
  if (unwinding) {
    // Another exception is leaving: it cannot be replaced from here.
    ReportUnraisable(py::none());
    return;
  }
  throw py::error_already_set();
}

}  // namespace bindings
}  // namespace orbin
