// Calling a callback that the host handed to native code.
//
// The host may destroy the object that holds its callback during the call
// (a manager dropped from its own failure callback), and a callback may
// throw. CallHost calls a copy, so the callable lives until it returns, and
// reports what it throws once at kError; the native caller then goes on
// from a consistent state. Whether the caller itself still exists after
// the call is the caller's to check (liveness.h).
//
// Example:
//   const LivenessToken::Watch alive = liveness_.watch();
//   CallHost(failure_callback_, status);
//   if (!alive) return;

#ifndef ORBIN_UTIL_HOST_CALL_H_
#define ORBIN_UTIL_HOST_CALL_H_

#include <exception>
#include <string>
#include <utility>

#include "orbin/instrumentation/logging.h"

namespace orbin {

// Does nothing when `callback` is empty.
template <typename Callback, typename... Args>
void CallHost(const Callback& callback, Args&&... args) {
  if (!callback) return;
  const Callback copy = callback;
  // Logged after the handler: the line may go to a provider in Python,
  // which is not called from inside one.
  bool threw = false;
  std::string what;
  try {
    copy(std::forward<Args>(args)...);
  } catch (const std::exception& error) {
    threw = true;
    what = error.what();
  }
  if (threw) {
    ORBIN_LOG(kError) << "A host callback threw: " << what;
  }
}

// Runs `restore` when its scope is left by an exception, for native state
// set around a call that may throw (a host callback, a host object):
//   ack_in_flight_ = true;
//   RestoreOnThrow clear([this] { ack_in_flight_ = false; });
//   implementation_->Ack(...);
template <typename Restore>
class RestoreOnThrow {
 public:
  explicit RestoreOnThrow(Restore restore) : restore_(std::move(restore)) {}
  RestoreOnThrow(const RestoreOnThrow&) = delete;
  RestoreOnThrow& operator=(const RestoreOnThrow&) = delete;
  ~RestoreOnThrow() {
    if (std::uncaught_exceptions() > uncaught_exceptions_) restore_();
  }

 private:
  Restore restore_;
  const int uncaught_exceptions_ = std::uncaught_exceptions();
};

}  // namespace orbin

#endif  // ORBIN_UTIL_HOST_CALL_H_
