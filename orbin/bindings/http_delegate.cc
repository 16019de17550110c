// Python view of orbin::HttpDelegate, and the trampoline through which native
// code reaches a delegate written in Python.
//
// Request-body data crosses as bytes in both directions: Python gets and
// gives (count, data) pairs, and a count never exceeds the size asked for.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "absl/strings/str_cat.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/byte_text.h"
#include "orbin/transport/http_delegate.h"
#include "pybind11/functional.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

[[noreturn]] void ThrowPureVirtual(const char* operation) {
  throw std::runtime_error(
      absl::StrCat("Tried to call pure virtual function \"HttpDelegate::", operation, "\""));
}

void CheckRequestDataCount(uint64_t count, uint64_t size) {
  if (count > size) {
    throw py::value_error(absl::StrCat("request data count ", count,
                                       " exceeds the buffer size ", size));
  }
}

// Copies a (count, data) answer of Python code into `buffer` of `size`
// bytes; returns the count.
uint64_t CopyRequestData(uint64_t count, absl::string_view data, char* buffer,
                         uint64_t size) {
  CheckRequestDataCount(count, size);
  if (count > data.size()) {
    throw py::value_error(absl::StrCat("request data count ", count,
                                       " exceeds the ", data.size(), " bytes given"));
  }
  if (count > 0) std::memcpy(buffer, data.data(), count);
  return count;
}

class PyHttpDelegate : public HttpDelegate {
 public:
  using HttpDelegate::HttpDelegate;

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    py::gil_scoped_acquire gil;
    py::function override = Lookup("OnRequestDataRequested");
    py::tuple answer = override(size).cast<py::tuple>();
    if (answer.size() != 2) throw py::value_error("request data must be a (count, data) pair");
    return CopyRequestData(answer[0].cast<uint64_t>(), answer[1].cast<ByteText>().view,
                           buffer, size);
  }

  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override {
    py::gil_scoped_acquire gil;
    py::function override = Lookup("OnRequestDataRequestedAsync");
    py::object py_callback = py::none();
    if (callback) {
      // The buffer is the caller's until its callback runs, so data is
      // written at most once.
      auto used = std::make_shared<bool>(false);
      py_callback = py::cpp_function(
          [buffer, size, used, callback = std::move(callback)](uint64_t count, ByteText data) {
            if (*used) throw std::runtime_error("request data callback already called");
            *used = true;
            callback(CopyRequestData(count, data.view, buffer, size));
          },
          py::arg("count"), py::arg("data"));
    }
    override(size, py_callback);
  }

  void OnResponseCodeReceived(int32_t http_code) override {
    py::gil_scoped_acquire gil;
    Lookup("OnResponseCodeReceived")(http_code);
  }

  void OnResponseHeaderReceived(std::string key, std::string value) override {
    py::gil_scoped_acquire gil;
    py::function override = Lookup("OnResponseHeaderReceived");
    override(py::str(key), py::str(value));
  }

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    py::gil_scoped_acquire gil;
    py::function override = Lookup("OnResponseDataChunkReceived");
    override(py::cast(std::move(buffer)));
  }

  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    py::gil_scoped_acquire gil;
    py::function override = Lookup("FlushReceivedDataChunksAsync");
    override(callback ? py::object(py::cpp_function(std::move(callback))) : py::none());
  }

  void OnResponseComplete(vessa::lx::Status transport_status) override {
    py::gil_scoped_acquire gil;
    Lookup("OnResponseComplete")(py::cast(transport_status));
  }

  bool IsOnline() override {
    py::gil_scoped_acquire gil;
    return Lookup("IsOnline")().cast<bool>();
  }

 private:
  // REQUIRES: the interpreter lock is held.
  py::function Lookup(const char* operation) const {
    py::function override = py::get_override(static_cast<const HttpDelegate*>(this), operation);
    if (!override) ThrowPureVirtual(operation);
    return override;
  }
};

// The continuation of OnRequestDataRequestedAsync called from Python: owns
// the request buffer the native delegate fills and the Python callback.
struct RequestDataContinuation {
  std::function<void(uint64_t, py::bytes)> callback;
  std::unique_ptr<std::string> buffer;

