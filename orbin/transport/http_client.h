// Native code describes an HTTP request in a RequestContext and hands it,
// with the delegate that receives the response, to an HttpClient. The only
// client is the host's Python code; native code never performs HTTP itself.

#ifndef ORBIN_TRANSPORT_HTTP_CLIENT_H_
#define ORBIN_TRANSPORT_HTTP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "orbin/transport/http_delegate.h"

namespace orbin {

enum class HttpMethod : int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  HEAD = 3,
  DELETE = 4,
  PATCH = 5,
};

// "GET", "POST", ...; an empty string for a value outside the enum.
std::string HttpMethodToString(HttpMethod method);
// Exact, case-sensitive; an unknown name gives GET.
HttpMethod HttpMethodFromString(absl::string_view name);
// True for POST, PUT and PATCH.
bool HttpMethodHasBody(HttpMethod method);

// Header fields that may go on the wire: a name is a non-empty token, a
// value has no control character but horizontal tab (no CR, LF or NUL that
// could split or end the header block).
bool IsValidHeaderName(absl::string_view name);
bool IsValidHeaderValue(absl::string_view value);

struct RequestContext {
  HttpMethod http_method = HttpMethod::GET;
  std::string url;  // UTF-8
  // The delegate supplies a body when the transport asks for data, through
  // its asynchronous data request when has_async_data_reader is set.
  bool has_body_data_sender = false;
  bool has_async_data_reader = false;
  int64_t request_body_size = -1;  // -1: no size given
  std::vector<std::pair<std::string, std::string>> headers;  // keys may repeat
  bool low_priority = false;
  // Cleared only for long-lived streams, which set max_idle instead of
  // living under the transport's overall request timeout.
  bool use_request_timeout = true;
  absl::Duration max_idle = -absl::InfiniteDuration();  // no idle limit
};

// A header value the host's client can send: valid as above and UTF-8, the
// only text the host reads.
bool IsSendableHeaderValue(absl::string_view value);
// Whether every header of `request` has a valid name and a sendable value.
bool HasSendableHeaders(const RequestContext& request);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual bool IsAvailable() { return true; }
  // Performs the request and drives `delegate`, which the client now owns:
  // its callbacks may come during the call or later.
  virtual void Execute(RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate) = 0;
};

}  // namespace orbin

#endif  // ORBIN_TRANSPORT_HTTP_CLIENT_H_
