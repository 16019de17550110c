// Python view of the request description and of orbin::HttpClient, with the
// trampoline that carries a native Execute into the Python client.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/byte_text.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/transport/http_client.h"
#include "pybind11/stl.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class PyHttpClient : public HttpClient {
 public:
  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    // Header values come from servers and callers. One that could split the
    // header block, or that the host cannot read, never reaches the host:
    // the request fails here, as the transport would fail it.
    if (!HasSendableHeaders(request_context)) {
      if (delegate) delegate->OnResponseComplete(vessa::lx::INVALID_ARGUMENT);
      return;
    }
    ScopedInterpreterLock lock;
    if (!lock.held()) return;  // the host is exiting
    PythonOverride override = Lookup();
    py::object py_context = py::cast(std::move(request_context));
    // The Python object becomes the delegate's sole owner.
    py::object py_delegate = delegate ? py::cast(std::move(delegate)) : py::none();
    CallPython(override, py_context, py_delegate);
  }

  // Execute called from Python: the delegate stays owned by its Python
  // object, and the override receives that same object.
  void ExecuteFromPython(RequestContext request_context, py::object delegate) {
    CallPython(Lookup(), py::cast(std::move(request_context)), delegate);
  }

 private:
  // REQUIRES: the interpreter lock is held.
  PythonOverride Lookup() const {
    return FindPureOverride<HttpClient>(this, "HttpClient", "Execute");
  }
};

void SetHeaders(RequestContext& context, HeaderList headers) {
  // Header values come from callers and servers; a CR or LF in one could
  // smuggle extra header lines, so control characters are refused.
  for (const auto& [key, value] : headers) {
    if (!IsValidHeaderName(key)) throw py::value_error("invalid header name");
    if (!IsValidHeaderValue(value)) {
      throw py::value_error(
          absl::StrCat("value of header \"", key, "\" contains a control character"));
    }
  }
  context.headers = std::move(headers);
}

py::list GetHeaders(const RequestContext& context) {
  py::list headers;
  for (const auto& [key, value] : context.headers) {
    headers.append(py::make_tuple(py::str(key), py::str(value)));
  }
  return headers;
}

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_http_client(const py::module_& module) {
  using orbin::HttpClient;
  using orbin::HttpDelegate;
  using orbin::HttpMethod;
  using orbin::RequestContext;
  using orbin::bindings::ByteText;
  using orbin::bindings::PyHttpClient;

  module.doc() = "http_client bindings.";

  py::enum_<HttpMethod>(module, "HttpMethod", "Represents the method type for a HTTP request.")
      .value("GET", HttpMethod::GET)
      .value("POST", HttpMethod::POST)
      .value("PUT", HttpMethod::PUT)
      .value("HEAD", HttpMethod::HEAD)
      .value("DELETE", HttpMethod::DELETE);

  py::class_<RequestContext>(module, "RequestContext",
                             "Request parameters passed by the client to the HttpClient.")
      .def_readwrite("http_method", &RequestContext::http_method)
      .def_property(
          "url", [](const RequestContext& context) { return py::str(context.url); },
          [](RequestContext& context, ByteText url) { context.url = std::string(url.view); })
      .def_readwrite("has_body_data_sender", &RequestContext::has_body_data_sender)
      .def_readwrite("has_async_data_reader", &RequestContext::has_async_data_reader)
      .def_readwrite("request_body_size", &RequestContext::request_body_size)
      .def_property("headers", &orbin::bindings::GetHeaders, &orbin::bindings::SetHeaders)
      .def_readwrite("low_priority", &RequestContext::low_priority)
      .def_property(
          "max_idle_seconds",
          [](const RequestContext& context) { return absl::ToInt64Seconds(context.max_idle); },
          [](RequestContext& context, int64_t seconds) {
            context.max_idle = absl::Seconds(seconds);
          });

  py::class_<HttpClient, PyHttpClient>(
      module, "HttpClient",
      "This abstract class implements a basic HTTP client that supports executing HTTP "
      "requests.  Clients should subclass this and implement Execute().")
      .def(py::init<>(), "Constructor.")
      .def(
          "Execute",
          [](HttpClient& self, const RequestContext& request_context, HttpDelegate* delegate) {
            auto* client = dynamic_cast<PyHttpClient*>(&self);
            if (client == nullptr) {
              throw py::type_error("Execute from Python needs a client implemented in Python");
            }
            client->ExecuteFromPython(RequestContext(request_context),
                                      delegate ? py::cast(delegate) : py::none());
          },
          "Executes the HTTP request defined by |request_context|, notifying different "
          "events to |delegate| (see HttpDelegate interface).",
          py::arg("request_context"), py::arg("delegate"));
}
