// Steps: how an object that calls into the host stays alive and consistent
// while it does.
//
// Any call into host code (a host object's Execute or ScheduleWork, a
// logging provider's Log, a callback) may run a garbage collection, let go
// of the object's owner, or raise. So every way into such an object (a call
// the host makes, or a handler that a host object runs) is a step, run
// through Steps::Run:
//   - the owner is held from the step's start until it has ended (the
//     keep-alive its owner gives): an object the host drops inside any host
//     call is destroyed after the step, never while code of it runs;
//   - the host callbacks the step owes (Owe) run once the outermost step has
//     settled its changes, in the order owed, from a snapshot; a call made
//     from one of them is a step of its own;
//   - a host object that raises (CallHostObject) does not end the step: the
//     caller handles the raise as the failure of what it called for, and the
//     first exception raised reaches whoever ran the outermost step once that
//     step has ended, its owed callbacks included.
//
// Example:
//   void Client::Retry() {
//     steps_.Run([&] {
//       if (!steps_.CallHostObject([&] { Post(); })) GiveUp();
//       steps_.Owe([callback = callback_] { callback(); });
//     });
//   }
//
// An owner that gives no keep-alive must not let go of the object inside a
// step; should a callback do so all the same, the step stops touching the
// object once it is gone.

#ifndef ORBIN_UTIL_STEPS_H_
#define ORBIN_UTIL_STEPS_H_

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "orbin/threading/closure.h"
#include "orbin/util/liveness.h"

namespace orbin {

class Steps {
 public:
  // Returns a hold on the owner, let go when the step ends; null when there
  // is nothing to hold.
  using KeepAlive = std::function<std::shared_ptr<const void>()>;

  Steps() = default;
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  void SetKeepAlive(KeepAlive keep_alive) { keep_alive_ = std::move(keep_alive); }

  // Runs `work` as a step; see above. An exception `work` throws counts as
  // raised by a host object.
  template <typename Work>
  void Run(const Work& work);

  // `callback` runs once the outermost step has settled.
  // REQUIRES: a step is running.
  void Owe(Closure callback) { owed_.push_back(std::move(callback)); }

  // Runs `call`, which calls a host object. Returns false when it threw,
  // keeping the exception for the outermost step to rethrow; outside any
  // step the exception passes on at once.
  template <typename Call>
  bool CallHostObject(const Call& call);

 private:
  // Runs the owed callbacks from a snapshot, keeping what they throw in
  // `*raised` (the first only).
  void RunOwedCallbacks(std::exception_ptr* raised);
  std::shared_ptr<const void> TakeHold() const {
    return keep_alive_ ? keep_alive_() : nullptr;
  }

  KeepAlive keep_alive_;
  std::deque<Closure> owed_;
  // How deep the steps under way nest, and where the outermost keeps the
  // first exception raised (null while no step runs).
  int depth_ = 0;
  std::exception_ptr* raised_ = nullptr;
  // Declared last: destroyed first.
  LivenessToken liveness_;
};

template <typename Work>
void Steps::Run(const Work& work) {
  const bool outermost = depth_ == 0;
  // Steps inside this one are covered by its hold.
  std::shared_ptr<const void> hold = outermost ? TakeHold() : nullptr;
  const LivenessToken::Watch alive = liveness_.watch();
  std::exception_ptr raised;
  std::exception_ptr* const outer_raised = raised_;
  if (outermost) raised_ = &raised;
  // A copy: it stays valid whatever becomes of this object.
  std::exception_ptr* const slot = raised_;
  ++depth_;
  try {
    work();
  } catch (const std::exception&) {
    if (!*slot) *slot = std::current_exception();
  }
  if (alive) {
    --depth_;
    if (outermost) {
      RunOwedCallbacks(slot);
      if (alive) raised_ = outer_raised;
    }
  }
  // Letting go may destroy the owner, and this object with it.
  hold.reset();
  if (outermost && raised) std::rethrow_exception(raised);
}

template <typename Call>
bool Steps::CallHostObject(const Call& call) {
  // A copy: the call may end this object when its owner gave no keep-alive.
  std::exception_ptr* const slot = raised_;
  try {
    call();
    return true;
  } catch (const std::exception&) {
    if (slot == nullptr) throw;
    if (!*slot) *slot = std::current_exception();
  }
  return false;
}

}  // namespace orbin

#endif  // ORBIN_UTIL_STEPS_H_
