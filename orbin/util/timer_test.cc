/*
 * Lets a Python-backed executor queue the timers' tasks and runs them by hand, so delays are read
 * from the queue rather than waited for. The one-shot and repeating tests watch how many postings
 * are queued and what running the next one changes. The backoff cases advance a manual clock
 * between steps and compare the whole list of posted delays with the expected one.
 */
#include "orbin/util/timer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/testing/python_executor.h"
#include "orbin/util/clock.h"

namespace orbin {
namespace {

namespace py = pybind11;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PythonExecutor;

class TimerTest : public ::testing::Test {
 protected:
  int64_t DelayMs(size_t i) { return executor_.delay_ms(i).cast<int64_t>(); }

  // Declared before executor_, so the interpreter is up before the executor is built and goes down
  // after it.
  orbin::testing::EmbeddedPython python_;
  PythonExecutor executor_;
};

// The second call finds the pending flag set and drops its closure, so the 30 ms posting stands
// alone.
TEST_F(TimerTest, OneShotPostsOnceUntilItRuns) {
  OneShotTimer timer(executor_.get());
  std::vector<std::string> runs;
  timer.ScheduleOnce(absl::Milliseconds(30), ORBIN_HERE,
                     [&] { runs.push_back("first"); });
  timer.ScheduleOnce(absl::Milliseconds(40), ORBIN_HERE,
                     [&] { runs.push_back("second"); });
  ASSERT_EQ(executor_.posted_count(), 1u);
  EXPECT_EQ(DelayMs(0), 30);
  EXPECT_TRUE(timer.pending());

  executor_.RunNext();
  EXPECT_THAT(runs, ElementsAre("first"));
  EXPECT_FALSE(timer.pending());
}

// The flag is cleared before the closure is called; cleared afterwards, the nested ScheduleOnce
// would be dropped and runs would stay at 1.
TEST_F(TimerTest, OneShotClosureMayScheduleNextRun) {
  OneShotTimer timer(executor_.get());
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) timer.ScheduleOnce(absl::Milliseconds(5), ORBIN_HERE, again);
  };
  timer.ScheduleOnce(absl::Milliseconds(5), ORBIN_HERE, again);
  while (executor_.posted_count() > 0) executor_.RunNext();
  EXPECT_EQ(runs, 3);
}

TEST_F(TimerTest, OneShotRecoversFromRefusedPosting) {
  // The first ScheduleWork leaves None in the queue and raises; later calls append normally, so
  // the accepted posting is at index 1.
  PythonExecutor refusing(
      "    def ScheduleWork(self, delay_ms, location, schedule_work_closure):\n"
      "        if not self.posted:\n"
      "            self.posted.append(None)\n"
      "            raise ValueError('queue full')\n"
      "        self.posted.append((delay_ms, location, "
      "schedule_work_closure))\n");
  OneShotTimer timer(refusing.get());
  bool ran = false;
  EXPECT_THROW(
      timer.ScheduleOnce(absl::ZeroDuration(), ORBIN_HERE, [&] { ran = true; }),
      py::error_already_set);
  EXPECT_FALSE(timer.pending());

  timer.ScheduleOnce(absl::ZeroDuration(), ORBIN_HERE, [&] { ran = true; });
  ASSERT_EQ(refusing.posted_count(), 2u);
  refusing.closure(1)();
  EXPECT_TRUE(ran);
}

// Both tasks stay queued and are still run, but Cancel has set the first one's flag and the
// destructor the second one's.
TEST_F(TimerTest, CancelledOrDestroyedOneShotRunsNothing) {
  bool ran = false;
  {
    OneShotTimer timer(executor_.get());
    timer.ScheduleOnce(absl::ZeroDuration(), ORBIN_HERE, [&] { ran = true; });
    timer.Cancel();
    EXPECT_FALSE(timer.pending());
    // A cancelled timer can be scheduled again at once.
    timer.ScheduleOnce(absl::ZeroDuration(), ORBIN_HERE, [&] { ran = true; });
  }
  ASSERT_EQ(executor_.posted_count(), 2u);
  executor_.RunNext();
  executor_.RunNext();
  EXPECT_FALSE(ran);
}

TEST_F(TimerTest, RepeatingTimerReArmsBeforeEachRun) {
  RepeatingTimer timer(executor_.get());
  int runs = 0;
  timer.Start(absl::Milliseconds(250), ORBIN_HERE, [&] {
    ++runs;
    // The next run is already posted when the closure runs.
    EXPECT_EQ(executor_.posted_count(), 1u);
  });
  EXPECT_TRUE(timer.started());
  ASSERT_EQ(executor_.posted_count(), 1u);
  EXPECT_EQ(DelayMs(0), 250);
  // RunNext takes the task out before calling it, so the one posting the closure counts is the
  // re-armed one.
  executor_.RunNext();
  executor_.RunNext();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(DelayMs(0), 250);

  // The third run is already queued; Run sees stopped_ and returns before re-arming, which empties
  // the queue.
  timer.Stop();
  executor_.RunNext();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(executor_.posted_count(), 0u);
}

TEST_F(TimerTest, RepeatingStartNowRunsAtOnceThenEveryInterval) {
  RepeatingTimer timer(executor_.get());
  int runs = 0;
  timer.StartNow(absl::Seconds(2), ORBIN_HERE, [&] { ++runs; });
  ASSERT_EQ(executor_.posted_count(), 2u);
  EXPECT_EQ(DelayMs(0), 0);
  EXPECT_EQ(DelayMs(1), 2000);
  executor_.RunNext();
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, RepeatingClosureThatThrowsKeepsChain) {
  RepeatingTimer timer(executor_.get());
  timer.Start(absl::Milliseconds(10), ORBIN_HERE,
              [] { throw std::runtime_error("task failed"); });
  // The exception reaches the caller of RunNext after Run has posted the successor.
  EXPECT_THROW(executor_.RunNext(), std::exception);
  EXPECT_EQ(executor_.posted_count(), 1u);
}

