#include "orbin/bindings/unconstructed_guard.h"

#include <string>

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

constexpr char kUnconstructed[] =
    "the native part of this object was never constructed (its __init__ did not run)";

// pybind11 calls a class's allocation hook only when native code casts an
// object whose native part does not exist, to make room for it in place;
// the memory would never be initialised, so the cast is refused.
void* RefuseUnconstructedObject(size_t /*size*/) { throw py::type_error(kUnconstructed); }

// An object of a bound class (or of a Python subclass) lacking the native
// part of one of its bound classes.
bool IsUnconstructed(PyObject* object) {
  const auto base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (!PyObject_TypeCheck(object, base)) return false;
  for (auto& native_part :
       py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(object))) {
    if (!native_part) return true;
  }
  return false;
}

// __reduce_ex__ of a guarded class: the default reduction recreates an
// object with __new__ alone, which has no native part, so it is refused
// unless the object's class can restore one.
py::object ReduceOrRefuse(py::handle self, int protocol) {
  py::handle type = py::type::handle_of(self);
  py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  const bool restores_state = py::hasattr(type, "__setstate__");
  const bool reduces_itself =
      !type.attr("__reduce__").is(object_type.attr("__reduce__"));
  if (!restores_state && !reduces_itself) {
    throw py::type_error("cannot pickle '" + type.attr("__qualname__").cast<std::string>() +
                         "' object");
  }
  return object_type.attr("__reduce_ex__")(self, protocol);
}

void GuardClass(py::handle type) {
  py::detail::type_info* info =
      py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(type.ptr()));
  if (info == nullptr) return;
  info->operator_new = &RefuseUnconstructedObject;
  if (py::hasattr(type, "__setstate__")) return;
  py::setattr(type, "__reduce_ex__",
              py::cpp_function(&ReduceOrRefuse, py::is_method(type), py::name("__reduce_ex__"),
                               py::arg("protocol")));
}

}  // namespace

bool RefuseUnconstructedArguments(PyObject* args, PyObject* kwargs, Py_ssize_t first) {
  bool refused = false;
  for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(args) && !refused; ++i) {
    refused = IsUnconstructed(PyTuple_GET_ITEM(args, i));
  }
  PyObject* value = nullptr;
  for (Py_ssize_t position = 0;
       kwargs != nullptr && !refused && PyDict_Next(kwargs, &position, nullptr, &value);) {
    refused = IsUnconstructed(value);
  }
  if (refused) PyErr_SetString(PyExc_TypeError, kUnconstructed);
  return refused;
}

void GuardBoundClasses(const py::module_& module) {
  for (const auto& item : module.attr("__dict__").cast<py::dict>()) {
    if (PyType_Check(item.second.ptr())) GuardClass(item.second);
  }
}

}  // namespace bindings
}  // namespace orbin
