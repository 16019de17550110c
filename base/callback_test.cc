/*
 * Exercises barriers with no, sequential and concurrent invocations, the fatal messages of
 * one-shot callbacks, and the ownership rule of the message hook. A self-deleting closure that
 * counts its runs shows when and how often `done` ran.
 */
#include "base/callback.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Counts its runs and, like a one-shot callback, frees itself when run.
class CountingClosure : public Closure {
 public:
  // The counter belongs to the test and must outlive the closure, which is gone once it has run.
  explicit CountingClosure(std::atomic<int>* runs) : runs_(runs) {}
  void Invoke() override {
    runs_->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* runs_;
};

TEST(BarrierClosureTest, NonPositiveCountRunsDoneAtOnce) {
  for (const int32_t count : {0, -5}) {
    std::atomic<int> runs{0};
    // `done` has already run and freed itself when the call returns, and no barrier exists to
    // invoke.
    EXPECT_EQ(MakeBarrierClosure(count, new CountingClosure(&runs)), nullptr);
    EXPECT_EQ(runs, 1);
  }
}

TEST(BarrierClosureTest, DoneRunsOnTheLastInvocationOnly) {
  std::atomic<int> runs{0};
  BarrierClosure* barrier = MakeBarrierClosure(3, new CountingClosure(&runs));
  ASSERT_NE(barrier, nullptr);
  EXPECT_FALSE(barrier->AllowsRepeat());
  barrier->Invoke();
  barrier->Invoke();
  EXPECT_EQ(runs, 0);
  // The third call frees the barrier, so the pointer must not be used after it.
  barrier->Invoke();
  EXPECT_EQ(runs, 1);
}

TEST(BarrierClosureTest, InvocationsFromManyThreadsRunDoneOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> runs{0};
  BarrierClosure* barrier = MakeBarrierClosure(kThreads, new CountingClosure(&runs));
  std::vector<std::thread> threads;
  // Starts exactly as many threads as the count, each invoking once; the joins below make sure all
  // have finished before the check.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([barrier] { barrier->Invoke(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(runs, 1);
}

TEST(ClosureDeathTest, RepeatingAOneShotCallbackIsFatal) {
  std::atomic<int> runs{0};
  // The statement runs in a child process, so the barrier it leaves behind does not affect this
  // one.
  EXPECT_DEATH(MakeBarrierClosure(2, new CountingClosure(&runs))->VerifyRepeatable(),
               "callback.cc:[0-9]+\\] BarrierClosure is not a repeatable callback!");
  // The pattern accepts any line number but fixes the file name, so code may move within
  // callback.cc but not out of it.
  EXPECT_DEATH(ReportNotRepeatable("FunctionClosure"),
               "callback.cc:[0-9]+\\] A FunctionClosure made with NewCallback\\(\\) is not a "
               "repeatable callback!");
}

void FirstHook(const google::protobuf::MessageLite*, int) {}
void SecondHook(const google::protobuf::MessageLite*, int) {}

// Relies on the slot being empty at the start and leaves it empty. A second hook can neither
// replace nor remove the first, and clearing twice fails the second time.
TEST(MessageAccessHookTest, OneHookAtATimeRemovedOnlyByItsOwner) {
  EXPECT_FALSE(base::SetMessageAccessHook(nullptr));
  EXPECT_TRUE(base::SetMessageAccessHook(&FirstHook));
  EXPECT_FALSE(base::SetMessageAccessHook(&SecondHook));
  EXPECT_FALSE(base::ClearMessageAccessHook(&SecondHook));
  EXPECT_FALSE(base::ClearMessageAccessHook(nullptr));
  EXPECT_EQ(base::GetMessageAccessHook(), &FirstHook);
  EXPECT_TRUE(base::ClearMessageAccessHook(&FirstHook));
  EXPECT_EQ(base::GetMessageAccessHook(), nullptr);
  EXPECT_FALSE(base::ClearMessageAccessHook(&FirstHook));
}

}  // namespace
