#include "orbin/bindings/interpreter_lock.h"

#include <chrono>
#include <new>
#include <thread>

namespace py = pybind11;

namespace orbin {
namespace bindings {

// The interpreter ends a thread that wants its lock during finalisation by
// unwinding it; unwinding our frames would run destructors against a dying
// interpreter. The thread waits here instead until the process exits,
// inside the handler that stopped the unwinding, so nothing below it runs.
void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool InterpreterIsFinalizing() {
  return !Py_IsInitialized() || _Py_IsFinalizing();
}

ScopedInterpreterLock::ScopedInterpreterLock() {
  if (InterpreterIsFinalizing()) return;
  try {
    new (&acquire_) py::gil_scoped_acquire();
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
  held_ = true;
}

ScopedInterpreterLock::~ScopedInterpreterLock() {
  if (!held_ || InterpreterIsFinalizing()) return;
  acquire_.~gil_scoped_acquire();
}

ScopedInterpreterUnlock::~ScopedInterpreterUnlock() {
  try {
    PyEval_RestoreThread(thread_state_);
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
}

py::object CallPythonWithArgs(py::handle callable, py::handle args) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

void ReleasePythonReference(PyObject* object) {
  try {
    Py_XDECREF(object);
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
}

bool IsTrue(py::handle object) {
  try {
    return py::cast<bool>(object);
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
}

}  // namespace bindings
}  // namespace orbin
