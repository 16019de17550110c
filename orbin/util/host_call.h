// Calling a callback that the host handed to native code.
//
// The host may destroy the object that holds its callback during the call
// (a manager dropped from its own failure callback), and a callback may
// throw. CallHost calls a copy, so the callable lives until it returns, and
// reports what it throws once at kError; the native caller then goes on
// from a consistent state. That the caller itself outlives the call is its
// step's to ensure (steps.h).
//
// Example:
//   CallHost(failure_callback_, status);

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

}  // namespace orbin

#endif  // ORBIN_UTIL_HOST_CALL_H_
