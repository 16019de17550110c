// For C++ tests: a push-service transport that records every call and lets
// the test answer it, at once (through the hooks) or later (through the
// recorded callbacks).

#ifndef ORBIN_INVALIDATIONS_TESTING_FAKE_TELLAN_IMPLEMENTATION_H_
#define ORBIN_INVALIDATIONS_TESTING_FAKE_TELLAN_IMPLEMENTATION_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbin/invalidations/tellan_implementation.h"

namespace orbin {
namespace invalidations {
namespace testing {

class FakeTellanImplementation : public internal::TellanImplementation {
 public:
  struct InitializeCall {
    TellanAuthData auth_data;
    internal::AuthDataCallback callback;
  };
  struct ConnectCall {
    TellanAuthData auth_data;
    internal::StatusCallback on_connected;
    internal::MessageCallback on_message;
    internal::DrainCallback on_drain;
    internal::StatusCallback on_error;
    HttpDelegate::CancelFlag flag;
    bool cancel_requested() const { return flag->load(); }
  };
  struct AckCall {
    TellanAuthData auth_data;
    std::string message_id;
    internal::StatusCallback callback;
  };
  struct PurgeCall {
    TellanAuthData auth_data;
    internal::StatusCallback callback;
  };

  // Auth data is reusable when all four texts are set, unless overridden.
  std::function<bool(const TellanAuthData&)> reusable =
      [](const TellanAuthData& d) {
        return !d.credentials.client_id().empty() &&
               !d.credentials.security_token().empty() &&
               !d.credentials.version_info().empty() &&
               !d.token.value().empty();
      };
  // Runs inside Connect, before the flag is returned: a host that answers
  // at once.
  std::function<void(ConnectCall&)> on_connect;

  // The calls in the order they were made: "initialize:" or "purge:" and
  // the client id, "connect:" and the token.
  std::vector<std::string> started;

  bool CanReuseAuthData(const TellanAuthData& auth_data) override {
    return reusable(auth_data);
  }
  void Initialize(const TellanAuthData& auth_data,
                  internal::AuthDataCallback callback) override {
    started.push_back("initialize:" + auth_data.credentials.client_id());
    initialize_calls.push_back({auth_data, std::move(callback)});
  }
  HttpDelegate::CancelFlag Connect(const TellanAuthData& auth_data,
                                   internal::StatusCallback on_connected,
                                   internal::MessageCallback on_message,
                                   internal::DrainCallback on_drain,
                                   internal::StatusCallback on_error) override {
    started.push_back("connect:" + auth_data.token.value());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    connect_calls.push_back({auth_data, std::move(on_connected),
                             std::move(on_message), std::move(on_drain),
                             std::move(on_error), flag});
    if (on_connect) {
      ConnectCall call = connect_calls.back();  // stable against re-entry
      on_connect(call);
    }
    return flag;
  }
  void Ack(const TellanAuthData& auth_data, const std::string& message_id,
           internal::StatusCallback callback) override {
    ack_calls.push_back({auth_data, message_id, std::move(callback)});
  }
  void PurgeAuthData(const TellanAuthData& auth_data,
                     internal::StatusCallback callback) override {
    started.push_back("purge:" + auth_data.credentials.client_id());
    purge_calls.push_back({auth_data, std::move(callback)});
  }

  std::vector<InitializeCall> initialize_calls;
  std::vector<ConnectCall> connect_calls;
  std::vector<AckCall> ack_calls;
  std::vector<PurgeCall> purge_calls;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_FAKE_TELLAN_IMPLEMENTATION_H_
