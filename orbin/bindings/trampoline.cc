#include "orbin/bindings/trampoline.h"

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

// Whether the override `name` of `object` called its base method, which
// then reached the trampoline: the trampoline must not call the override
// again. The running Python frame is the override's, and Python called the
// base method itself; native code that the override reached through another
// function (a request completed inside Execute, whose continuation sends
// the next request) calls the override anew.
bool CalledFromTheOverride(py::handle object, const char* name) {
  if (!InsideBoundMethod(object, name)) return false;
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  const auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (code.attr("co_name").cast<std::string>() != name ||
      code.attr("co_argcount").cast<int>() == 0) {
    return false;
  }
  PyObject* locals = PyEval_GetLocals();
  if (locals == nullptr) throw py::error_already_set();
  const py::object first_parameter = code.attr("co_varnames")[py::int_(0)];
  PyObject* caller = PyDict_GetItemWithError(locals, first_parameter.ptr());
  if (caller == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return caller == object.ptr();
}

[[noreturn]] void ThrowNotCallable(py::handle object, const char* name, py::handle read) {
  const std::string owner = py::type::handle_of(object).attr("__qualname__").cast<std::string>();
  PyErr_Format(PyExc_TypeError, "%s.%s is not callable ('%s' object)", owner.c_str(), name,
               Py_TYPE(read.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

py::function FindOverrideOf(const void* self, const std::type_info& type, const char* name) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return py::function();
  const py::handle object = py::detail::get_object_handle(self, info);
  if (!object) return py::function();
  const py::str key(name);
  const py::handle defined = StaticAttribute(object, key);
  if (!defined || IsNativeMethod(defined)) return py::function();
  return RunPython([&] {
    // Read once, as Python reads it: a property's getter runs here, and
    // only here, and what it raises reaches the caller.
    auto read = py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), key.ptr()));
    if (!read) throw py::error_already_set();
    if (IsNativeMethod(read) || CalledFromTheOverride(object, name)) return py::function();
    if (!PyCallable_Check(read.ptr())) ThrowNotCallable(object, name, read);
    return py::reinterpret_steal<py::function>(read.release());
  });
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

}  // namespace bindings
}  // namespace orbin
