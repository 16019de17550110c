/*
 * Exercises the thread checker from the constructing thread and from others, and compares what
 * reaches stderr. A helper makes the foreign call on a fresh thread and joins it before reading
 * the captured text, so the report is complete. The process-wide switches cannot be set back, so
 * the fatal one is flipped only in a death test's child process.
 */
#include "orbin/threading/thread_checker.h"

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {
namespace {

using ::testing::HasSubstr;

// Runs `checker` from a new thread and returns what it wrote to stderr.
std::string CheckFromOtherThread(const ThreadChecker& checker,
                                 uint64_t* other_id) {
  ::testing::internal::CaptureStderr();
  std::thread([&] {
    *other_id = CurrentThreadId();
    // A made-up location gives the report fixed text to match, "caller.cc:12".
    checker.AssertCalledOnConstructionThread(
        Location{"Caller", "caller.cc", 12});
  }).join();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ThreadCheckerTest, SameThreadIsSilent) {
  ThreadChecker checker;
  ::testing::internal::CaptureStderr();
  checker.AssertCalledOnConstructionThread(ORBIN_HERE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ThreadCheckerTest, ForeignThreadLogsBothThreadsAndContinues) {
  ThreadChecker checker;
  uint64_t other_id = 0;
  const std::string output = CheckFromOtherThread(checker, &other_id);
  // Neither thread registers a descriptor, so both show the default name and only the ids tell
  // them apart.
  const std::string expected =
      "Location: caller.cc:12 - Current thread: NonOrbinThread (ID: " +
      std::to_string(other_id) +
      ") vs specified thread: NonOrbinThread (ID: " +
      std::to_string(CurrentThreadId()) + ")";
  EXPECT_THAT(output, HasSubstr(expected));
}

// A new thread may get the memory of one that has ended, thread-local
// storage included; it is still another thread.
TEST(ThreadCheckerTest, CallFromANewThreadIsReportedWhetherTheMakerEndedOrNot) {
  for (const bool maker_ended : {true, false}) {
    std::optional<ThreadChecker> checker;
    absl::Notification made, checked;
    std::thread maker([&] {
      // Constructed here rather than on the test thread, so that the checker is bound to the
      // maker.
      checker.emplace();
      made.Notify();
      if (!maker_ended) checked.WaitForNotification();
    });
    made.WaitForNotification();
    if (maker_ended) maker.join();
    uint64_t other_id = 0;
    const std::string output = CheckFromOtherThread(*checker, &other_id);
    // Must come before the join: a maker that has not ended is waiting for this, and joining first
    // would hang.
    checked.Notify();
    if (maker.joinable()) maker.join();
    EXPECT_THAT(output, HasSubstr("vs specified thread: NonOrbinThread (ID: " +
                                  std::to_string(checker->thread_id()) + ")"))
        << "maker ended: " << maker_ended;
  }
}

TEST(ThreadCheckerTest, DisabledCheckerIsSilent) {
  ThreadChecker checker;
  checker.set_disabled(true);
  uint64_t other_id = 0;
  EXPECT_EQ(CheckFromOtherThread(checker, &other_id), "");
}

TEST(ThreadCheckerTest, SwitchesReturnPreviousValue) {
  // Holds only if nothing earlier in this process has disabled the checks.
  EXPECT_FALSE(ThreadChecksDisabled());
  EXPECT_FALSE(DisableThreadChecks());
  EXPECT_TRUE(DisableThreadChecks());
  EXPECT_TRUE(ThreadChecksDisabled());
  // The switch is for owners that opt in; a checker still checks.
  ThreadChecker checker;
  uint64_t other_id = 0;
  EXPECT_THAT(CheckFromOtherThread(checker, &other_id),
              HasSubstr("vs specified thread"));
}

TEST(ThreadCheckerDeathTest, FatalFailureTrapsEvenWhenNotLogged) {
  // With the level at kNone no report is expected, hence the empty pattern; the trap does not
  // depend on the log line.
  EXPECT_EXIT(
      {
        Logger::SetLogLevel("thread_checker", LogLevel::kNone);
        EXPECT_FALSE(MakeThreadCheckFailuresFatal());
        ThreadChecker checker;
        std::thread([&] {
          checker.AssertCalledOnConstructionThread(ORBIN_HERE);
        }).join();
      },
      ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace orbin
