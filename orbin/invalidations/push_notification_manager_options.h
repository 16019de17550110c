// The push road's settings: service addresses, keys, token lifetime, idle
// limits and the retry back-off. The host fills one record and hands it to
// the push notification manager, which copies what it needs.

#ifndef ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
#define ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace orbin {
namespace invalidations {

struct PushNotificationManagerOptions {
  // Sent with the streaming connection and acknowledgement requests.
  std::string tellan_web_api_key;
  // The application that registers for push messages.
  std::string app_identifier;
  // The sender whose registration tokens and per-user topics are used.
  std::string tellan_authorized_entity = "647129305818";
  // Required non-empty by the manager; no request reads it.
  std::string ostrel_stream_base_uri = "https://ostrelstream.varnelapis.com";
  // Streaming connection and acknowledgements.
  std::string ostrel_connection_base_uri = "https://ostrel.varnelapis.com";
  std::string device_checkin_base_uri = "https://checkin.varnelapis.com";
  std::string device_registration_base_uri = "https://tellanregistration.varnelapis.com";
  // How long an obtained registration token may be reused.
  absl::Duration tellan_token_ttl = absl::Seconds(604800);
  // Handed on to the push client, which does not use it.
  absl::Duration ostrel_stream_max_idle = absl::Seconds(60);
  // Idle limit of the streaming connection request.
  absl::Duration ostrel_connection_max_idle = absl::Seconds(60);
  std::string quadrel_base_uri = "https://quadrel.varnelapis.com";
  // The manager's retry delays; all three must be set before a manager is
  // built (a fresh record holds zero).
  absl::Duration exponential_backoff_start = absl::ZeroDuration();
  absl::Duration exponential_backoff_limit = absl::ZeroDuration();
  int64_t exponential_backoff_multiplier = 0;
};

}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
