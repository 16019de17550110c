#include "orbin/bindings/host_entry.h"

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

// Ends one entry; gives the kept interrupt over when that was the
// outermost, and nothing otherwise. An error the call is leaving with stays
// set, not replaced by the interrupt on its way out of the indicator.
PythonError EndEntry() {
  --kept.entries;
  if (kept.type == nullptr || kept.entries > 0) return PythonError();
  PythonError leaving = PythonError::Fetch();
  PyErr_Restore(std::exchange(kept.type, nullptr), std::exchange(kept.value, nullptr),
                std::exchange(kept.trace, nullptr));
  PythonError interrupt = PythonError::Fetch();
  leaving.Restore();
  return interrupt;
}

// Reports `interrupt` while another error leaves an entry, which it must
// neither replace nor disturb.
void ReportBesidesError(PythonError interrupt) {
  PythonError leaving = PythonError::Fetch();
  interrupt.WriteUnraisable(py::none());
  if (leaving) leaving.Restore();
}

// Raises `interrupt` in place of `failure`, which it carries as its
// context, as an exception raised while handling another does.
void RaiseOver(PythonError interrupt, PythonError failure) {
  if (failure && failure.value().ptr() != interrupt.value().ptr()) {
    if (failure.trace()) PyException_SetTraceback(failure.value().ptr(), failure.trace().ptr());
    PyException_SetContext(interrupt.value().ptr(), failure.value().inc_ref().ptr());
  }
  interrupt.Restore();
}

}  // namespace

bool KeepInterrupt(PythonError& error) {
  if (!error.IsInterrupt() || kept.entries == 0 || kept.type != nullptr) return false;
  error.Restore();
  PyErr_Fetch(&kept.type, &kept.value, &kept.trace);
  return true;
}

void HandleCallbackError(PythonError error, py::handle culprit) {
  if (!KeepInterrupt(error)) error.WriteUnraisable(culprit);
}

PyObject* CallAsHostEntry(PyCFunctionWithKeywords function, PyObject* self, PyObject* args,
                          PyObject* kwargs) {
  ++kept.entries;
  // Nothing to undo on an unwinding out of `function`: only the finalising
  // interpreter ending the thread throws through a C function, and that
  // thread never runs Python again.
  PyObject* result = function(self, args, kwargs);
  PythonError interrupt = EndEntry();
  if (!interrupt) return result;
  if (result == nullptr) {
    RaiseOver(std::move(interrupt), PythonError::Fetch());
    return nullptr;
  }
  ReleasePythonReference(result);
  interrupt.Restore();
  return nullptr;
}

HostEntry::HostEntry() : uncaught_exceptions_(std::uncaught_exceptions()) { ++kept.entries; }

HostEntry::~HostEntry() noexcept(false) {
  PythonError interrupt = EndEntry();
  if (!interrupt) return;
  if (std::uncaught_exceptions() > uncaught_exceptions_) {
    ReportBesidesError(std::move(interrupt));
    return;
  }
  interrupt.Throw();
}

}  // namespace bindings
}  // namespace orbin
