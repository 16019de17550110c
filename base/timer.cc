/*
 * Measures time in two ways: wall-clock seconds for the accumulating timer, cycle-clock ticks for
 * the one that logs. Ticks become seconds through constants computed once, on first need.
 */
#include "base/timer.h"

#include <cmath>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/time/clock.h"
#include "base/logging.h"

namespace {

absl::once_flag cycle_constants_once;
CycleConstants cycle_constants;

double WallSeconds() { return absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()); }

}  // namespace

double SafeReciprocal(int32_t x) {
  CHECK_GE(x, 1);
  // Rounding can leave r * x just below 1, which truncates to 0: for x = 49 the product is
  // 0.9999999999999999, and one step up gives 1. A positive x is what lets the loop end.
  double r = 1.0 / x;
  while (static_cast<int64_t>(r * x) <= 0) r = std::nextafter(r, 1.0);
  return r;
}

void InitCycleConstants() {
  absl::call_once(cycle_constants_once, [] {
    const double f = absl::base_internal::CycleClock::Frequency();
    cycle_constants.cycles_per_second = f;
    cycle_constants.seconds_per_cycle = 1.0 / f;
    // The integer counts are truncated, and their reciprocals belong to these integers, not to f.
    // The clock must reach 1 MHz, or the count per microsecond is 0 and SafeReciprocal's check is
    // fatal.
    cycle_constants.cycles_per_millisecond = static_cast<int32_t>(f / 1000);
    cycle_constants.milliseconds_per_cycle = SafeReciprocal(cycle_constants.cycles_per_millisecond);
    cycle_constants.cycles_per_microsecond = static_cast<int32_t>(f / 1000000);
    cycle_constants.microseconds_per_cycle = SafeReciprocal(cycle_constants.cycles_per_microsecond);
  });
}

const CycleConstants& GetCycleConstants() {
  InitCycleConstants();
  return cycle_constants;
}

AccumulatingTimer::AccumulatingTimer(double* total) : total_(total), start_(WallSeconds()) {}

// Adds without a lock; the total must outlive the timer.
AccumulatingTimer::~AccumulatingTimer() { *total_ += WallSeconds() - start_; }

ThresholdLoggingTimer::ThresholdLoggingTimer(const char* label, double threshold_seconds)
    : label_(label),
      threshold_(threshold_seconds),
      cycles_(-absl::base_internal::CycleClock::Now()) {}

void ThresholdLoggingTimer::SetStartCyclesAgoForTesting(int64_t cycles) {
  // With the clock at 5000 and `cycles` 2000 this stores -3000, and adding the clock again yields
  // 2000 elapsed.
  cycles_ = -(absl::base_internal::CycleClock::Now() - cycles);
}

ThresholdLoggingTimer::~ThresholdLoggingTimer() {
  // A running timer holds a negative value; otherwise there is no start to measure from.
  if (cycles_ >= 0) return;
  const double elapsed = static_cast<double>(absl::base_internal::CycleClock::Now() + cycles_) *
                         GetCycleConstants().seconds_per_cycle;
  if (elapsed > threshold_) {
    LOG(INFO) << (label_ == nullptr ? "(null)" : label_) << ": " << elapsed * 1000
              << " ms (elapsed)";
  }
}
