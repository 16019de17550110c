/*
 * Implements the real and the hand-driven clock and the arithmetic on their time points. Sums go
 * through one helper that works on 64-bit nanosecond counts and checks for overflow before adding.
 * The hand-driven clock uses the same helper under its lock, so reads and moves from different
 * threads do not mix.
 */
#include "orbin/util/clock.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "absl/strings/str_cat.h"
#include "port/clock.h"

namespace orbin {
namespace {

using TimePoint = SteadyClock::TimePoint;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

TimePoint FromNanos(int64_t n) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(n)));
}

TimePoint SaturatingAdd(TimePoint t, absl::Duration d) {
  // Comparing against the room that is left avoids signed overflow, which would be undefined. With
  // t = kMax - 10 and d = 20 ns, n is not below kMax - 20, so the result is kMax.
  const int64_t k = absl::ToChronoNanoseconds(d).count();
  const int64_t n = Nanos(t);
  if (k >= 0) return FromNanos(n < kMax - k ? n + k : kMax);
  return FromNanos(n > kMin - k ? n + k : kMin);
}

}  // namespace

RealTimeSteadyClock* RealTimeSteadyClock::GetInstance() {
  // Allocated and never deleted: a plain static object would run the aborting destructor at
  // process exit.
  static RealTimeSteadyClock* const instance = new RealTimeSteadyClock();
  return instance;
}

TimePoint RealTimeSteadyClock::Now() const {
  return FromNanos(port::MonotonicNanos());
}

RealTimeSteadyClock::~RealTimeSteadyClock() { std::abort(); }

ManualSteadyClock::ManualSteadyClock(TimePoint start) : now_(start) {}

TimePoint ManualSteadyClock::Now() const {
  absl::MutexLock lock(&mutex_);
  return now_;
}

void ManualSteadyClock::Advance(absl::Duration d) {
  absl::MutexLock lock(&mutex_);
  now_ = SaturatingAdd(now_, d);
}

void ManualSteadyClock::SetNow(TimePoint t) {
  absl::MutexLock lock(&mutex_);
  now_ = t;
}

absl::Duration ElapsedTimer::Elapsed() const {
  return DurationBetween(clock_->Now(), start_);
}

TimePoint InfiniteFutureTimePoint() { return FromNanos(kMax); }
TimePoint InfinitePastTimePoint() { return FromNanos(kMin); }

TimePoint& AdvanceTimePoint(TimePoint& t, absl::Duration d) {
  t = SaturatingAdd(t, d);
  return t;
}

TimePoint TimePointPlus(TimePoint t, absl::Duration d) {
  return SaturatingAdd(t, d);
}

TimePoint TimePointMinus(TimePoint t, absl::Duration d) {
  return SaturatingAdd(t, -d);
}

absl::Duration DurationBetween(TimePoint later, TimePoint earlier) {
  // Wraps like the platform's signed subtraction would for points more than
  // 2^63 ns apart; the runtime never measures such spans.
  const uint64_t diff = static_cast<uint64_t>(Nanos(later)) -
                        static_cast<uint64_t>(Nanos(earlier));
  return absl::Nanoseconds(static_cast<int64_t>(diff));
}

std::string NowUnixMillisText() {
  // Uses the wall clock, which can be set back, so it does not suit measuring intervals.
  return absl::StrCat(absl::ToUnixMillis(absl::Now()));
}

std::string NowUnixMicrosText() {
  return absl::StrCat(absl::ToUnixMicros(absl::Now()));
}

}  // namespace orbin
