#include "orbin/util/steps.h"

namespace orbin {

void Steps::RunOwedCallbacks(std::exception_ptr* raised) {
  const LivenessToken::Watch alive = liveness_.watch();
  std::deque<Closure> owed;
  owed.swap(owed_);
  while (!owed.empty()) {
    const Closure callback = std::move(owed.front());
    owed.pop_front();
    // One that throws leaves the others owed all the same.
    try {
      callback();
    } catch (const std::exception&) {
      if (!*raised) *raised = std::current_exception();
    }
    if (!alive) return;
  }
}

}  // namespace orbin
