// Arguments that Python may pass as bytes (taken byte for byte) or as str
// (taken as its UTF-8 encoding). The bytes are viewed in place, without a
// copy; the view is valid while the call that received it lasts.

#ifndef ORBIN_BINDINGS_BYTE_TEXT_H_
#define ORBIN_BINDINGS_BYTE_TEXT_H_

#include "absl/strings/string_view.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

struct ByteText {
  absl::string_view view;
};

}  // namespace bindings
}  // namespace orbin

namespace pybind11 {
namespace detail {

template <>
struct type_caster<orbin::bindings::ByteText> {
  PYBIND11_TYPE_CASTER(orbin::bindings::ByteText, const_name("Union[bytes, str]"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (PyBytes_Check(obj)) {
      value.view = absl::string_view(PyBytes_AS_STRING(obj),
                                     static_cast<size_t>(PyBytes_GET_SIZE(obj)));
      return true;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (data == nullptr) {  // lone surrogates have no UTF-8 form
        PyErr_Clear();
        return false;
      }
      value.view = absl::string_view(data, static_cast<size_t>(size));
      return true;
    }
    return false;
  }

  static handle cast(const orbin::bindings::ByteText& src, return_value_policy, handle) {
    return bytes(src.view.data(), src.view.size()).release();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ORBIN_BINDINGS_BYTE_TEXT_H_
