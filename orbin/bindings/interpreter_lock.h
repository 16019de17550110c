// Calling Python from native code on any thread, at any time, including
// while the interpreter shuts down.
//
// Once finalisation starts, the interpreter ends every other thread that
// waits for its lock by unwinding that thread's stack. The destructors this
// runs in native frames (Python handles, lock guards) touch an interpreter
// that is being torn down and crash the process. So native code that
// reaches Python:
//   - takes the lock with ScopedInterpreterLock, which leaves it untaken once
//     the interpreter is finalising: then nothing of Python may be touched;
//   - calls Python through CallPython, so that a thread the interpreter ends
//     inside the call is parked for good instead of unwinding;
//   - keeps Python objects beyond one call only in a PyObjectHandle
//     (py_object_handle.h);
//   - lets the lock go for a blocking wait with ScopedInterpreterUnlock,
//     which parks the thread should the interpreter end it on the way back.
// The volume modules share this helper: they do not link orbin.
//
// Example (a trampoline with a result):
//   bool IsOnline() override {
//     ScopedInterpreterLock lock;
//     if (!lock.held()) return false;  // the host is exiting
//     pybind11::function override = FindOverride(this, "IsOnline");
//     ...
//     return IsTrue(CallPython(override));
//   }

#ifndef ORBIN_BINDINGS_INTERPRETER_LOCK_H_
#define ORBIN_BINDINGS_INTERPRETER_LOCK_H_

#include <cxxabi.h>

#include <utility>

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// True from the moment the interpreter starts finalising, and after.
bool InterpreterIsFinalizing();

// Holds the interpreter lock for its scope (the caller may hold it already),
// unless the interpreter is finalising.
class ScopedInterpreterLock {
 public:
  ScopedInterpreterLock();
  ~ScopedInterpreterLock();
  ScopedInterpreterLock(const ScopedInterpreterLock&) = delete;
  ScopedInterpreterLock& operator=(const ScopedInterpreterLock&) = delete;

  // False when the interpreter is finalising: touch nothing of Python.
  bool held() const { return held_; }

 private:
  // Constructed only when the lock is taken, and destroyed only while the
  // interpreter still runs: after that its thread state may be gone.
  union {
    pybind11::gil_scoped_acquire acquire_;
  };
  bool held_ = false;
};

// Lets the interpreter lock go for its scope (the caller holds it) and takes
// it back at the end. A thread that the finalising interpreter ends while it
// takes the lock back is parked for good instead of unwinding.
class ScopedInterpreterUnlock {
 public:
  ScopedInterpreterUnlock() : thread_state_(PyEval_SaveThread()) {}
  ~ScopedInterpreterUnlock();
  ScopedInterpreterUnlock(const ScopedInterpreterUnlock&) = delete;
  ScopedInterpreterUnlock& operator=(const ScopedInterpreterUnlock&) = delete;

 private:
  PyThreadState* const thread_state_;
};

// Blocks the calling thread until the process exits.
[[noreturn]] void ParkForever();

// Runs `work`, native code that enters Python other than through CallPython
// (the C API, pybind11 calls), and returns its result; a thread the
// interpreter ends inside it is parked as in CallPython.
// REQUIRES: the interpreter lock is held.
template <typename Work>
auto RunPython(Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
}

// Calls `callable` with the positional `args` tuple and returns its result;
// a Python exception is thrown as pybind11::error_already_set.
// REQUIRES: the interpreter lock is held.
pybind11::object CallPythonWithArgs(pybind11::handle callable, pybind11::handle args);

// As above, converting each argument to Python first.
template <typename... Args>
pybind11::object CallPython(pybind11::handle callable, Args&&... args) {
  pybind11::tuple tuple = pybind11::make_tuple(std::forward<Args>(args)...);
  return CallPythonWithArgs(callable, tuple);
}

// Drops one reference to `object` (may be null); freeing it may run Python
// code, guarded as CallPython guards a call.
// REQUIRES: the interpreter lock is held.
void ReleasePythonReference(PyObject* object);

// The truth value of `object` (None is false); a type without one throws
// pybind11::cast_error. Runs Python code as CallPython does.
// REQUIRES: the interpreter lock is held.
bool IsTrue(pybind11::handle object);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_INTERPRETER_LOCK_H_
