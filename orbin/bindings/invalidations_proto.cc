#include <limits>
#include <string_view>

#include "apps/vessa/orbin/proto/invalidations.pb.h"
#include "orbin/bindings/binders.h"

namespace py = pybind11;

namespace {

// A string field's bytes as Python's own protobuf gives an unchecked string:
// text when they are UTF-8, the bytes themselves otherwise, so whatever a
// message holds can be read.
struct TextOrBytes {
  std::string_view bytes;
};

// Bytes as the host holds them, in any object with a buffer (bytes,
// bytearray, memoryview, mmap, array), as Python's own protobuf takes them:
// stored data read with readinto or mapped needs no copy first.
struct BytesLike {
  py::object source;
};

// A contiguous view of a BytesLike's bytes, held while it lives. A buffer
// that is not contiguous is refused with the BufferError Python gives.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(const BytesLike& data) {
    if (PyObject_GetBuffer(data.source.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  ~ContiguousBytes() { PyBuffer_Release(&view_); }
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;

  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace

namespace pybind11 {
namespace detail {

template <>
struct type_caster<TextOrBytes> {
  PYBIND11_TYPE_CASTER(TextOrBytes, const_name("Union[str, bytes]"));

  static handle cast(const TextOrBytes& src, return_value_policy, handle) {
    const auto size = static_cast<Py_ssize_t>(src.bytes.size());
    PyObject* text = PyUnicode_DecodeUTF8(src.bytes.data(), size, nullptr);
    if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
    PyErr_Clear();
    return PyBytes_FromStringAndSize(src.bytes.data(), size);
  }
};

template <>
struct type_caster<BytesLike> {
  PYBIND11_TYPE_CASTER(BytesLike, const_name("Buffer"));

  bool load(handle src, bool) {
    if (!PyObject_CheckBuffer(src.ptr())) return false;
    value.source = reinterpret_borrow<object>(src);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace {

// Parses `data` into `message`; on malformed bytes the message is left
// cleared rather than half-filled, and false is returned. The parser takes
// its size as an int: a larger input is no message (narrowed, its size would
// abort the parser or have it read a prefix only) and is refused the same way.
template <typename Message>
bool ParseOrClear(Message& message, const BytesLike& data) {
  const ContiguousBytes held(data);
  const std::string_view bytes = held.bytes();
  if (bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
      message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return true;
  }
  message.Clear();
  return false;
}

template <typename Message>
py::bytes SerializeAsBytes(const Message& message) {
  return py::bytes(message.SerializeAsString());
}

TextOrBytes TokenValue(const orbin::TellanToken& token) { return {token.value()}; }

}  // namespace

void init_invalidations_proto(const py::module_& module) {
  module.doc() = "invalidations.proto bindings.";

  py::class_<orbin::TellanCredentials>(
      module, "TellanCredentials",
      "Tellan Credentials (needed to use Ostrel Connection API).")
      .def("ParseFromString", &ParseOrClear<orbin::TellanCredentials>,
           py::arg("data"),
           "Parses the credentials protocol buffer contained in a string.  "
           "Returns true on success.  This function takes a string in the "
           "(non-human-readable) binary wire format, matching the encoding "
           "output by SerializeAsString().")
      .def("SerializeAsString", &SerializeAsBytes<orbin::TellanCredentials>,
           "Serializes the credentials protocol buffer and returns the string "
           "in the (non-human-readable) binary wire format, returning an empty "
           "string on error.");

  py::class_<orbin::TellanToken>(module, "TellanToken", "Reusable Tellan Token.")
      .def("ParseFromString", &ParseOrClear<orbin::TellanToken>, py::arg("data"),
           "Parses the token protocol buffer contained in a string.  Returns "
           "true on success.  This function takes a string in the "
           "(non-human-readable) binary wire format, matching the encoding "
           "output by SerializeAsString().")
      .def("SerializeAsString", &SerializeAsBytes<orbin::TellanToken>,
           "Serializes the token protocol buffer and returns the string in the "
           "(non-human-readable) binary wire format, returning an empty string "
           "on error.")
      .def("value", &TokenValue, "Returns the value of the token.");
}
