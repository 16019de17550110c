// For C++ tests that play the push services over a scripted HTTP client:
// what a request of the push road is, the device it names, and the streams
// the client holds.

#ifndef ORBIN_INVALIDATIONS_TESTING_PUSH_REQUESTS_H_
#define ORBIN_INVALIDATIONS_TESTING_PUSH_REQUESTS_H_

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "orbin/transport/testing/scripted_http_client.h"

namespace orbin {
namespace invalidations {
namespace testing {

enum class PushRequestKind {
  kCheckin,
  kRegister,
  kUnregister,
  kConnect,
  kAck,
  kSubscription,
};

inline PushRequestKind KindOf(
    const orbin::testing::ScriptedHttpClient::Request& r) {
  const std::string& url = r.context.url;
  if (absl::EndsWith(url, "/checkin")) return PushRequestKind::kCheckin;
  if (absl::EndsWith(url, "/register")) {
    return absl::StrContains(r.body, "&delete=1") ? PushRequestKind::kUnregister
                                                  : PushRequestKind::kRegister;
  }
  if (absl::StrContains(url, ":connectDownstream")) {
    return PushRequestKind::kConnect;
  }
  if (absl::StrContains(url, ":ack")) return PushRequestKind::kAck;
  return PushRequestKind::kSubscription;
}

// The device a registration form or a stream's authorisation names.
inline std::string DeviceOf(
    const orbin::testing::ScriptedHttpClient::Request& r) {
  if (KindOf(r) == PushRequestKind::kConnect) {
    const std::string authorization = r.header("Authorization").value_or("");
    const size_t start = authorization.find(' ') + 1;
    return authorization.substr(start, authorization.find(':') - start);
  }
  const size_t start = r.body.find("&device=") + 8;
  return r.body.substr(start, r.body.find('&', start) - start);
}

// The streams open and not asked to stop, by device.
inline std::vector<std::string> LiveStreams(
    const orbin::testing::ScriptedHttpClient& http) {
  std::vector<std::string> live;
  for (size_t i : http.PendingRequests()) {
    const orbin::testing::ScriptedHttpClient::Request& r = http.request(i);
    if (KindOf(r) == PushRequestKind::kConnect && !r.cancel_requested()) {
      live.push_back(DeviceOf(r));
    }
  }
  return live;
}

// Fails every open stream the way a 503 does.
inline void FailStreams(orbin::testing::ScriptedHttpClient& http) {
  for (size_t i : http.PendingRequests()) {
    if (KindOf(http.request(i)) != PushRequestKind::kConnect) continue;
    http.SendCode(i, 503);
    http.Complete(i, vessa::lx::SUCCESS);
  }
}

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_PUSH_REQUESTS_H_
