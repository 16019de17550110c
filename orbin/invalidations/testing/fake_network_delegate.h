// A network delegate for tests: an online switch that notifies the
// listener, and records of what the push road reported.

#ifndef ORBIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_
#define ORBIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "orbin/invalidations/network_delegate.h"

namespace orbin {
namespace invalidations {
namespace testing {

class FakeNetworkDelegate : public NetworkDelegate {
 public:
  bool IsOnline() override {
    ++is_online_calls;
    return online_;
  }
  void RecordBrasmoHttpError(int32_t http_code) override {
    http_errors.push_back(http_code);
  }
  void RecordBrasmoConnectionTimeout() override { ++connection_timeouts; }
  void ListenForNetworkStatusChange(const std::function<void(bool)>& callback) override {
    listener = callback;
    listener(online_);
  }

  // Changes the state and tells the listener, if any (also when unchanged).
  void SetOnline(bool online) {
    online_ = online;
    if (listener) listener(online_);
  }
  bool online() const { return online_; }

  int is_online_calls = 0;
  std::vector<int32_t> http_errors;
  int connection_timeouts = 0;
  std::function<void(bool)> listener;

 private:
  bool online_ = true;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_
