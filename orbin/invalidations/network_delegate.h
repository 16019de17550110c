// The host's connectivity interface: whether the device is online, change
// notifications, and records of push-service errors. The push road holds it
// by plain pointer; the host keeps it alive as long as the manager exists.

#ifndef ORBIN_INVALIDATIONS_NETWORK_DELEGATE_H_
#define ORBIN_INVALIDATIONS_NETWORK_DELEGATE_H_

#include <cstdint>
#include <functional>

namespace orbin {
namespace invalidations {

class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;

  virtual bool IsOnline() = 0;
  // Records a push-service response code other than 200. Only records.
  virtual void RecordBrasmoHttpError(int32_t http_code) = 0;
  // Records that a streaming connection ended by timing out. Only records.
  virtual void RecordBrasmoConnectionTimeout() = 0;
  // Keeps `callback` and calls it at once with the current state, then at
  // every change (repeats allowed), always on the manager's thread.
  virtual void ListenForNetworkStatusChange(
      const std::function<void(bool)>& callback) = 0;
};

}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_NETWORK_DELEGATE_H_
