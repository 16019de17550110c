// The push client's transport to the push services, as the Tellan client
// sees it: obtain auth data, judge whether stored auth data can be reused,
// open the streaming connection, acknowledge messages and unregister.
//
// Every callback is called exactly once per call (for Connect: on_connected
// once per response code, on_message once per message, then exactly one of
// on_drain and on_error), when the host completes the call's last request
// (or later, on the executor, when the host drops it uncompleted) or at once
// when no request is needed. A request whose Execute raises fails with
// NETWORK_TRANSPORT_ERROR before the exception leaves the call, unless the
// host completed it first. Several calls may be outstanding.

#ifndef ORBIN_INVALIDATIONS_TELLAN_IMPLEMENTATION_H_
#define ORBIN_INVALIDATIONS_TELLAN_IMPLEMENTATION_H_

#include <functional>
#include <string>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "json/value.h"
#include "orbin/invalidations/tellan_auth_data.h"
#include "orbin/transport/http_delegate.h"

namespace orbin {
namespace invalidations {
namespace internal {

using StatusCallback = std::function<void(vessa::lx::Status)>;
using AuthDataCallback =
    std::function<void(vessa::lx::Status, const TellanAuthData&)>;
// A downstream message: its id, its topic and its data (null when the
// message carries no data, else an object of string members).
using MessageCallback = std::function<void(
    const std::string& message_id, const std::string& topic, const Json::Value& data)>;
using DrainCallback = std::function<void()>;

class TellanImplementation {
 public:
  virtual ~TellanImplementation() = default;

  // True when the credentials and the token are complete and the token is
  // younger than its lifetime on the wall clock.
  virtual bool CanReuseAuthData(const TellanAuthData& auth_data) = 0;
  // Checks in (unless the credentials are complete) and registers; the
  // callback gets the status and the auth data obtained so far.
  virtual void Initialize(const TellanAuthData& partial_auth_data,
                          AuthDataCallback callback) = 0;
  // Opens the streaming connection. Storing true into the returned flag asks
  // the host to end the request; it then ends through on_error.
  virtual HttpDelegate::CancelFlag Connect(const TellanAuthData& auth_data,
                                           StatusCallback on_connected,
                                           MessageCallback on_message,
                                           DrainCallback on_drain,
                                           StatusCallback on_error) = 0;
  virtual void Ack(const TellanAuthData& auth_data, const std::string& message_id,
                   StatusCallback callback) = 0;
  // Unregisters the credentials; SUCCESS at once when there are none.
  virtual void PurgeAuthData(const TellanAuthData& auth_data,
                             StatusCallback callback) = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TELLAN_IMPLEMENTATION_H_
