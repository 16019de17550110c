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
#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/python_callback.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/transport/http_delegate.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

void CheckRequestDataCount(uint64_t count, uint64_t size) {
  if (count > size) {
    throw py::value_error(absl::StrCat("request data count ", count,
                                       " exceeds the buffer size ", size));
  }
}

// Checks a (count, data) answer of Python code against a buffer of `size`
// bytes; returns the bytes to copy.
absl::string_view CheckedRequestData(uint64_t count, absl::string_view data, uint64_t size) {
  CheckRequestDataCount(count, size);
  if (count > data.size()) {
    throw py::value_error(absl::StrCat("request data count ", count,
                                       " exceeds the ", data.size(), " bytes given"));
  }
  return data.substr(0, count);
}

// Copies a (count, data) answer of Python code into `buffer` of `size`
// bytes; returns the count.
uint64_t CopyRequestData(uint64_t count, absl::string_view data, char* buffer,
                         uint64_t size) {
  const absl::string_view checked = CheckedRequestData(count, data, size);
  if (!checked.empty()) std::memcpy(buffer, checked.data(), checked.size());
  return count;
}

[[noreturn]] void ThrowAlreadyCalled() {
  throw std::runtime_error("request data callback already called");
}

// The callback a Python override of OnRequestDataRequestedAsync receives
// from a native caller: a valid answer fills the caller's buffer and is
// passed on once; a refused one leaves the callback usable for a retry.
// Once used, it lets go of the native callback.
py::object RequestDataCallbackForPython(char* buffer, uint64_t size,
                                        std::function<void(uint64_t)> callback) {
  if (!callback) return py::none();
  auto pending = std::make_shared<std::function<void(uint64_t)>>(std::move(callback));
  return GatedFunction(py::cpp_function(
      [buffer, size, pending](uint64_t count, ByteText data) {
        if (!*pending) ThrowAlreadyCalled();
        CopyRequestData(count, data.view, buffer, size);
        std::function<void(uint64_t)> answer = std::move(*pending);
        *pending = nullptr;
        answer(count);
      },
      py::arg("count"), py::arg("data")));
}

// The same callback when Python code asks a Python delegate directly: the
// caller's callable goes back to Python inside a list, so a delegate that
// keeps the callback, and a callable that refers back to the delegate, form
// a cycle the garbage collector sees. The list is emptied on use.
py::object DeliverRequestData(py::list pending, uint64_t size, uint64_t count, ByteText data) {
  if (pending.empty()) ThrowAlreadyCalled();
  const absl::string_view checked = CheckedRequestData(count, data.view, size);
  py::object callback = pending.attr("pop")();
  return CallPython(callback, count, py::bytes(checked.data(), checked.size()));
}

class PyHttpDelegate : public HttpDelegate {
 public:
  using HttpDelegate::HttpDelegate;

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return 0;
    py::object answer = CallPython(Lookup("OnRequestDataRequested"), size);
    py::tuple pair = answer.cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("request data must be a (count, data) pair");
    return CopyRequestData(pair[0].cast<uint64_t>(), pair[1].cast<ByteText>().view, buffer,
                           size);
  }

  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    PythonOverride override = Lookup("OnRequestDataRequestedAsync");
    CallPython(override, size, RequestDataCallbackForPython(buffer, size, std::move(callback)));
  }

  // OnRequestDataRequestedAsync called from Python: the override gets the
  // caller's callable without a native hop.
  // REQUIRES: the interpreter lock is held.
  void RequestDataAsyncFromPython(uint64_t size, py::object callback) {
    PythonOverride override = Lookup("OnRequestDataRequestedAsync");
    py::object for_override = py::none();
    if (!callback.is_none()) {
      py::list pending;
      pending.append(callback);
      // The list is bound as a method's object, which the collector sees
      // (a capture of the function would hide it).
      const py::cpp_function deliver = GatedFunction(py::cpp_function(
          [size](py::list pending, uint64_t count, ByteText data) {
            return DeliverRequestData(std::move(pending), size, count, data);
          },
          py::arg("pending"), py::arg("count"), py::arg("data")));
      for_override = py::reinterpret_steal<py::object>(PyMethod_New(deliver.ptr(), pending.ptr()));
      if (!for_override) throw py::error_already_set();
    }
    CallPython(override, size, for_override);
  }

  void OnResponseCodeReceived(int32_t http_code) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("OnResponseCodeReceived"), http_code);
  }

  void OnResponseHeaderReceived(std::string key, std::string value) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    PythonOverride override = Lookup("OnResponseHeaderReceived");
    CallPython(override, py::str(key), py::str(value));
  }

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    PythonOverride override = Lookup("OnResponseDataChunkReceived");
    CallPython(override, py::cast(std::move(buffer)));
  }

  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    PythonOverride override = Lookup("FlushReceivedDataChunksAsync");
    CallPython(override, ToPythonCallable(std::move(callback)));
  }

  void OnResponseComplete(vessa::lx::Status transport_status) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("OnResponseComplete"), py::cast(transport_status));
  }

  bool IsOnline() override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return false;
    return IsTrue(CallPython(Lookup("IsOnline")));
  }

 private:
  // REQUIRES: the interpreter lock is held.
  PythonOverride Lookup(const char* operation) const {
    return FindPureOverride<HttpDelegate>(this, "HttpDelegate", operation);
  }
};

// The continuation of OnRequestDataRequestedAsync called from Python on a
// native delegate: owns the request buffer the delegate fills and the
// Python callback.
struct RequestDataContinuation {
  std::function<void(uint64_t, py::bytes)> callback;
  std::unique_ptr<std::string> buffer;

  void operator()(uint64_t count) {
    if (!callback) throw std::bad_function_call();
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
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
                      CallbackArg<uint64_t, py::bytes> callback) {
  if (auto* python_delegate = dynamic_cast<PyHttpDelegate*>(&self)) {
    python_delegate->RequestDataAsyncFromPython(size, ToPythonCallable(callback.function));
    return;
  }
  auto buffer = std::make_unique<std::string>(size, '\0');
  char* area = buffer->data();
  internal::CallAtMostOnceWrapper<RequestDataContinuation> continuation(
      RequestDataContinuation{std::move(callback.function), std::move(buffer)});
  // A count the buffer cannot hold is refused before the continuation is
  // used up, so the delegate can still answer correctly.
  self.OnRequestDataRequestedAsync(area, size, [size, continuation](uint64_t count) {
    CheckRequestDataCount(count, size);
    continuation(count);
  });
}

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_http_delegate(const py::module_& module) {
  using orbin::ChunkedBuffer;
  using orbin::HttpDelegate;
  using orbin::bindings::ByteText;
  using orbin::bindings::CallbackArg;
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
           "Called with a response header, every time one is received.",
           py::arg("key"), py::arg("value"))
      .def(
          "OnResponseDataChunkReceived",
          [](HttpDelegate& self, ChunkedBuffer& buffer) {
            self.RefuseOperationsHere();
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
      .def(
          "FlushReceivedDataChunksAsync",
          [](HttpDelegate& self, CallbackArg<> callback) {
            self.FlushReceivedDataChunksAsync(std::move(callback.function));
          },
          "Called to flush the data chunks received.", py::arg("callback"))
      .def("OnResponseComplete", &HttpDelegate::OnResponseComplete,
           "Called when the response is complete.", py::arg("transport_status"))
      .def("IsOnline", &HttpDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
           "Returns True if the request was cancelled and execution should stop.");
}