  void operator()(uint64_t count) {
    CheckRequestDataCount(count, buffer->size());
    if (!callback) throw std::bad_function_call();
    py::gil_scoped_acquire gil;
    callback(count, py::bytes(buffer->data(), count));
  }
};

std::tuple<uint64_t, py::bytes> RequestData(HttpDelegate& self, uint64_t size) {
  std::string data(size, '\0');
  const uint64_t count = self.OnRequestDataRequested(data.data(), size);
  CheckRequestDataCount(count, size);
  return {count, py::bytes(data.data(), count)};
}

void RequestDataAsync(HttpDelegate& self, uint64_t size,
                      std::function<void(uint64_t, py::bytes)> callback) {
  auto buffer = std::make_unique<std::string>(size, '\0');
  char* area = buffer->data();
  internal::CallAtMostOnceWrapper<RequestDataContinuation> continuation(
      RequestDataContinuation{std::move(callback), std::move(buffer)});
  self.OnRequestDataRequestedAsync(area, size, std::move(continuation));
}

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_http_delegate(const py::module_& module) {
  using orbin::ChunkedBuffer;
  using orbin::HttpDelegate;
  using orbin::bindings::ByteText;
  using orbin::bindings::PyHttpDelegate;

  module.doc() = "http_delegate bindings.";
  py::class_<HttpDelegate, PyHttpDelegate, std::unique_ptr<HttpDelegate>>(
      module, "HttpDelegate",
      "This is used for interacting with requests executed by the HttpClient.")
      .def(py::init<>(), "Constructor.")
      .def(py::init([](const HttpDelegate& delegate) {
             return new PyHttpDelegate(delegate.cancel_flag());
           }),
           "Python-only overloaded constructor to allow overriding should_cancel_request "
           "without having to mess with shared_ptr and atomic.",
           py::arg("delegate"))
      .def("OnRequestDataRequested", &orbin::bindings::RequestData,
           "Returns request data.  Note that original method modifies a char* buffer "
           "argument instead, so it was changed to work in Python.",
           py::arg("size"))
      .def("OnRequestDataRequestedAsync", &orbin::bindings::RequestDataAsync,
           "Gets request data from async reader, calling callback with the read bytes and "
           "data when done.  Note that original method modifies a char* buffer argument "
           "instead, so it  was changed to work in Python by passing the data to the "
           "callback called when done.",
           py::arg("size"), py::arg("callback"))
      .def("OnResponseCodeReceived", &HttpDelegate::OnResponseCodeReceived,
           "Called with the response code, when received.", py::arg("http_code"))
      .def("OnResponseHeaderReceived", &HttpDelegate::OnResponseHeaderReceived,
           "Called with a response header, every time one is received.", py::arg("key"),
           py::arg("value"))
      .def(
          "OnResponseDataChunkReceived",
          [](HttpDelegate& self, ChunkedBuffer& buffer) {
            self.OnResponseDataChunkReceived(std::move(buffer));
          },
          "Called with a response data chunk, everytime one is received.  Note it will "
          "move the passed ChunkedBuffer instance, so it is not safe to use it afterwards.",
          py::arg("buffer"))
      .def(
          "OnResponseDataChunkReceived",
          [](HttpDelegate& self, ByteText buffer) {
            self.OnResponseDataChunkReceived(ChunkedBuffer(orbin::Buffer(
                buffer.view.data(), static_cast<int64_t>(buffer.view.size()))));
          },
          "Python-only overloaded instance method (doesn't need an intermediate "
          "ChunkedBuffer instance).",
          py::arg("buffer"))
      .def("FlushReceivedDataChunksAsync", &HttpDelegate::FlushReceivedDataChunksAsync,
           "Called to flush the data chunks received.", py::arg("callback"))
      .def("OnResponseComplete", &HttpDelegate::OnResponseComplete,
           "Called when the response is complete.", py::arg("transport_status"))
      .def("IsOnline", &HttpDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
           "Returns True if the request was cancelled and execution should stop.");
}
