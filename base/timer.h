// Small timing utilities: cycle-clock conversion constants, a timer that adds
// elapsed seconds into a caller's total, and one that logs when it ran long.
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <cstdint>

// Conversion constants of the cycle clock, filled once by InitCycleConstants.
struct CycleConstants {
  double cycles_per_second = 0;
  double seconds_per_cycle = 0;
  int32_t cycles_per_millisecond = 0;
  double milliseconds_per_cycle = 0;
  int32_t cycles_per_microsecond = 0;
  double microseconds_per_cycle = 0;
};

// Fills the constants on the first call; later calls return at once.
void InitCycleConstants();
// The constants (InitCycleConstants runs first if it has not).
const CycleConstants& GetCycleConstants();

// 1 / x, nudged up until truncating the product with x gives at least 1.
// REQUIRES: x >= 1 (checked: fatal otherwise).
double SafeReciprocal(int32_t x);

// Adds the wall-clock seconds of its life to `*total`.
class AccumulatingTimer {
 public:
  explicit AccumulatingTimer(double* total);
  ~AccumulatingTimer();
  AccumulatingTimer(const AccumulatingTimer&) = delete;
  AccumulatingTimer& operator=(const AccumulatingTimer&) = delete;

 private:
  double* const total_;
  const double start_;
};

// Logs "<label>: <ms> ms (elapsed)" at INFO when it lived longer than
// `threshold_seconds`.
class ThresholdLoggingTimer {
 public:
  ThresholdLoggingTimer(const char* label, double threshold_seconds);
  ~ThresholdLoggingTimer();
  ThresholdLoggingTimer(const ThresholdLoggingTimer&) = delete;
  ThresholdLoggingTimer& operator=(const ThresholdLoggingTimer&) = delete;

  // For tests: pretends the timer started `cycles` cycle-clock ticks ago.
  void SetStartCyclesAgoForTesting(int64_t cycles);

 private:
  const char* const label_;
  const double threshold_;
  int64_t cycles_;  // negated start reading while running
};

#endif  // BASE_TIMER_H_
