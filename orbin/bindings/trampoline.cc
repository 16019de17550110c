#include "orbin/bindings/trampoline.h"

#include <stdexcept>

#include "absl/strings/str_cat.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {

void ThrowOverrideLookupError(const void* self, const std::type_info& type, const char* name) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return;
  py::handle object = py::detail::get_object_handle(self, info);
  if (!object) return;
  py::object attribute =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(object.ptr(), name));
  if (attribute) return;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return;
  }
  throw py::error_already_set();
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

}  // namespace bindings
}  // namespace orbin
