// Python view of orbin::Buffer: constructors only; Python cannot read the
// bytes back.

#include <memory>
#include <optional>

#include "orbin/bindings/binders.h"
#include "orbin/bindings/byte_text.h"
#include "orbin/transport/buffer.h"
#include "pybind11/stl.h"

namespace py = pybind11;

void init_buffer(const py::module_& module) {
  using orbin::Buffer;
  using orbin::bindings::ByteText;

  module.doc() = "buffer bindings.";
  py::class_<Buffer>(module, "Buffer", "Wraps a move-only dynamic array of bytes.")
      .def(py::init([](std::optional<ByteText> buf, int64_t size) {
             // The native constructor copies `size` bytes and cannot check
             // that they exist, so the count is checked here.
             const int64_t available =
                 buf.has_value() ? static_cast<int64_t>(buf->view.size()) : 0;
             if (size < 0) throw py::value_error("Buffer size must not be negative");
             if (size > available) {
               throw py::value_error("Buffer size exceeds the bytes of the source");
             }
             return std::make_unique<Buffer>(buf.has_value() ? buf->view.data() : nullptr,
                                             size);
           }),
           "Constructor.", py::arg("buf"), py::arg("size"))
      .def(py::init([](ByteText buffer) {
             return std::make_unique<Buffer>(buffer.view.data(),
                                             static_cast<int64_t>(buffer.view.size()));
           }),
           "Python-only overloaded constructor (doesn't need buffer size).",
           py::arg("buffer"));
}
