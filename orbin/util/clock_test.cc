/*
 * Checks time point arithmetic at and near the 64-bit limits, then the clocks and the timer built
 * on it. Expected values are raw nanosecond counts, so an error of a single nanosecond fails. The
 * hand-driven clock makes timer readings exact, while the real clock is only held to never running
 * backwards.
 */
#include "orbin/util/clock.h"

#include <cstdint>
#include <limits>
#include <thread>

#include "absl/strings/ascii.h"
#include "gtest/gtest.h"

namespace orbin {
namespace {

using TimePoint = SteadyClock::TimePoint;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TimePoint At(int64_t nanos) { return TimePoint(std::chrono::nanoseconds(nanos)); }
// Reads the raw tick count, which equals nanoseconds where the steady clock ticks in nanoseconds.
int64_t NanosOf(TimePoint t) { return t.time_since_epoch().count(); }

struct SumCase {
  int64_t start;
  absl::Duration delta;
  bool subtract;
  int64_t expected;
};

// The rows pair an overshoot with an exact hit on the same bound: kMin + 5 minus 10 is cut off at
// kMin, minus 5 arrives there by itself. Truncation goes toward zero, so 100 - 2.75 is 98, where
// rounding down would give 97.
TEST(TimePointArithmeticTest, SaturatesAtTheBoundsAndTruncates) {
  const SumCase cases[] = {
      {kMax - 10, absl::Nanoseconds(20), false, kMax},
      {kMax - 10, absl::Nanoseconds(10), false, kMax},
      {0, absl::InfiniteDuration(), false, kMax},
      {kMax, absl::InfiniteDuration(), false, kMax},
      {0, -absl::InfiniteDuration(), false, kMin},
      {0, -absl::InfiniteDuration(), true, kMax},
      {kMin + 5, absl::Nanoseconds(10), true, kMin},
      {kMin + 5, absl::Nanoseconds(5), true, kMin},
      {100, absl::Nanoseconds(2.75), false, 102},
      {100, absl::Nanoseconds(-2.75), false, 98},
      {-7, absl::Seconds(1), false, 999999993},
      // The most negative finite duration has no finite opposite.
      {0, absl::Seconds(kMin), true, kMax},
  };
  for (const SumCase& c : cases) {
    const TimePoint result = c.subtract ? TimePointMinus(At(c.start), c.delta)
                                        : TimePointPlus(At(c.start), c.delta);
    EXPECT_EQ(NanosOf(result), c.expected)
        << c.start << (c.subtract ? " - " : " + ") << c.delta;
  }
}

TEST(TimePointArithmeticTest, AdvanceChangesItsArgumentAndPlusDoesNot) {
  TimePoint t = At(5);
  // Comparing addresses shows that the returned reference is the argument itself and not a copy.
  EXPECT_EQ(&AdvanceTimePoint(t, absl::Nanoseconds(3)), &t);
  EXPECT_EQ(NanosOf(t), 8);
  const TimePoint u = At(5);
  EXPECT_EQ(NanosOf(TimePointPlus(u, absl::Nanoseconds(3))), 8);
  EXPECT_EQ(NanosOf(u), 5);
}

TEST(TimePointArithmeticTest, BoundsAndDifferences) {
  EXPECT_EQ(NanosOf(InfiniteFutureTimePoint()), kMax);
  EXPECT_EQ(NanosOf(InfinitePastTimePoint()), kMin);
  EXPECT_EQ(DurationBetween(At(42), At(42)), absl::ZeroDuration());
  EXPECT_EQ(DurationBetween(At(42), At(43)), absl::Nanoseconds(-1));
  EXPECT_EQ(DurationBetween(At(1500000000), At(0)), absl::Seconds(1.5));
}

TEST(ManualSteadyClockTest, MovesOnlyWhenTold) {
  ManualSteadyClock clock(At(1000));
  ElapsedTimer timer(&clock);
  EXPECT_EQ(timer.Elapsed(), absl::ZeroDuration());
  EXPECT_EQ(NanosOf(timer.StartTime()), 1000);

  clock.Advance(absl::Nanoseconds(1500000000));
  EXPECT_EQ(timer.Elapsed(), absl::Seconds(1.5));
  clock.Advance(absl::InfiniteDuration());
  EXPECT_EQ(NanosOf(clock.Now()), kMax);

  // Setting the clock behind the timer's start of 1000 gives 500 - 1000 = -500; elapsed time is
  // not clamped at zero.
  clock.SetNow(At(500));
  EXPECT_EQ(timer.Elapsed(), absl::Nanoseconds(-500));
  timer.Restart();
  EXPECT_EQ(timer.Elapsed(), absl::ZeroDuration());
  EXPECT_EQ(NanosOf(timer.StartTime()), 500);
}

TEST(RealTimeSteadyClockTest, IsOneMonotonicInstance) {
  RealTimeSteadyClock* from_other_thread = nullptr;
  std::thread other(
      [&] { from_other_thread = RealTimeSteadyClock::GetInstance(); });
  // Called before the join, so both threads may ask for the instance at the same time. The join
  // must come before the comparison, which reads what the other thread wrote.
  RealTimeSteadyClock* here = RealTimeSteadyClock::GetInstance();
  other.join();
  EXPECT_EQ(here, from_other_thread);

  ElapsedTimer timer(here);
  absl::Duration previous = timer.Elapsed();
  EXPECT_GE(previous, absl::ZeroDuration());
  for (int i = 0; i < 1000; ++i) {
    const absl::Duration now = timer.Elapsed();
    // Equal readings are allowed, because two calls can fall on the same clock tick.
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(RealTimeSteadyClockDeathTest, DestroyingTheInstanceAborts) {
  // The delete runs in the death test's child process, so the instance stays usable in this one.
  EXPECT_DEATH(delete RealTimeSteadyClock::GetInstance(), "");
}

TEST(WallClockTextTest, IsPlainDecimalDigits) {
  for (const std::string& text : {NowUnixMillisText(), NowUnixMicrosText()}) {
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '0') << text;
    for (char c : text) EXPECT_TRUE(absl::ascii_isdigit(c)) << text;
  }
  // Microseconds carry three more digits than milliseconds for the same moment, so mixing up the
  // two units would show here.
  EXPECT_GT(NowUnixMicrosText().size(), NowUnixMillisText().size());
}

}  // namespace
}  // namespace orbin
