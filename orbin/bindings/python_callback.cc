#include "orbin/bindings/python_callback.h"

#include <exception>
#include <utility>

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// A KeyboardInterrupt or SystemExit waiting for the end of the outermost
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

// Hands the kept interrupt over, leaving none kept.
PythonError TakeKept() {
  PyErr_Restore(std::exchange(kept.type, nullptr), std::exchange(kept.value, nullptr),
                std::exchange(kept.trace, nullptr));
  return PythonError::Fetch();
}

}  // namespace

bool KeepInterrupt(PythonError& error) {
  if (!error.IsInterrupt() || kept.entries == 0 || kept.type != nullptr) return false;
  error.Restore();
  PyErr_Fetch(&kept.type, &kept.value, &kept.trace);
  return true;
}

void HandleCallbackError(PythonError error, py::handle callback) {
  if (!KeepInterrupt(error)) error.WriteUnraisable(callback);
}

HostEntry::HostEntry() : uncaught_exceptions_(std::uncaught_exceptions()) { ++kept.entries; }

HostEntry::~HostEntry() noexcept(false) {
  --kept.entries;
  if (kept.type == nullptr || kept.entries > 0) return;
  PythonError interrupt = TakeKept();
  if (std::uncaught_exceptions() > uncaught_exceptions_) {
    // Another exception is leaving: it cannot be replaced from here.
    interrupt.WriteUnraisable(py::none());
    return;
  }
  interrupt.Throw();
}

}  // namespace bindings
}  // namespace orbin
