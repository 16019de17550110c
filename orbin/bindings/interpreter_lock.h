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
//     which parks the thread should the interpreter end it on the way back;
//   - calls nothing of Python inside a C++ catch handler: an unwinding that
//     starts while another exception is handled ends the process, so the
//     thread could not be parked. A handler moves the Python error into a
//     PythonError, and the code after the handler reports it.
// The volume modules share this helper: they do not link orbin.
//
// Example (a trampoline with a result):
//   bool IsOnline() override {
//     ScopedInterpreterLock lock;
//     if (!lock.held()) return false;  // the host is exiting
//     PythonOverride override = FindOverride(this, "IsOnline");
//     ...
//     return IsTrue(CallPython(override));
//   }

#ifndef ORBIN_BINDINGS_INTERPRETER_LOCK_H_
#define ORBIN_BINDINGS_INTERPRETER_LOCK_H_

#include <cxxabi.h>

#include <string>
#include <utility>

#include "orbin/bindings/stack_state.h"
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
  // Constructed only when the lock is taken here, and destroyed only while
  // the interpreter still runs: after that its thread state may be gone.
  union {
    pybind11::gil_scoped_acquire acquire_;
  };
  bool held_ = false;
  bool acquired_ = false;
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

// For a catch (...) handler: parks the thread when the exception being
// handled is the unwinding with which the interpreter ends it, and returns
// otherwise. That unwinding carries no C++ object (a handler naming its type
// would bind a reference to null); it is the one exception here that
// std::current_exception() cannot hold.
void ParkIfForcedUnwind();

// Runs `work`, native code that enters Python other than through CallPython
// (the C API, pybind11 calls), and returns its result; a thread the
// interpreter ends inside it is parked as in CallPython. The bound call's
// argument loader is set aside meanwhile (ScopedLoadersSetAside): `work`
// casts nothing that pybind11 must keep alive for the bound call.
// REQUIRES: the interpreter lock is held.
template <typename Work>
auto RunPython(Work&& work) -> decltype(work()) {
  try {
    const ScopedLoadersSetAside loaders;
    return std::forward<Work>(work)();
  } catch (...) {
    ParkIfForcedUnwind();
    throw;
  }
}

// Calls `callable` with the positional `args` tuple and returns its result;
// a Python exception is thrown as pybind11::error_already_set.
// REQUIRES: the interpreter lock is held.
pybind11::object CallPythonWithArgs(pybind11::handle callable, pybind11::handle args);

// As above, with `first` before the items of `args`: what calling `callable`
// bound to `first` as a method does.
pybind11::object CallPythonWithArgs(pybind11::handle callable, pybind11::handle first,
                                    pybind11::handle args);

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

// A Python exception taken out of the error indicator or out of a caught
// pybind11::error_already_set, owned by native code: it may be kept past the
// catch handler, moved and reported later. Taking it calls no Python code, so
// a handler does only that, and the code after the handler reports it.
// What it holds is released under the lock through ReleasePythonReference,
// and left alone once the interpreter is finalising.
//
// A caught error_already_set is emptied, so that its own destruction at the
// end of the handler releases nothing; pybind11 still takes the lock there,
// which returns at once when the thread holds it, as it must.
//
// Example:
//   PythonError error;
//   try {
//     CallPython(callback, code);
//   } catch (pybind11::error_already_set& raised) {
//     error = PythonError(raised);  // nothing else in here
//   }
//   if (error.IsInterrupt()) error.Throw();
//   if (error) error.WriteUnraisable(callback);
class PythonError {
 public:
  // No error.
  PythonError() = default;
  // Takes the exception `error` holds. REQUIRES: the interpreter lock is held.
  explicit PythonError(pybind11::error_already_set& error);
  // Takes the error indicator, which is cleared; no error when none is set.
  // REQUIRES: the interpreter lock is held.
  static PythonError Fetch();
  // A second hold on the exception `error` holds, which keeps it. Runs no
  // Python code. REQUIRES: the interpreter lock is held.
  static PythonError CopyOf(const pybind11::error_already_set& error);

  PythonError(PythonError&& other) noexcept;
  PythonError& operator=(PythonError&& other) noexcept;
  ~PythonError();

  explicit operator bool() const { return type_ != nullptr; }

  // The exception's class, instance and traceback (null when absent).
  pybind11::handle type() const { return type_; }
  pybind11::handle value() const { return value_; }
  pybind11::handle trace() const { return trace_; }

  // Whether the exception is an instance of `type` (a class or a tuple).
  bool Matches(pybind11::handle type) const;
  // The host's own ways of stopping: KeyboardInterrupt, SystemExit, and
  // any other exception that is no Exception (GreenletExit, gevent's
  // Timeout), which `except Exception` lets through as well.
  bool IsInterrupt() const;

  // "ValueError: bad value", as a traceback's last line reads; the class
  // name alone when str() of the exception is empty or fails. A
  // KeyboardInterrupt or SystemExit that str() raises is handled as a
  // callback's (HandleCallbackError, host_entry.h).
  // REQUIRES: the interpreter lock is held.
  std::string Text() const;

  // Each of the following hands the exception on, leaving this empty.
  // REQUIRES: the interpreter lock is held.
  // Makes it the error indicator again.
  void Restore();
  // Raises it to the caller as pybind11::error_already_set.
  [[noreturn]] void Throw();
  // Reports it through sys.unraisablehook, naming `context`.
  void WriteUnraisable(pybind11::handle context);

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// Runs `work` as RunPython does and returns what it raised as
// pybind11::error_already_set, or no error; other exceptions pass.
// REQUIRES: the interpreter lock is held.
template <typename Work>
PythonError CatchPythonError(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (pybind11::error_already_set& error) {
    return PythonError(error);
  } catch (...) {
    ParkIfForcedUnwind();
    throw;
  }
  return PythonError();
}

// Makes `error` the exception being handled (what sys.exc_info() reports)
// for its scope, so that a logger's exception() prints it with its
// traceback. `error` must outlive it.
// REQUIRES: the interpreter lock is held for its lifetime.
//
// Example (after the handler that took `error`):
//   ScopedHandledError handled(error);
//   CallPython(logger.attr("exception"), "The arrival callback failed.");
class ScopedHandledError {
 public:
  explicit ScopedHandledError(const PythonError& error);
  ~ScopedHandledError();
  ScopedHandledError(const ScopedHandledError&) = delete;
  ScopedHandledError& operator=(const ScopedHandledError&) = delete;

 private:
  PyObject* const previous_;
};

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_INTERPRETER_LOCK_H_