// The interval task binds the raw timer pointer, so the flag has to stop it before Run is entered;
// the final count shows it did not re-arm.
TEST_F(TimerTest, DestroyedRepeatingTimerRunsNothing) {
  int runs = 0;
  {
    RepeatingTimer timer(executor_.get());
    timer.StartNow(absl::Milliseconds(10), ORBIN_HERE, [&] { ++runs; });
  }
  executor_.RunNext();
  executor_.RunNext();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(executor_.posted_count(), 0u);
}

struct BackoffCase {
  const char* name;
  int64_t start_ms;
  int64_t limit_ms;
  int64_t multiplier;
  // Clock advance before each step after the first, and a reset before the
  // step when negative.
  std::vector<int64_t> gaps_ms;
  // Expected delays, one entry more than gaps_ms because the first step has no gap.
  std::vector<int64_t> delays_ms;
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class BackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTest, DelaySequence) {
  const BackoffCase& c = GetParam();
  orbin::testing::EmbeddedPython python;
  PythonExecutor executor;
  ManualSteadyClock clock;
  ExponentialBackoffTimer timer(absl::Milliseconds(c.start_ms),
                                absl::Milliseconds(c.limit_ms), c.multiplier,
                                executor.get(), &clock);
  std::vector<int64_t> delays;
  for (size_t step = 0; step < c.delays_ms.size(); ++step) {
    if (step > 0) {
      const int64_t gap = c.gaps_ms[step - 1];
      if (gap < 0) {
        timer.Reset();
      } else {
        clock.Advance(absl::Milliseconds(gap));
      }
    }
    // Schedule posts whatever delay is current, so the step comes first. Nothing is run here, so
    // posting number `step` stays at that index.
    timer.AdvanceDelay();
    timer.Schedule(ORBIN_HERE, [] {});
    delays.push_back(executor.delay_ms(step).cast<int64_t>());
  }
  EXPECT_EQ(delays, c.delays_ms);
}

constexpr int64_t kHourMs = 3600 * 1000;
// Times 200 ms this saturates to an infinite duration instead of wrapping, and the limit then
// applies.
constexpr int64_t kMaxMultiplier = std::numeric_limits<int64_t>::max();

// Multiplier 2 gives 200 ms of growth on a 200 ms delay, before damping. A 100 ms gap divides it
// by 1000 / 100 = 10 and adds 20; a 500 ms gap divides by 2 and adds 100; a zero gap counts as 1
// ms, and 200 / 1000 is raised to the 1 ms minimum. Multiplier 0 gives -200, clamped to 0, then
// the same minimum. Doubling 3276800 passes the hour of 3600000. A zero start leaves current_ at
// zero, so the next step counts as a first one again.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffTest,
    ::testing::Values(
        BackoffCase{"DoublesWhenStepsAreSlow", 200, kHourMs, 2,
                    {5000, 5000, 5000}, {200, 400, 800, 1600}},
        BackoffCase{"NeverExceedsLimit", 200, kHourMs, 2,
                    std::vector<int64_t>(16, 5000),
                    {200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200,
                     102400, 204800, 409600, 819200, 1638400, 3276800, kHourMs,
                     kHourMs}},
        BackoffCase{"QuickStepGrowsByATenth", 200, kHourMs, 2, {100}, {200, 220}},
        BackoffCase{"HalfSecondApartGrowsByHalf", 200, kHourMs, 2, {500}, {200, 300}},
        BackoffCase{"SameMillisecondAddsOneMs", 200, kHourMs, 2, {0}, {200, 201}},
        BackoffCase{"MultiplierOneAddsOneMs", 200, kHourMs, 1, {5000, 5000},
                    {200, 201, 202}},
        BackoffCase{"MultiplierZeroAddsOneMs", 200, kHourMs, 0, {5000}, {200, 201}},
        BackoffCase{"ResetStartsOver", 200, kHourMs, 2, {5000, -1}, {200, 400, 200}},
        BackoffCase{"CapsAtLimit", 200, 300, 2, {5000, 5000}, {200, 300, 300}},
        BackoffCase{"OverflowGivesLimit", 200, kHourMs, kMaxMultiplier, {5000},
                    {200, kHourMs}},
        BackoffCase{"ZeroStartAlwaysZero", 0, kHourMs, 2, {5000}, {0, 0}}),
    [](const ::testing::TestParamInfo<BackoffCase>& info) {
      // GoogleTest requires unique names made of letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST_F(TimerTest, BackoffScheduleLogsCallerAndDelay) {
  // A log site keeps the level cell it saw first; the timer's sites may have
  // run already in this process, and then only the default level reaches them.
  const LogLevel old_default = Logger::GetGlobalLogLevel();
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  ExponentialBackoffTimer timer(absl::Milliseconds(200), absl::Seconds(10), 2,
                                executor_.get());
  timer.AdvanceDelay();
  ::testing::internal::CaptureStderr();
  timer.Schedule(Location{"HandleStatus", "push_manager.cc", 7}, [] {});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Scheduling HandleStatus with delay 200 (ms)"));
  // Schedule neither advances nor looks at earlier postings.
  timer.Schedule(ORBIN_HERE, [] {});
  EXPECT_EQ(executor_.posted_count(), 2u);
  // Still 200, since no AdvanceDelay came between the two postings.
  EXPECT_EQ(DelayMs(1), 200);
  Logger::SetGlobalLogLevel(old_default);
}

}  // namespace
}  // namespace orbin
