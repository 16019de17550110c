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

// The code that the override `read` runs (a function, a method bound to
// one, or a functools.partial of either, as a partialmethod reads); null
// for any other callable. Borrowed from `read`, which holds what it wraps.
PyObject* CodeOf(py::handle read) {
  const py::object partial = py::module_::import("functools").attr("partial");
  py::object function = py::reinterpret_borrow<py::object>(read);
  while (py::isinstance(function, partial)) function = function.attr("func");
  PyObject* unwrapped = function.ptr();
  if (PyMethod_Check(unwrapped)) unwrapped = PyMethod_GET_FUNCTION(unwrapped);
  return PyFunction_Check(unwrapped) ? PyFunction_GET_CODE(unwrapped) : nullptr;
}

// The first argument the function running in `frame` was called with: its
// first parameter, or the first of its *args when it has no other.
py::object FirstArgument(PyFrameObject* frame, const py::object& code) {
  const int positional = code.attr("co_argcount").cast<int>();
  const int flags = code.attr("co_flags").cast<int>();
  if (positional == 0 && (flags & CO_VARARGS) == 0) return py::object();
  const auto locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
  if (!locals) throw py::error_already_set();
  const py::object names = code.attr("co_varnames");
  if (positional > 0) return locals.attr("get")(names[py::int_(0)]);
  // *args comes after the keyword-only parameters.
  const py::object rest =
      locals.attr("get")(names[py::int_(code.attr("co_kwonlyargcount"))]);
  if (!PyTuple_Check(rest.ptr()) || PyTuple_GET_SIZE(rest.ptr()) == 0) return py::object();
  return rest[py::int_(0)];
}

// Whether Python called the base method `name` on `object` from inside the
// override `read` of that object, however deep (through a helper, a lambda,
// a comprehension): the trampoline must run the base operation then, not
// the override again. Native code that the override reached through
// another bound function (a request completed inside Execute, whose
// continuation sends the next request) calls the override anew.
bool CalledFromTheOverride(py::handle object, const char* name, py::handle read) {
  if (!InsideBoundMethod(object, name)) return false;
  PyObject* const override_code = CodeOf(read);
  if (override_code == nullptr) return false;
  auto frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    auto* running = reinterpret_cast<PyFrameObject*>(frame.ptr());
    const auto code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(running)));
    if (code.ptr() == override_code && FirstArgument(running, code).is(object)) return true;
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(running)));
  }
  return false;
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
    if (IsNativeMethod(read) || CalledFromTheOverride(object, name, read)) {
      return py::function();
    }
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
