#include "orbin/invalidations/network_change_notifier.h"

#include <utility>

namespace orbin {

NetworkChangeNotifier::~NetworkChangeNotifier() {
  observers_.clear();
  pending_closures_.clear();
}

void NetworkChangeNotifier::OnNetworkStatusChange(bool online) {
  state_ = online ? kOnline : kOffline;
  // What runs here may end this notifier's owner, and the notifier with it:
  // after that nothing of it is touched, and what was still to run is
  // dropped.
  const LivenessToken::Watch alive = liveness_.watch();
  if (online) {
    std::vector<Closure> waiting = std::move(pending_closures_);
    pending_closures_.clear();
    for (Closure& closure : waiting) {
      closure();
      if (!alive) return;
    }
  }
  std::vector<Observer> told = std::move(observers_);
  observers_.clear();
  for (Observer& observer : told) {
    observer(online);
    if (!alive) return;
  }
  // Observers added during the calls come first.
  if (observers_.empty()) {
    observers_ = std::move(told);
  } else {
    observers_.insert(observers_.end(), std::make_move_iterator(told.begin()),
                      std::make_move_iterator(told.end()));
  }
}

void NetworkChangeNotifier::RunWhenOnline(Closure closure) {
  if (!IsOnline()) {
    pending_closures_.push_back(std::move(closure));
    return;
  }
  closure();
}

void NetworkChangeNotifier::AddObserver(Observer observer) {
  observers_.push_back(std::move(observer));
}

void NetworkChangeNotifier::Clear() {
  pending_closures_.clear();
  observers_.clear();
}

}  // namespace orbin
