// Monotonic time for the runtime: the clock interface, the process-wide
// real clock, a hand-driven clock for tests, elapsed timers, and helpers
// that combine time points with Abseil durations.
//
// Time points count nanoseconds on the system's monotonic clock. Arithmetic
// on them saturates at the two bounds below instead of wrapping.
#ifndef ORBIN_UTIL_CLOCK_H_
#define ORBIN_UTIL_CLOCK_H_

#include <chrono>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace orbin {

class SteadyClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SteadyClock() = default;
  virtual TimePoint Now() const = 0;
};

// The operating system's monotonic clock. There is one instance per
// process; it is never destroyed.
class RealTimeSteadyClock final : public SteadyClock {
 public:
  static RealTimeSteadyClock* GetInstance();

  TimePoint Now() const override;

  // Aborts: the instance must live until the process ends.
  ~RealTimeSteadyClock() override;

 private:
  RealTimeSteadyClock() = default;
};

// A clock whose time moves only when told to; safe to read and drive from
// different threads.
class ManualSteadyClock final : public SteadyClock {
 public:
  // Starts at `start`, the clock's origin unless given.
  explicit ManualSteadyClock(TimePoint start = TimePoint());

  TimePoint Now() const override;
  void Advance(absl::Duration d);
  void SetNow(TimePoint t);

 private:
  mutable absl::Mutex mutex_;
  TimePoint now_ ABSL_GUARDED_BY(mutex_);
};

// Measures the time since construction or the last Restart on `clock`.
// REQUIRES: `clock` outlives the timer.
class ElapsedTimer {
 public:
  explicit ElapsedTimer(const SteadyClock* clock)
      : clock_(clock), start_(clock->Now()) {}

  void Restart() { start_ = clock_->Now(); }
  SteadyClock::TimePoint StartTime() const { return start_; }
  absl::Duration Elapsed() const;

 private:
  const SteadyClock* clock_;
  SteadyClock::TimePoint start_;
};

// The open ends of time: 2^63 - 1 and -2^63 nanoseconds.
SteadyClock::TimePoint InfiniteFutureTimePoint();
SteadyClock::TimePoint InfinitePastTimePoint();

// Saturating sums of a time point and a duration. The duration is truncated
// to whole nanoseconds; an infinite one reaches the matching bound.
SteadyClock::TimePoint& AdvanceTimePoint(SteadyClock::TimePoint& t,
                                         absl::Duration d);
SteadyClock::TimePoint TimePointPlus(SteadyClock::TimePoint t,
                                     absl::Duration d);
SteadyClock::TimePoint TimePointMinus(SteadyClock::TimePoint t,
                                      absl::Duration d);

// Exactly `later - earlier`, negative when `later` comes first.
absl::Duration DurationBetween(SteadyClock::TimePoint later,
                               SteadyClock::TimePoint earlier);

// The wall-clock time since the Unix epoch as decimal text.
std::string NowUnixMillisText();
std::string NowUnixMicrosText();

}  // namespace orbin

#endif  // ORBIN_UTIL_CLOCK_H_
