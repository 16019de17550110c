/*
 * Drives the context pool through its public calls on real stacks: plain runs, a Yield paired with
 * its Resume, shutdown, refused stacks, calls from another thread and fatal misuse. Run functions
 * note what happened in locals captured by reference, and the checks compare the order of those
 * notes after control is back on the test's own stack. Where destroying the pool continues a
 * suspended run, the locals it writes to are declared outside the pool's scope, because the run
 * still uses them at that point.
 */
#include "orbin/threading/execution_context.h"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/stack.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Token = ExecutionContext::ResumeToken;

TEST(ExecutionContextTest, StackIsWholePagesWithGuard) {
  EXPECT_EQ(ExecutionContext::StackSize() % port::PageSize(), 0u);
  // 128 KiB is 131072 bytes, exactly 32 pages of 4096, so rounding down takes nothing off here;
  // for other page sizes only the multiple is checked.
  if (port::PageSize() == 4096) {
    EXPECT_EQ(ExecutionContext::StackSize(), 131072u);
  }
}

TEST(ExecutionContextTest, RunsOnContextAndReusesIt) {
  ExecutionContextPool pool;
  std::vector<ExecutionContext*> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
      EXPECT_EQ(CurrentExecutionContext(), context);
      context->label = "busy";
      seen.push_back(context);
    }));
    EXPECT_EQ(CurrentExecutionContext(), nullptr);
  }
  EXPECT_EQ(pool.context_count(), 1u);
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_THAT(seen, ElementsAre(seen[0], seen[0], seen[0]));
  // The count starts at 1 and three runs bring it to 4, so the first run counts as well as the two
  // reuses.
  EXPECT_EQ(seen[0]->generation(), 4);
  // The label set by the last run is gone once the context is free, so it cannot leak into the
  // next run.
  EXPECT_EQ(seen[0]->label, "");
}

TEST(ExecutionContextTest, YieldSuspendsUntilResume) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  Token token;
  ExecutionContext* running = nullptr;
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
    running = context;
    // SetCompletionCallback takes a non-const reference and moves from it, so the closure needs a
    // name.
    Closure done = [&] { events.push_back("completion"); };
    context->SetCompletionCallback(done);
    events.push_back("before yield");
    context->Yield(ORBIN_HERE, token, [&] {
      // The closure runs on the resumer's side after the switch out, so no context is current
      // there.
      EXPECT_EQ(CurrentExecutionContext(), nullptr);
      events.push_back("after yield");
    });
    EXPECT_EQ(CurrentExecutionContext(), context);
    events.push_back("resumed");
  });
  EXPECT_THAT(events, ElementsAre("before yield", "after yield"));
  // A suspended context still belongs to its run and is not in the free queue.
  EXPECT_EQ(pool.free_count(), 0u);

  // Resume returns only when the run yields again or ends; here it ends, so the completion
  // callback has run too by the next line.
  running->Resume(token);
  EXPECT_THAT(events, ElementsAre("before yield", "after yield", "resumed",
                                  "completion"));
  EXPECT_EQ(pool.free_count(), 1u);
}

TEST(ExecutionContextTest, ResumeBeforeYieldDoesNotSuspend) {
  ExecutionContextPool pool;
  bool after_yield_ran = false;
  bool finished = false;
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
    Token token;
    context->Resume(token);
    context->Yield(ORBIN_HERE, token, [&] { after_yield_ran = true; });
    finished = true;
  });
  // Had Yield suspended, Run would have returned with this still false; the closure stays unrun
  // because it belongs to a switch out that never happened.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(after_yield_ran);
}

TEST(ExecutionContextTest, FreeContextsAreReusedOldestFirst) {
  ExecutionContextPool pool;
  Token first_token, second_token;
  ExecutionContext* first = nullptr;
  ExecutionContext* second = nullptr;
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
    first = context;
    context->Yield(ORBIN_HERE, first_token, nullptr);
  });
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
    second = context;
    context->Yield(ORBIN_HERE, second_token, nullptr);
  });
  // The first context is still suspended, so the second run had to get a new one.
  ASSERT_NE(first, second);
  // Resumed in reverse order, so the free queue holds second, then first, and the next run takes
  // second from the front.
  second->Resume(second_token);
  first->Resume(first_token);

  ExecutionContext* reused = nullptr;
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) { reused = context; });
  EXPECT_EQ(reused, second);
  EXPECT_EQ(pool.context_count(), 2u);
}

TEST(ExecutionContextTest, ContextHookRunsBeforeEachRun) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  pool.set_context_hook([&](ExecutionContext* context) {
    context->label = "hooked";
    events.push_back("hook");
  });
  pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
    events.push_back("run " + context->label);
  });
  EXPECT_THAT(events, ElementsAre("hook", "run hooked"));
}

TEST(ExecutionContextTest, NothingRunsAfterShutdown) {
  ExecutionContextPool pool;
  pool.Shutdown();
  bool ran = false;
  EXPECT_FALSE(pool.Run(ORBIN_HERE, [&](ExecutionContext*) { ran = true; }));
  EXPECT_FALSE(ran);
  // The refusal comes before a context is created.
  EXPECT_EQ(pool.context_count(), 0u);
}

