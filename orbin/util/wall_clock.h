// The wall-clock time for code that compares against stored timestamps, with
// a process-wide override so tests can put "now" where they need it.

#ifndef ORBIN_UTIL_WALL_CLOCK_H_
#define ORBIN_UTIL_WALL_CLOCK_H_

#include <functional>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace orbin {

// absl::Now(), unless a ScopedWallClockOverride is in place.
absl::Time WallClockNow();

// While it lives, WallClockNow() returns what `now` returns. Overrides nest;
// the innermost one counts.
// REQUIRES: created and destroyed while no other thread reads the clock.
class ScopedWallClockOverride {
 public:
  explicit ScopedWallClockOverride(std::function<absl::Time()> now);
  ~ScopedWallClockOverride();

  ScopedWallClockOverride(const ScopedWallClockOverride&) = delete;
  ScopedWallClockOverride& operator=(const ScopedWallClockOverride&) = delete;

  absl::Time Now() const { return now_(); }

 private:
  std::function<absl::Time()> now_;
  ScopedWallClockOverride* previous_;
};

}  // namespace orbin

#endif  // ORBIN_UTIL_WALL_CLOCK_H_
