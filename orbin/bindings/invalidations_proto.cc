#include <limits>
#include <string_view>

#include "apps/vessa/orbin/proto/invalidations.pb.h"
#include "orbin/bindings/binders.h"

namespace py = pybind11;

namespace {

// Parses `data` into `message`; on malformed bytes the message is left
// cleared rather than half-filled, and false is returned. The parser takes
// its size as an int: a larger input is no message (narrowed, its size would
// abort the parser or have it read a prefix only) and is refused the same way.
template <typename Message>
bool ParseOrClear(Message& message, const py::bytes& data) {
  const std::string_view bytes = data;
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
      .def("value", &orbin::TellanToken::value, "Returns the value of the token.");
}