TEST(ExecutionContextTest, DestroyingPoolInterruptsSuspendedRun) {
  std::vector<std::string> events;
  {
    ExecutionContextPool pool;
    pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
      Token token;
      // Nobody resumes this token; the pool's destructor continues the run instead, which is why
      // "destroying" is noted first.
      context->Yield(ORBIN_HERE, token, nullptr);
      events.push_back(context->interrupted() ? "interrupted" : "resumed");
    });
    events.push_back("destroying");
  }
  EXPECT_THAT(events, ElementsAre("destroying", "interrupted"));
}

TEST(ExecutionContextTest, YieldWhileInterruptedReturnsAtOnce) {
  ::testing::internal::CaptureStderr();
  int yields_returned = 0;
  {
    ExecutionContextPool pool;
    pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
      Token first, second;
      context->Yield(ORBIN_HERE, first, nullptr);
      ++yields_returned;
      // The pool's destructor has set the interrupted flag by now, so this Yield logs an error and
      // returns without switching out; its closure would fail the test if it ran.
      context->Yield(ORBIN_HERE, second, [] { ADD_FAILURE() << "ran"; });
      ++yields_returned;
    });
  }
  EXPECT_EQ(yields_returned, 2);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Trying to yield while interrupted, execution context "
                        "creation/reuse location: execution_context_test.cc:"));
}

class StackFailureTest : public ::testing::TestWithParam<port::StackFailure> {
 protected:
  // Clears the forced failure even when a test body stops early, so later tests get real stacks.
  void TearDown() override {
    port::SetStackFailureForTesting(port::StackFailure::kNone);
  }
};

TEST_P(StackFailureTest, RefusesContextWithoutGuardedStack) {
  ExecutionContextPool pool;
  // Can follow the pool's construction because an empty pool holds no stack; one is first asked
  // for in Run.
  port::SetStackFailureForTesting(GetParam());
  bool ran = false;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pool.Run(ORBIN_HERE, [&](ExecutionContext*) { ran = true; }));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot create an execution context"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.context_count(), 0u);

  // The same pool must recover: a refused stack leaves no half-made context behind.
  port::SetStackFailureForTesting(port::StackFailure::kNone);
  EXPECT_TRUE(pool.Run(ORBIN_HERE, [&](ExecutionContext*) { ran = true; }));
  EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StackFailureTest,
    ::testing::Values(port::StackFailure::kMap, port::StackFailure::kGuard),
    [](const ::testing::TestParamInfo<port::StackFailure>& info) {
      // Names the two cases Map and Guard in the test output instead of 0 and 1.
      return std::string(info.param == port::StackFailure::kMap ? "Map" : "Guard");
    });

TEST(ExecutionContextTest, ForeignThreadIsReportedUnlessDisabled) {
  ExecutionContextPool pool;
  auto run_elsewhere = [&] {
    ::testing::internal::CaptureStderr();
    // Joined before the capture is read, so everything the other thread logged is in it.
    std::thread([&] { pool.Run(ORBIN_HERE, [](ExecutionContext*) {}); }).join();
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_THAT(run_elsewhere(), HasSubstr("vs specified thread"));
  pool.DisableThreadChecks();
  EXPECT_EQ(run_elsewhere(), "");
}

TEST(ExecutionContextDeathTest, ResumingCompletedRunTraps) {
  // The first Resume lets the run finish and its context go back to the pool; the second brings
  // the token of that ended run, which kills the child process with SIGTRAP. The middle of the
  // pattern lets other text, line breaks included, stand between the two messages.
  EXPECT_EXIT(
      {
        ExecutionContextPool pool;
        Token token;
        ExecutionContext* context = nullptr;
        pool.Run(ORBIN_HERE, [&](ExecutionContext* c) {
          context = c;
          c->Yield(ORBIN_HERE, token, nullptr);
        });
        context->Resume(token);
        context->Resume(token);
      },
      ::testing::KilledBySignal(SIGTRAP),
      "Trying to resume an invalid run function that has already "
      "completed(.|\n)*Execution context creation/reuse location: "
      "execution_context_test.cc:");
}

// Deep enough to run off a 128 KiB stack; the frame is kept from being
// optimised away.
int Recurse(int depth) {
  // At 1024 bytes or more a call, about 128 calls fill 131072 bytes, so a depth of 1000 goes far
  // past the end.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  // Reading the frame after the inner call returns keeps each frame alive, so the recursion cannot
  // become a loop on one frame.
  return Recurse(depth - 1) + frame[0];
}

TEST(ExecutionContextDeathTest, StackOverflowHitsGuardPage) {
  // The empty pattern accepts whatever the dying child printed; only its death counts.
  EXPECT_DEATH(
      {
        ExecutionContextPool pool;
        pool.Run(ORBIN_HERE, [](ExecutionContext*) { Recurse(1000); });
      },
      "");
}

}  // namespace
}  // namespace orbin
