#include "orbin/bindings/host_entry.h"

#include <exception>
#include <utility>

#include "orbin/bindings/stack_state.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// Ends one entry of the running stack; gives the kept interrupt over when
// that was the outermost, and nothing otherwise. An error the call is
// leaving with stays set, not replaced by the interrupt on its way out of
// the indicator.
PythonError EndEntry() {
  StackState& stack = RunningStack();
  KeptInterrupt& kept = stack.kept_interrupt;
  --stack.host_entries;
  if (kept.type == nullptr || stack.host_entries > 0) return PythonError();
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
  StackState& stack = RunningStack();
  KeptInterrupt& kept = stack.kept_interrupt;
  if (!error.IsInterrupt() || stack.host_entries == 0 || kept.type != nullptr) return false;
  error.Restore();
  PyErr_Fetch(&kept.type, &kept.value, &kept.trace);
  return true;
}

bool KeepsThrownStop() {
  PyObject* const kept = RunningStack().kept_interrupt.type;
  return kept != nullptr && !PyErr_GivenExceptionMatches(kept, PyExc_KeyboardInterrupt) &&
         !PyErr_GivenExceptionMatches(kept, PyExc_SystemExit);
}

void HandleCallbackError(PythonError error, py::handle culprit) {
  if (!KeepInterrupt(error)) error.WriteUnraisable(culprit);
}

PyObject* CallAsHostEntry(PyCFunctionWithKeywords function, PyObject* self, PyObject* args,
                          PyObject* kwargs) {
  ++RunningStack().host_entries;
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

HostEntry::HostEntry() : uncaught_exceptions_(std::uncaught_exceptions()) {
  ++RunningStack().host_entries;
}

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
