// For C++ tests: push settings pointing at test addresses, auth data the
// connection accepts, the bytes a push server sends, and the replies its
// services give.

#ifndef ORBIN_INVALIDATIONS_TESTING_PUSH_TEST_DATA_H_
#define ORBIN_INVALIDATIONS_TESTING_PUSH_TEST_DATA_H_

#include <map>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "orbin/invalidations/push_notification_manager_options.h"
#include "orbin/invalidations/tellan_auth_data.h"

#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"
#include "varnel/rpc/stream_body.pb.h"

namespace orbin {
namespace invalidations {
namespace testing {

// Test addresses; retries start at 1 s and double up to 8 s.
inline PushNotificationManagerOptions TestOptions() {
  PushNotificationManagerOptions options;
  options.ostrel_connection_base_uri = "https://ostrel.test";
  options.device_checkin_base_uri = "https://checkin.test";
  options.device_registration_base_uri = "https://register.test";
  options.quadrel_base_uri = "https://quadrel.test";
  options.exponential_backoff_start = absl::Seconds(1);
  options.exponential_backoff_limit = absl::Seconds(8);
  options.exponential_backoff_multiplier = 2;
  return options;
}

// Auth data that the connection accepts for a week from now.
inline TellanAuthData FreshAuthData() {
  TellanAuthData data;
  data.credentials.set_client_id("4242");
  data.credentials.set_security_token("77");
  data.credentials.set_version_info("v1");
  data.token.set_value("tok");
  data.token.set_creation_time_ms(absl::ToUnixMillis(absl::Now()));
  return data;
}

struct PushMessage {
  std::string message_id;
  std::string topic;
  std::map<std::string, std::string> data;
};

// One stream frame holding `messages`, in order.
inline std::string StreamFrame(const std::vector<PushMessage>& messages) {
  varnel::rpc::StreamBody body;
  for (const PushMessage& m : messages) {
    varnel::brasmo::ostrel::connection::v1alpha1::ConnectDownstreamResponse
        response;
    auto* message = response.mutable_message();
    message->set_message_id(m.message_id);
    message->set_topic(m.topic);
    for (const auto& [key, value] : m.data) {
      (*message->mutable_data())[key] = value;
    }
    body.add_messages(response.SerializeAsString());
  }
  return body.SerializeAsString();
}

// A message of `topic` whose change log version is `version`.
inline PushMessage VersionMessage(const std::string& id,
                                  const std::string& topic,
                                  const std::string& version) {
  return PushMessage{id, topic, {{"version", version}}};
}

inline std::string CheckinReply(const std::string& client_id = "4242",
                                const std::string& security_token = "77",
                                const std::string& version_info = "v1") {
  return "{\"corvane_id\": \"" + client_id + "\", \"security_token\": \"" +
         security_token + "\", \"version_info\": \"" + version_info + "\"}";
}

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_PUSH_TEST_DATA_H_
