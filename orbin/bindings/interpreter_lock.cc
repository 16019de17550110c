#include "orbin/bindings/interpreter_lock.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/stack_state.h"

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

void ParkIfForcedUnwind() {
  if (!std::current_exception()) ParkForever();
}

bool InterpreterIsFinalizing() {
  return !Py_IsInitialized() || _Py_IsFinalizing();
}

namespace {

// Whether this thread holds the interpreter lock now: the thread state that
// runs is its own. Compared only: the running one may be another thread's,
// which that thread may be deleting.
bool ThisThreadHoldsTheLock() {
  const PyThreadState* const running = _PyThreadState_UncheckedGet();
  return running != nullptr && running == PyGILState_GetThisThreadState();
}

}  // namespace

ScopedInterpreterLock::ScopedInterpreterLock() {
  if (InterpreterIsFinalizing()) return;
  held_ = true;
  // Most callers hold it already: nothing to take, nor to give back.
  if (ThisThreadHoldsTheLock()) return;
  try {
    new (&acquire_) py::gil_scoped_acquire();
  } catch (...) {
    held_ = false;
    ParkIfForcedUnwind();
    throw;
  }
  acquired_ = true;
}

ScopedInterpreterLock::~ScopedInterpreterLock() {
  if (!acquired_ || InterpreterIsFinalizing()) return;
  acquire_.~gil_scoped_acquire();
}

ScopedInterpreterUnlock::~ScopedInterpreterUnlock() {
  try {
    PyEval_RestoreThread(thread_state_);
  } catch (...) {
    // Taking the lock back throws nothing else: the interpreter ends the
    // thread.
    ParkForever();
  }
}

namespace {

// Runs `call`, which calls into Python and returns a new reference or null
// with the error set, as a call into Python of the running stack.
template <typename Call>
py::object CallIntoPython(const Call& call) {
  PyObject* result = nullptr;
  try {
    const ScopedCallIntoPython into_python;
    result = call();
  } catch (...) {
    ParkIfForcedUnwind();
    throw;
  }
  if (result == nullptr) {
    // Taking the error normalises it, which may run Python code.
    throw RunPython([] { return py::error_already_set(); });
  }
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object CallPythonWithArgs(py::handle callable, py::handle args) {
  return CallIntoPython([&] { return PyObject_Call(callable.ptr(), args.ptr(), nullptr); });
}

py::object CallPythonWithArgs(py::handle callable, py::handle first, py::handle args) {
  const Py_ssize_t size = PyTuple_GET_SIZE(args.ptr());
  absl::InlinedVector<PyObject*, 8> all(size + 1);
  all[0] = first.ptr();
  for (Py_ssize_t i = 0; i < size; ++i) all[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
  return CallIntoPython(
      [&] { return PyObject_Vectorcall(callable.ptr(), all.data(), all.size(), nullptr); });
}

void ReleasePythonReference(PyObject* object) {
  try {
    // Only freeing it runs Python code.
    if (object != nullptr && Py_REFCNT(object) == 1) {
      const ScopedLoadersSetAside loaders;
      Py_DECREF(object);
      return;
    }
    Py_XDECREF(object);
  } catch (...) {
    ParkIfForcedUnwind();
    throw;
  }
}

bool IsTrue(py::handle object) {
  try {
    const ScopedLoadersSetAside loaders;
    return py::cast<bool>(object);
  } catch (...) {
    ParkIfForcedUnwind();
    throw;
  }
}

namespace {

// Takes the reference `object` holds, leaving it empty.
PyObject* Steal(const py::object& object) {
  return const_cast<py::object&>(object).release().ptr();
}

}  // namespace

PythonError::PythonError(py::error_already_set& error)
    : type_(Steal(error.type())), value_(Steal(error.value())), trace_(Steal(error.trace())) {}

PythonError PythonError::Fetch() {
  PythonError error;
  PyErr_Fetch(&error.type_, &error.value_, &error.trace_);
  if (error.type_ != nullptr) {
    RunPython([&] { PyErr_NormalizeException(&error.type_, &error.value_, &error.trace_); });
  }
  return error;
}

PythonError PythonError::CopyOf(const py::error_already_set& error) {
  PythonError copy;
  copy.type_ = error.type().inc_ref().ptr();
  copy.value_ = error.value().inc_ref().ptr();
  copy.trace_ = error.trace().inc_ref().ptr();
  return copy;
}

PythonError::PythonError(PythonError&& other) noexcept
    : type_(std::exchange(other.type_, nullptr)),
      value_(std::exchange(other.value_, nullptr)),
      trace_(std::exchange(other.trace_, nullptr)) {}

PythonError& PythonError::operator=(PythonError&& other) noexcept {
  PythonError old(std::move(*this));
  type_ = std::exchange(other.type_, nullptr);
  value_ = std::exchange(other.value_, nullptr);
  trace_ = std::exchange(other.trace_, nullptr);
  return *this;
}

PythonError::~PythonError() {
  if (type_ == nullptr && value_ == nullptr && trace_ == nullptr) return;
  ScopedInterpreterLock lock;
  if (!lock.held()) return;
  ReleasePythonReference(trace_);
  ReleasePythonReference(value_);
  ReleasePythonReference(type_);
}

bool PythonError::Matches(py::handle type) const {
  return type_ != nullptr && PyErr_GivenExceptionMatches(type_, type.ptr()) != 0;
}

bool PythonError::IsInterrupt() const {
  return type_ != nullptr && !Matches(PyExc_Exception);
}

std::string PythonError::Text() const {
  if (type_ == nullptr) return std::string();
  const char* full_name = reinterpret_cast<PyTypeObject*>(type_)->tp_name;
  const char* dot = std::strrchr(full_name, '.');
  std::string text = dot == nullptr ? full_name : dot + 1;
  if (value_ == nullptr) return text;
  PythonError raised_by_str;
  const std::string message = RunPython([&] {
    PyObject* str = PyObject_Str(value_);
    Py_ssize_t size = 0;
    const char* utf8 = str == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(str, &size);
    std::string result = utf8 == nullptr ? std::string() : std::string(utf8, size);
    raised_by_str = Fetch();
    Py_XDECREF(str);
    return result;
  });
  // str() runs the host's code: an interrupt it raises is the host's to
  // have; any other failure costs the message only.
  if (raised_by_str.IsInterrupt()) HandleCallbackError(std::move(raised_by_str), value_);
  if (!message.empty()) text += ": " + message;
  return text;
}

void PythonError::Restore() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                std::exchange(trace_, nullptr));
}

void PythonError::Throw() {
  Restore();
  throw RunPython([] { return py::error_already_set(); });
}

void PythonError::WriteUnraisable(py::handle context) {
  Restore();
  RunPython([&] { PyErr_WriteUnraisable(context.ptr()); });
}

ScopedHandledError::ScopedHandledError(const PythonError& error)
    : previous_(PyErr_GetHandledException()) {
  if (error.value() && error.trace()) {
    PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
  }
  PyErr_SetHandledException(error.value().ptr());
}

ScopedHandledError::~ScopedHandledError() {
  PyErr_SetHandledException(previous_);
  ReleasePythonReference(previous_);
}

}  // namespace bindings
}  // namespace orbin
