// Python view of orbin::ChunkedBuffer: constructors only.

#include <memory>
#include <utility>

#include "orbin/bindings/binders.h"
#include "orbin/bindings/byte_text.h"
#include "orbin/transport/chunked_buffer.h"

namespace py = pybind11;

// Both constructors take one argument named buffer, and pybind11 chooses by its type: a Buffer
// object matches the first, bytes or str the second.
void init_chunked_buffer(const py::module_& module) {
  using orbin::Buffer;
  using orbin::ChunkedBuffer;
  using orbin::bindings::ByteText;

  module.doc() = "chunked_buffer bindings.";
  py::class_<ChunkedBuffer>(module, "ChunkedBuffer", "Move-only multi-chunk buffer of bytes.")
      .def(py::init([](Buffer& buffer) {
             // The Python Buffer object lives on; only its native value is moved from.
             return std::make_unique<ChunkedBuffer>(std::move(buffer));
           }),
           "Constructor.  Note that the passed Buffer instance will be moved, so it is not "
           "safe to use afterwards.",
           py::arg("buffer"))
      .def(py::init([](ByteText buffer) {
             // ByteText merely views the Python bytes during this call, so the temporary Buffer
             // makes the copy that the new object keeps.
             return std::make_unique<ChunkedBuffer>(
                 Buffer(buffer.view.data(), static_cast<int64_t>(buffer.view.size())));
           }),
           "Python-only overloaded constructor (doesn't need an intermediate Buffer "
           "instance).",
           py::arg("buffer"));
}
