#include "orbin/bindings/trampoline.h"

#include <stdexcept>

#include "absl/strings/str_cat.h"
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
    py::function override = py::detail::get_type_override(self, info, name);
    if (override) return override;
    // pybind11 reads the attribute with its errors swallowed; an override
    // that cannot be read must say why. One that reads fine is the native
    // method or the very override making this call: no override.
    const py::object read =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), key.ptr()));
    if (!read) throw py::error_already_set();
    return py::function();
  });
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

}  // namespace bindings
}  // namespace orbin
