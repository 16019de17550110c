// Where a KeyboardInterrupt, SystemExit or other stop goes when host code
// that native code called raises it.
//
// Those are the host's own ways of stopping (any exception that is no
// Exception: GreenletExit and gevent's Timeout too, which a greenlet host
// throws into a greenlet waiting inside a call), so they must reach the
// host, yet native code that called the host must first finish the step it
// is in. A call from Python into native code is a host entry; a stop raised
// inside one is kept by the stack it was raised on and raised when the
// outermost entry of that stack ends (stack_state.h: other greenlets' calls
// neither hold it back nor receive it). Entries nest: the host answering
// native code on the same stack (an HTTP client that completes a request
// inside Execute) makes an inner entry, which leaves the stop kept.
//
// The orbin module makes every call into a bound function an entry
// (entry_gate.h); native code marks nothing by hand.

#ifndef ORBIN_BINDINGS_HOST_ENTRY_H_
#define ORBIN_BINDINGS_HOST_ENTRY_H_

#include <Python.h>

#include "orbin/bindings/interpreter_lock.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// Keeps `error` when it is a stop (PythonError::IsInterrupt) raised inside a
// host entry while none is kept on this stack. Returns false, leaving
// `error` as it is, otherwise.
// REQUIRES: the interpreter lock is held.
bool KeepInterrupt(PythonError& error);

// Whether a stop other than KeyboardInterrupt and SystemExit (GreenletExit,
// a framework's Timeout: what a host throws into a greenlet to end it) is
// kept on this stack, on its way to the end of the outermost entry. Native
// code finishing the step then calls no host code that may wait (a
// provider's Log), or the greenlet would park again and never end.
// REQUIRES: the interpreter lock is held.
bool KeepsThrownStop();

// What becomes of an exception that host code (`culprit`, named in the
// report) raised to native code that goes on: an interrupt is kept as
// KeepInterrupt keeps it; anything else, and an interrupt that cannot be
// kept, is reported once through sys.unraisablehook (which by default
// prints it with its traceback).
// REQUIRES: the interpreter lock is held.
void HandleCallbackError(PythonError error, pybind11::handle culprit);

// Calls `function` (the C calling convention of a Python function taking
// keywords) as a host entry, and returns its result. When the outermost
// entry ends with an interrupt kept, the result is dropped and the
// interrupt is raised instead (null returned); should `function` fail
// itself, the interrupt is raised all the same, with that error as its
// context (the host's stop outranks the call's failure).
// REQUIRES: the interpreter lock is held.
PyObject* CallAsHostEntry(PyCFunctionWithKeywords function, PyObject* self, PyObject* args,
                          PyObject* kwargs);

// A host entry for the scope of a C++ frame (tests and native drivers):
// the outermost one throws the kept interrupt as pybind11::error_already_set
// when it ends normally; while another exception leaves it, that one goes
// on and the kept one is reported.
// REQUIRES: constructed and destroyed with the interpreter lock held.
class HostEntry {
 public:
  HostEntry();
  ~HostEntry() noexcept(false);
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

 private:
  int uncaught_exceptions_;
};

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_HOST_ENTRY_H_
