#include "orbin/bindings/trampoline.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/interpreter_lock.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// What `name` names on `object` where Python keeps attributes, looked up
// without calling anything: the object's own __dict__, then the __dict__ of
// each class in its MRO. Null when it is in none of them.
py::handle StaticAttribute(py::handle object, const py::str& name) {
  PyObject* own = PyObject_GenericGetDict(object.ptr(), nullptr);
  if (own != nullptr) {
    const py::dict dict = py::reinterpret_steal<py::dict>(own);
    if (PyObject* found = PyDict_GetItemWithError(own, name.ptr())) return found;
  }
  // No __dict__ of its own (AttributeError), or a failed lookup there.
  PyErr_Clear();
  PyObject* mro = Py_TYPE(object.ptr())->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (dict == nullptr) continue;
    if (PyObject* found = PyDict_GetItemWithError(dict, name.ptr())) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::handle();
}

bool IsNativeMethod(py::handle attribute) {
  const py::handle function = py::detail::get_function(attribute);
  return function && PyCFunction_Check(function.ptr());
}

// The override that a trampoline is calling innermost, as an (object,
// operation) pair: one context variable, since a greenlet runs with its own
// context (so an override that switches to another greenlet leaves the
// others unmarked) and a new thread starts with an empty one. The pair owns
// the object, so that no other object may take its address meanwhile.
PyObject* RunningOverrideVariable() {
  // Made once and kept for the life of the process, as the interpreter is.
  static PyObject* const variable = PyContextVar_New("orbin running override", nullptr);
  if (variable == nullptr) throw py::error_already_set();
  return variable;
}

// Marks, for its scope, the override that a trampoline calls. A forced
// unwinding out of the call parks the thread first (CallPythonWithArgs), so
// the mark is restored on every way out that goes on running.
class ScopedRunningOverride {
 public:
  explicit ScopedRunningOverride(const PythonOverride& override) : token_(Mark(override)) {}
  ~ScopedRunningOverride() {
    // Refused only when the override left the context it was called in:
    // the mark then stays in that context alone.
    if (PyContextVar_Reset(RunningOverrideVariable(), token_.ptr()) != 0) PyErr_Clear();
  }
  ScopedRunningOverride(const ScopedRunningOverride&) = delete;
  ScopedRunningOverride& operator=(const ScopedRunningOverride&) = delete;

 private:
  // The token that takes the mark back.
  static py::object Mark(const PythonOverride& override) {
    const py::tuple running = py::make_tuple(override.self(), py::capsule(override.operation()));
    auto token = py::reinterpret_steal<py::object>(
        PyContextVar_Set(RunningOverrideVariable(), running.ptr()));
    if (!token) throw py::error_already_set();
    return token;
  }

  const py::object token_;
};

// Whether the innermost override that a trampoline is calling in this
// context is the override `name` of `object`. A base call from inside
// another operation's override, which that override reached, is a call from
// outside this one.
bool RunningTheOverride(py::handle object, const char* name) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(RunningOverrideVariable(), nullptr, &value) != 0) {
    throw py::error_already_set();
  }
  if (value == nullptr) return false;
  const auto released_on_return = py::reinterpret_steal<py::object>(value);
  const auto* operation =
      static_cast<const char*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(value, 1), nullptr));
  return PyTuple_GET_ITEM(value, 0) == object.ptr() && std::strcmp(operation, name) == 0;
}

// Whether the function running in `frame` was called with `object` as its
// first argument: its first parameter, or the first of its *args when it
// has no other.
bool CalledWithFirst(PyFrameObject* frame, PyCodeObject* code, py::handle object) {
  const bool positional = code->co_argcount > 0;
  if (!positional && (code->co_flags & CO_VARARGS) == 0) return false;
  const auto locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
  const auto names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
  if (!locals || !names) throw py::error_already_set();
  if (!PyDict_CheckExact(locals.ptr())) return false;
  // *args comes after the keyword-only parameters.
  const Py_ssize_t index = positional ? 0 : code->co_kwonlyargcount;
  PyObject* value = PyDict_GetItemWithError(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), index));
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (positional || value == nullptr) return value == object.ptr();
  return PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) > 0 &&
         PyTuple_GET_ITEM(value, 0) == object.ptr();
}

// Whether the running Python function is named `name` and was called with
// `object` first: Python running the override itself, which calls its base
// method straight from its body.
bool RunningFunctionIsTheOverride(py::handle object, const char* name) {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  const auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  auto* running = reinterpret_cast<PyCodeObject*>(code.ptr());
  return PyUnicode_CompareWithASCIIString(running->co_name, name) == 0 &&
         CalledWithFirst(frame, running, object);
}

// Whether Python called the base method `name` on `object` as the
// override's own base call: the trampoline must run the base operation
// then, not the override again. Native code that the override reached
// through another bound function (a request completed inside Execute, whose
// continuation sends the next request) calls the override anew.
bool CalledFromTheOverride(py::handle object, const char* name) {
  return InsideBoundMethod(object, name) &&
         (RunningTheOverride(object, name) || RunningFunctionIsTheOverride(object, name));
}

[[noreturn]] void ThrowNotCallable(py::handle object, const char* name, py::handle read) {
  const std::string owner = py::type::handle_of(object).attr("__qualname__").cast<std::string>();
  PyErr_Format(PyExc_TypeError, "%s.%s is not callable ('%s' object)", owner.c_str(), name,
               Py_TYPE(read.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

PythonOverride FindOverrideOf(const void* self, const std::type_info& type, const char* name) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return PythonOverride();
  const py::handle object = py::detail::get_object_handle(self, info);
  if (!object) return PythonOverride();
  const py::str key(name);
  const py::handle defined = StaticAttribute(object, key);
  if (!defined || IsNativeMethod(defined)) return PythonOverride();
  return RunPython([&] {
    // The override's own base call reads nothing: the getter of a property
    // ran for the call of the override alone.
    if (CalledFromTheOverride(object, name)) return PythonOverride();
    // Read once, as Python reads it: a property's getter runs here, and
    // only here, and what it raises reaches the caller.
    auto read = py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), key.ptr()));
    if (!read) throw py::error_already_set();
    if (IsNativeMethod(read)) return PythonOverride();
    if (!PyCallable_Check(read.ptr())) ThrowNotCallable(object, name, read);
    return PythonOverride(py::reinterpret_steal<py::function>(read.release()), object, name);
  });
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

py::object CallPythonWithArgs(const PythonOverride& override, py::handle args) {
  const ScopedRunningOverride running(override);
  return CallPythonWithArgs(override.callable(), args);
}

}  // namespace bindings
}  // namespace orbin
