#include "orbin/threading/owner_thread.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/threading/thread_checker.h"

namespace orbin {
namespace {

constexpr char kRule[] = "the test's object runs on the thread that made it";

// The C library hands an ended thread's handle to the next thread it
// starts: every one of them is still another thread.
TEST(OwnerThreadTest, ThreadsStartedAfterTheOwnersEndedAreRefusedAlike) {
  std::optional<OwnerThread> owner;
  std::thread([&] { owner.emplace(kRule); }).join();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    std::thread([&] {
      try {
        owner->RefuseOtherThreads();
      } catch (const WrongThreadError&) {
        ++refused;
      }
    }).join();
  }
  EXPECT_EQ(refused, 20);
}

TEST(OwnerThreadTest, ACopyRefusesWhatTheOriginalRefuses) {
  const OwnerThread owner(kRule);
  const OwnerThread copy = owner;
  EXPECT_NO_THROW(copy.RefuseOtherThreads());
  std::string error;
  std::thread([&] {
    try {
      copy.RefuseOtherThreads();
    } catch (const WrongThreadError& refusal) {
      error = refusal.what();
    }
  }).join();
  EXPECT_THAT(error, ::testing::HasSubstr(kRule));
}

// A child forked on the owner's thread goes on there: the strict check and
// the reporting one agree, and neither says a word. (A death test forks on
// the calling thread.)
TEST(OwnerThreadDeathTest, AChildForkedOnTheOwnersThreadIsOnItForEveryCheck) {
  const OwnerThread owner(kRule);
  const ThreadChecker checker;
  EXPECT_EXIT(
      {
        owner.RefuseOtherThreads();
        checker.AssertCalledOnConstructionThread(ORBIN_HERE);
        std::exit(owner.IsCurrent() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace orbin
