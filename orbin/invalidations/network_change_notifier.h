// The last network status the host reported, and the work waiting for the
// network to come back.
//
// Example:
//   notifier.RunWhenOnline([this] { Retry(); });  // now, or once online
//   ...
//   notifier.OnNetworkStatusChange(true);          // runs what waited
//
// Used on one thread; nothing is locked. A waiting closure or an observer
// may destroy the notifier (its owner may go); the report then ends there.

#ifndef ORBIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
#define ORBIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "orbin/threading/closure.h"
#include "orbin/util/liveness.h"

namespace orbin {

class NetworkChangeNotifier {
 public:
  using Observer = std::function<void(bool online)>;

  NetworkChangeNotifier() = default;
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;
  // Drops observers and waiting closures without running them.
  ~NetworkChangeNotifier();

  // Records the status. Online: every waiting closure runs, in arrival
  // order. Either way every observer is told, also when nothing changed.
  void OnNetworkStatusChange(bool online);
  // True unless the last report was "offline"; true before any report.
  bool IsOnline() const { return state_ != kOffline; }
  // Runs `closure` now when online, else once the network is back.
  void RunWhenOnline(Closure closure);
  void AddObserver(Observer observer);
  // Forgets observers and waiting closures.
  void Clear();

 private:
  static constexpr int32_t kNotReported = 0;
  static constexpr int32_t kOffline = 1;
  static constexpr int32_t kOnline = 2;

  int32_t state_ = kNotReported;
  std::vector<Closure> pending_closures_;
  std::vector<Observer> observers_;
  LivenessToken liveness_;
};

}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
