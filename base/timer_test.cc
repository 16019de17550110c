/*
 * Checks the cycle-clock constants and two timers that report when their scope ends. The
 * arithmetic tests compare exact values, the accumulating test really sleeps, and the logging test
 * backdates its timers so that it needs no waiting. Its log lines arrive through a sink and are
 * compared once the timers are gone.
 */
#include "base/timer.h"

#include <cmath>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::MatchesRegex;

TEST(SafeReciprocalTest, NudgesUpUntilTheProductTruncatesToOne) {
  EXPECT_EQ(SafeReciprocal(1), 1.0);
  EXPECT_EQ(SafeReciprocal(3), 1.0 / 3);
  // 1.0 / 49 times 49 comes out just under 1, which an integer cast cuts to 0; the next double up
  // avoids that.
  EXPECT_EQ(SafeReciprocal(49), std::nextafter(1.0 / 49, 1.0));
  EXPECT_GE(static_cast<int64_t>(SafeReciprocal(49) * 49), 1);
}

TEST(SafeReciprocalDeathTest, NonPositiveArgumentsFailTheCheck) {
  EXPECT_DEATH(SafeReciprocal(0), "timer\\.cc:[0-9]+\\] Check failed: x >= 1 \\(0 vs\\. 1\\)");
  EXPECT_DEATH(SafeReciprocal(-4), "Check failed: x >= 1 \\(-4 vs\\. 1\\)");
}

TEST(CycleConstantsTest, AreConsistent) {
  const CycleConstants& c = GetCycleConstants();
  EXPECT_GT(c.cycles_per_second, 0);
  EXPECT_DOUBLE_EQ(c.seconds_per_cycle * c.cycles_per_second, 1.0);
  EXPECT_EQ(c.cycles_per_millisecond, static_cast<int32_t>(c.cycles_per_second / 1000));
  EXPECT_EQ(c.milliseconds_per_cycle, SafeReciprocal(c.cycles_per_millisecond));
}

TEST(AccumulatingTimerTest, AddsEachIntervalToTheTotal) {
  // Starting at 1.0 proves that the timers add: two 5 ms sleeps must reach 1.010, where
  // overwriting would leave about 0.005.
  double total = 1.0;
  { AccumulatingTimer timer(&total); absl::SleepFor(absl::Milliseconds(5)); }
  { AccumulatingTimer timer(&total); absl::SleepFor(absl::Milliseconds(5)); }
  EXPECT_GE(total, 1.010);
  EXPECT_LT(total, 100.0);
}

class TextSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    lines.push_back(std::string(data.base_filename) + "|" + std::string(data.text));
  }
  std::vector<std::string> lines;
};

TEST(ThresholdLoggingTimerTest, LogsOnlyWhenOverItsThreshold) {
  TextSink sink;
  AddLogSink(&sink);
  const int64_t cycles_per_second = static_cast<int64_t>(GetCycleConstants().cycles_per_second);
  ::testing::internal::CaptureStderr();
  {
    ThresholdLoggingTimer quick("quick", 0.5);
    // 0.4 s is under the 0.5 s threshold, so this scope ends without a line.
    quick.SetStartCyclesAgoForTesting(cycles_per_second * 4 / 10);
  }
  {
    ThresholdLoggingTimer slow("slow", 0.5);
    slow.SetStartCyclesAgoForTesting(cycles_per_second * 7 / 10);
  }
  {
    ThresholdLoggingTimer unnamed(nullptr, 0.5);
    unnamed.SetStartCyclesAgoForTesting(cycles_per_second);
  }
  ::testing::internal::GetCapturedStderr();
  // The sink is a local, so it has to be unregistered before it goes out of scope.
  RemoveLogSink(&sink);
  ASSERT_EQ(sink.lines.size(), 2u);
  // Backdated by 0.7 s, the timer reads 700 ms plus its own running time, for which the pattern
  // leaves up to 9 ms.
  EXPECT_THAT(sink.lines[0], MatchesRegex("timer\\.cc\\|slow: 70[0-9](\\.[0-9]+)? ms \\(elapsed\\)"));
  EXPECT_THAT(sink.lines[1], MatchesRegex("timer\\.cc\\|\\(null\\): 1000(\\.[0-9]+)? ms \\(elapsed\\)"));
}

}  // namespace
