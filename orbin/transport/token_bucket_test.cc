/*
 * Checks the pacing, resizing and logging of token buckets against a clock that the tests move by
 * hand, so window edges can be hit to the nanosecond. The bucket and the executor read the same
 * clock: a request that cannot be served leaves a task in the executor, and a test either moves
 * time and runs that task or moves the clock alone. Grants show up in a shared counter, capacity
 * changes in captured log lines. Later tests cover the scoped wrapper, the change policy and the
 * helper that joins several promise results.
 */
#include "orbin/transport/token_bucket.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/threading/promise.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/util/clock.h"

namespace orbin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ManualExecutor;

options::TokenBucketOptions Rates(float min_qps, float max_qps) {
  options::TokenBucketOptions options;
  options.set_min_qps(min_qps);
  options.set_max_qps(max_qps);
  return options;
}

class TokenBucketTest : public ::testing::Test {
 protected:
  // The provider has to be in place before a test makes its bucket, because the sizing line is
  // logged while the bucket is being created.
  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  std::unique_ptr<TokenBucket> Make(const options::TokenBucketOptions& o) {
    return TokenBucket::Create(&executor_, o, &clock_);
  }

  // Asks for `n` tokens; returns how many callbacks ran before returning.
  int RequestNow(TokenBucket* bucket, int n) {
    // The clock stands still during the loop, so the difference counts grants made inside
    // GetToken. A callback that has to wait still adds to granted_ when its task runs later, which
    // is how tests notice late grants.
    const int before = granted_;
    for (int i = 0; i < n; ++i) bucket->GetToken([this] { ++granted_; });
    return granted_ - before;
  }

  std::vector<std::string> Lines() const { return log_->texts(); }
  std::vector<std::string> LinesWith(const std::string& needle) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  ManualSteadyClock clock_;
  // Built from the address of clock_, so it is declared after it and destroyed before it. Sharing
  // the clock keeps task delays and bucket windows in step.
  ManualExecutor executor_{&clock_};
  int granted_ = 0;
};

// One row of the sizing table: the two rates, the end of the log line they must produce, and
// whether the warning about the minimum rate must appear with it.
struct SizingCase {
  const char* name;
  float min_qps;
  float max_qps;
  const char* info_line;
  bool error_line;
  int immediate_requests;  // served at once from a fresh bucket
};

class TokenBucketSizingTest
    : public TokenBucketTest,
      public ::testing::WithParamInterface<SizingCase> {};

TEST_P(TokenBucketSizingTest, DerivesSizesFromRates) {
  const SizingCase& c = GetParam();
  auto bucket = Make(Rates(c.min_qps, c.max_qps));
  EXPECT_THAT(Lines(), Contains(EndsWith(c.info_line)));
  const auto error = EndsWith(
      "TokenBucket min QPS > 1 currently not supported, changing to 1");
  if (c.error_line) {
    EXPECT_THAT(Lines(), Contains(error));
  } else {
    EXPECT_THAT(Lines(), Not(Contains(error)));
  }
  // Asking for one request more than should fit checks both sides at once: too small a bucket
  // grants fewer, too large a one grants the extra request too.
  EXPECT_EQ(RequestNow(bucket.get(), c.immediate_requests + 1),
            c.immediate_requests);
}

// Cost is 1 / min_qps and capacity is max_qps / min_qps rounded down, but at least 1. Defaults: 1
// / 0.1 = 10 tokens and 30 / 0.1 = 300, so 30 requests fit. PushClient: 0.11 / 0.09 = 1.22 gives 1
// token, far below the 11.1111 a request costs, so nothing is served at once. MinAboveOne first
// lowers the minimum to 1, and 0.5 / 1 is then raised to 1. In the last row cost and capacity are
// clamped to the same number, so exactly one request fits.
INSTANTIATE_TEST_SUITE_P(
    Rates, TokenBucketSizingTest,
    ::testing::Values(
        SizingCase{"Defaults", 0.1f, 30.0f,
                   "TokenBucket initialized with max_bucket_size of 300, with "
                   "each request requiring 10 tokens",
                   false, 30},
        SizingCase{"PushClient", 0.09f, 0.11f,
                   "TokenBucket initialized with max_bucket_size of 1, with "
                   "each request requiring 11.1111 tokens",
                   false, 0},
        SizingCase{"MinAboveOne", 2.0f, 0.5f,
                   "TokenBucket initialized with max_bucket_size of 1, with "
                   "each request requiring 1 tokens",
                   true, 1},
        SizingCase{"MinExactlyOne", 1.0f, 5.0f,
                   "TokenBucket initialized with max_bucket_size of 5, with "
                   "each request requiring 1 tokens",
                   false, 5},
        // Rates below one request an hour follow the same formula.
        SizingCase{"MinBelowOnePerHour", 1.0f / 8192, 3.0f / 8192,
                   "TokenBucket initialized with max_bucket_size of 3, with "
                   "each request requiring 8192 tokens",
                   false, 0},
        SizingCase{"MinAtTheInt32Limit", 1.0f / 2147483520.0f,
                   4.0f / 2147483520.0f,
                   "TokenBucket initialized with max_bucket_size of 4, with "
                   "each request requiring 2.14748e+09 tokens",
                   false, 0},
        // Only a quotient beyond the int32 range is clamped.
        SizingCase{"MinBeyondTheInt32Limit", 1e-12f, 1.0f,
                   "TokenBucket initialized with max_bucket_size of "
                   "2147483520, with each request requiring 2.14748e+09 "
                   "tokens",
                   false, 1}),
    [](const ::testing::TestParamInfo<SizingCase>& info) {
      return info.param.name;
    });

// The executor refuses to post a request's wait for a later window: the
// request ends with its `refused` callback, and the refusal passes on, out
// of GetToken or out of the task that was serving the request.
TEST_F(TokenBucketTest, ARefusedWaitEndsTheRequestAndPassesTheRefusalOn) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(0.5f, 1.0f));  // 2 a request, 2 a window
  int refused = 0;
  const auto ask = [&] { bucket->GetToken([this] { ++granted_; }, [&refused] { ++refused; }); };
  ask();  // served from the first window
  executor_.set_refusal([] { return true; });
  // The first request used both tokens of the window, so this one has to post a wait, and the
  // refusal comes straight out of GetToken.
  EXPECT_THROW(ask(), std::runtime_error);
  EXPECT_EQ(refused, 1);
  executor_.set_refusal(nullptr);

  std::unique_ptr<TokenBucket> slow = Make(Rates(0.125f, 0.25f));  // 8 a request, 2 a window
  slow->GetToken([this] { ++granted_; }, [&refused] { ++refused; });
  ASSERT_EQ(executor_.pending_count(), 1u);  // waits for the next window
  executor_.set_refusal([] { return true; });
  // At the first run the request has taken 2 tokens at once and gets 2 more, so 4 of its 8 are
  // still owed. It must post again, and that refusal leaves through the running task instead of
  // through GetToken.
  EXPECT_THROW(executor_.AdvanceAndRunDue(absl::Seconds(5)), std::runtime_error);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(granted_, 1);
  // The failed request leaves nothing queued, so neither of its callbacks can run a second time.
  EXPECT_TRUE(executor_.idle());
}

// Zero, NaN, infinite and extreme rates must neither crash creation nor the first request. No
// sizes are checked, since these inputs have no meaningful quotient. A request may be left
// waiting, so the queue is emptied before the next round.
TEST_F(TokenBucketTest, UnrepresentableRatesStillMakeAWorkingBucket) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& o : {Rates(0.0f, 30.0f), Rates(nan, nan),
                        Rates(0.1f, std::numeric_limits<float>::infinity()),
                        Rates(1e-30f, 1e30f)}) {
    auto bucket = Make(o);
    bucket->GetToken([] {});
    executor_.DropAll();
  }
}

TEST_F(TokenBucketTest, DefaultBucketServesThirtyRequestsPerWindow) {
  auto bucket = Make(options::TokenBucketOptions());
  // Thirty requests at 10 tokens each use up the 300 of the first window exactly, so no task is
  // posted until the next request.
  EXPECT_EQ(RequestNow(bucket.get(), 30), 30);
  EXPECT_TRUE(executor_.idle());

  EXPECT_EQ(RequestNow(bucket.get(), 1), 0);
  // One deferred grant for the request, waiting for the window's end.
  ASSERT_EQ(executor_.pending_count(), 1u);
  EXPECT_EQ(executor_.delay(0), absl::Seconds(1));
  EXPECT_EQ(executor_.function(0), "GetTokenInternal");

  // One millisecond before the window ends the waiting request must still be held back; the next
  // step lands exactly on the edge, which already belongs to the new window.
  executor_.AdvanceAndRunDue(absl::Milliseconds(999));
  EXPECT_EQ(granted_, 30);
  executor_.AdvanceAndRunDue(absl::Milliseconds(1));
  EXPECT_EQ(granted_, 31);
  EXPECT_TRUE(executor_.idle());
}

TEST_F(TokenBucketTest, EarlyGrantWaitsForWhatRemainsOfTheWindow) {
  auto bucket = Make(Rates(1.0f, 1.0f));
  RequestNow(bucket.get(), 2);
  ASSERT_EQ(executor_.pending_count(), 1u);
  // The host truncates delays to whole milliseconds and may run early.
  clock_.Advance(absl::Microseconds(999500));
  // Runs the task although its second is not over. The grant has to go by the clock and not by the
  // fact that it was run: it finds 500 microseconds left, takes nothing and posts itself again for
  // just that time.
  executor_.RunNext();
  EXPECT_EQ(granted_, 1);
  ASSERT_EQ(executor_.pending_count(), 1u);
  EXPECT_EQ(executor_.delay(0), absl::Microseconds(500));
  executor_.AdvanceAndRunDue(absl::Microseconds(500));
  EXPECT_EQ(granted_, 2);
}

// A posted grant runs as its owner says; one the owner refuses there
// takes no token, and runs in full when run again.
TEST_F(TokenBucketTest, AGrantItsOwnerRefusesTakesNothing) {
  bool refusing = false;
  auto bucket = TokenBucket::Create(&executor_, Rates(1.0f, 1.0f), &clock_,
                                    TokenBucket::kThreadRule, [&](Closure grant) -> Closure {
                                      // The wrapper throws before it calls the grant, so a refused
                                      // run never reaches the bucket's own code. It holds a copy
                                      // of the grant and can therefore be run again.
                                      return [&refusing, grant] {
                                        if (refusing) throw std::runtime_error("refused");
                                        grant();
                                      };
                                    });
  RequestNow(bucket.get(), 2);
  ASSERT_EQ(executor_.pending_count(), 1u);
  clock_.Advance(absl::Seconds(1));
  refusing = true;
  // Calls the queued closure in place without taking it off the queue, so the same task is still
  // there for RunNext below.
  EXPECT_THROW(executor_.pending(0).closure(), std::runtime_error);
  refusing = false;
  EXPECT_EQ(granted_, 1);
  executor_.RunNext();
  EXPECT_EQ(granted_, 2);
  // The window's one token went to that grant alone.
  EXPECT_EQ(RequestNow(bucket.get(), 1), 0);
}

// The first token is taken at 0 s and one more at each full second, so 11 have been paid at 10 s.
// The remaining 0.1111 of the 11.1111 tokens must not cost the request another window.
TEST_F(TokenBucketTest, PushClientRequestCompletesAfterTenSeconds) {
  auto bucket = Make(Rates(0.09f, 0.11f));
  bucket->GetToken([this] { ++granted_; });
  executor_.AdvanceAndRunDue(absl::Milliseconds(9999));
  EXPECT_EQ(granted_, 0);
  executor_.AdvanceAndRunDue(absl::Milliseconds(1));
  EXPECT_EQ(granted_, 1);
  EXPECT_TRUE(executor_.idle());
}

TEST_F(TokenBucketTest, SlowRequestWaitsAsOneTaskForItsWholeShare) {
  // 8192 tokens per request, 2 per window: 4096 windows.
  auto bucket = Make(Rates(1.0f / 8192, 2.0f / 8192));
  bucket->GetToken([this] { ++granted_; });
  // The first window pays its 2 tokens inside GetToken, which leaves 4095 windows to wait for;
  // hence the loop starts at 1. Each pass expects a single queued task, however much is still
  // owed.
  for (int window = 1; window < 4096; ++window) {
    ASSERT_EQ(executor_.pending_count(), 1u);
    executor_.AdvanceAndRunDue(absl::Seconds(1));
  }
  EXPECT_EQ(granted_, 1);
  EXPECT_TRUE(executor_.idle());
}

TEST_F(TokenBucketTest, IdleBucketHoldsCapacityNotMore) {
  auto bucket = Make(Rates(1.0f, 5.0f));
  EXPECT_EQ(RequestNow(bucket.get(), 2), 2);
  clock_.Advance(absl::Seconds(100));
  // A hundred idle seconds bring one full bucket of 5 tokens, not 500, so the sixth request has to
  // wait.
  EXPECT_EQ(RequestNow(bucket.get(), 6), 5);
}

// The quiet period must be exceeded, not just reached: at 5 s nothing changes, one nanosecond
// later 5 is halved to 2 with the fraction dropped. Each change starts the period afresh, so the
// next halving to 1 needs another 6 s step here.
TEST_F(TokenBucketTest, DecreaseHalvesAfterQuietPeriod) {
  auto bucket = Make(Rates(1.0f, 5.0f));
  bucket->DecreaseCapacity();  // 5 s have not passed since construction
  clock_.Advance(absl::Seconds(5));
  bucket->DecreaseCapacity();  // not strictly more
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("BucketFiller"))));
  clock_.Advance(absl::Nanoseconds(1));
  bucket->DecreaseCapacity();
  bucket->DecreaseCapacity();  // the timer restarted with the change
  clock_.Advance(absl::Seconds(6));
  bucket->DecreaseCapacity();
  clock_.Advance(absl::Seconds(6));
  bucket->DecreaseCapacity();  // below 2: nothing
  EXPECT_THAT(LinesWith("BucketFiller"), ElementsAre(EndsWith("decreased capacity to 2"),
                                   EndsWith("decreased capacity to 1")));
  EXPECT_EQ(RequestNow(bucket.get(), 2), 1);
}

// Empties the bucket `windows` times, one window after another.
void DrainWindows(TokenBucket* bucket, ManualSteadyClock* clock,
                  int per_window, int windows) {
  // Time moves before the requests so that each round meets a refilled bucket. The executor is not
  // run, so a request left waiting by one round takes no tokens from the next.
  for (int w = 0; w < windows; ++w) {
    clock->Advance(absl::Seconds(1));
    for (int i = 0; i < per_window; ++i) bucket->GetToken([] {});
  }
}

// An increase adds the cost of one request, here 2 tokens, and stops at 2.5 / 0.5 = 5. The drained
// requests per window follow the capacity: one uses up 2 tokens, two use up 4, and at 5 a third
// takes the odd token and is left waiting.
TEST_F(TokenBucketTest, IncreaseNeedsDrainingRequestsAndQuietPeriod) {
  // Two tokens per request, ceiling 5.
  auto bucket = Make(Rates(0.5f, 2.5f));
  clock_.Advance(absl::Seconds(6));
  bucket->DecreaseCapacity();  // 5 -> 2
  DrainWindows(bucket.get(), &clock_, 1, 9);
  clock_.Advance(absl::Seconds(61));
  bucket->IncreaseCapacity();  // 9 of 10 counted: refused
  // The refused increase did not clear the count, so this single window brings it from 9 to 10.
  DrainWindows(bucket.get(), &clock_, 1, 1);
  bucket->IncreaseCapacity();  // 2 -> 4
  bucket->IncreaseCapacity();  // count and timer restarted
  DrainWindows(bucket.get(), &clock_, 2, 10);
  clock_.Advance(absl::Seconds(61));
  bucket->IncreaseCapacity();  // 4 -> 5, not 6
  DrainWindows(bucket.get(), &clock_, 3, 10);
  clock_.Advance(absl::Seconds(61));
  bucket->IncreaseCapacity();  // at the ceiling: nothing
  EXPECT_THAT(LinesWith("BucketFiller"), ElementsAre(EndsWith("decreased capacity to 2"),
                                   EndsWith("increased capacity to 4"),
                                   EndsWith("increased capacity to 5")));
}

// Counting tests: an increase is allowed as soon as `min_count` requests
// have emptied the bucket.
options::TokenBucketOptions EagerToGrow(float min_qps, float max_qps,
                                        int min_count) {
  options::TokenBucketOptions o = Rates(min_qps, max_qps);
  o.set_min_capacity_reached_count(min_count);
  o.set_increase_frequency_threshold_ms(0);
  o.set_decrease_frequency_threshold_ms(0);
  return o;
}

TEST_F(TokenBucketTest, ChangedCapacityAppliesFromTheNextRefill) {
  auto bucket = Make(EagerToGrow(1.0f, 5.0f, 1));
  EXPECT_EQ(RequestNow(bucket.get(), 1), 1);  // the window holds 4 more
  clock_.Advance(absl::Nanoseconds(1));
  bucket->DecreaseCapacity();  // 5 -> 2
  // Lowering the capacity takes no tokens back: of the 5 in this window one is spent, so 4 of
  // these requests are served although the capacity is now 2. The new size shows after the next
  // refill.
  EXPECT_EQ(RequestNow(bucket.get(), 5), 4);
  executor_.DropAll();
  clock_.Advance(absl::Seconds(1));
  EXPECT_EQ(RequestNow(bucket.get(), 3), 2);
}

TEST_F(TokenBucketTest, RequestCountsOnlyWhenItEmptiesTheBucket) {
  auto bucket = Make(EagerToGrow(1.0f, 5.0f, 1));
  clock_.Advance(absl::Nanoseconds(1));
  bucket->DecreaseCapacity();  // 5 -> 2
  clock_.Advance(absl::Seconds(1));
  EXPECT_EQ(RequestNow(bucket.get(), 1), 1);  // one of two left
  // Enough time has passed since the decrease, so the count alone can block this increase: the
  // request left one token behind and was not counted.
  bucket->IncreaseCapacity();
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("increased"))));
  EXPECT_EQ(RequestNow(bucket.get(), 1), 1);  // the last one
  bucket->IncreaseCapacity();
  EXPECT_THAT(Lines(), Contains(EndsWith("increased capacity to 3")));
}

TEST_F(TokenBucketTest, RequestSpanningTwoEmptiedWindowsCountsOnce) {
  auto bucket = Make(EagerToGrow(0.5f, 1.5f, 2));  // 2 per request, max 3
  clock_.Advance(absl::Nanoseconds(1));
  bucket->DecreaseCapacity();  // 3 -> 1: each request empties two windows
  bucket->GetToken([this] { ++granted_; });
  // The second half of the request comes from the next window and empties that one too. Counting
  // per window would reach the required 2 here and let the increase through.
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  ASSERT_EQ(granted_, 1);
  bucket->IncreaseCapacity();
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("increased"))));
  // Opens a fresh window, since the first request emptied the current one. Without this step the
  // second request would need two further windows and could not finish within the single second
  // below.
  clock_.Advance(absl::Seconds(1));
  bucket->GetToken([this] { ++granted_; });
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  ASSERT_EQ(granted_, 2);
  bucket->IncreaseCapacity();
  EXPECT_THAT(Lines(), Contains(EndsWith("increased capacity to 3")));
}

TEST_F(TokenBucketTest, GrantAfterBucketIsGoneDoesNothing) {
  auto bucket = Make(Rates(1.0f, 1.0f));
  RequestNow(bucket.get(), 2);
  ASSERT_EQ(executor_.pending_count(), 1u);
  // The queued task outlives its bucket. Running it must neither touch the destroyed object nor
  // call the waiting callback, so the count stays at the one request served at once.
  bucket.reset();
  executor_.AdvanceAndRunDue(absl::Seconds(5));
  EXPECT_EQ(granted_, 1);
  EXPECT_TRUE(executor_.idle());
}

// The waiting request is dropped without its callback being run, and later time steps find nothing
// to do.
TEST_F(TokenBucketTest, ShutDownExecutorDropsDeferredGrants) {
  auto bucket = Make(Rates(1.0f, 1.0f));
  RequestNow(bucket.get(), 2);
  executor_.Shutdown();
  executor_.AdvanceAndRunDue(absl::Seconds(5));
  EXPECT_EQ(granted_, 1);
  EXPECT_TRUE(executor_.idle());
}

// Records the calls that reach the wrapped bucket, in order, and grants tokens at once. Its
// GetToken hides the one-argument overload of the base, which stays reachable through a
// TokenBucket pointer.
class CountingBucket : public TokenBucket {
 public:
  void GetToken(Closure callback, Closure /*refused*/) override { callback(); }
  void IncreaseCapacity() override { calls.push_back("increase"); }
  void DecreaseCapacity() override { calls.push_back("decrease"); }
  std::vector<std::string> calls;
};

TEST(ScopedMarkTokenBucketTest, AppliesAtMostOneChangeDecreaseFirst) {
  CountingBucket wrapped;
  {
    // The inner scope matters: the wrapper passes its change on in its destructor, so the wrapped
    // bucket must be checked once before and once after the closing brace.
    auto marks = ScopedMarkTokenBucket::Create(&wrapped);
    marks->IncreaseCapacity();
    marks->IncreaseCapacity();
    marks->DecreaseCapacity();
    marks->IncreaseCapacity();
    EXPECT_THAT(wrapped.calls, IsEmpty());
  }
  EXPECT_THAT(wrapped.calls, ElementsAre("decrease"));

  wrapped.calls.clear();
  { auto marks = ScopedMarkTokenBucket::Create(&wrapped); }
  EXPECT_THAT(wrapped.calls, IsEmpty());

  bool granted = false;
  {
    auto marks = ScopedMarkTokenBucket::Create(&wrapped);
    marks->IncreaseCapacity();
    marks->GetToken([&] { granted = true; });
  }
  EXPECT_TRUE(granted);
  EXPECT_THAT(wrapped.calls, ElementsAre("increase"));
}

// Both time limits must be exceeded: 3 s is not enough for a decrease, nor 10 s for an increase.
// The count only has to be reached, so 2 of 2 passes and 1 does not. After a reset even a count of
// 5 fails, because no time has passed.
TEST(CapacityPolicyTest, ThresholdsAreStrict) {
  ManualSteadyClock clock;
  auto policy = CapacityPolicy::Create(2, absl::Seconds(10), absl::Seconds(3),
                                       &clock);
  clock.Advance(absl::Seconds(3));
  EXPECT_FALSE(policy->ShouldDecreaseCapacity());
  clock.Advance(absl::Seconds(7));
  EXPECT_TRUE(policy->ShouldDecreaseCapacity());
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(2));
  clock.Advance(absl::Nanoseconds(1));
  EXPECT_TRUE(policy->ShouldIncreaseCapacity(2));
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(1));
  policy->ResetTimers();
  EXPECT_FALSE(policy->ShouldDecreaseCapacity());
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(5));
}

// Results are placed by the order of the GetNext calls, not by arrival: the second input reports
// true first but lands at index 1, giving (false, true).
TEST(PromiseAllInvokerTest, ContinuationGetsResultsByIndexOnce) {
  auto all = internal::PromiseAllInvoker<bool>::Create();
  auto first = all->GetNext();
  auto second = all->GetNext();
  std::vector<std::vector<bool>> runs;
  all->Then([&](std::vector<bool> r) { runs.push_back(r); });
  all.reset();  // the input functions keep it alive
  second(true);
  EXPECT_THAT(runs, IsEmpty());
  first(false);
  EXPECT_THAT(runs, ElementsAre(ElementsAre(false, true)));
}

// The continuation runs inside Then when every input has already reported. With no inputs that
// holds from the start, so it gets an empty vector before the temporary invoker goes away.
TEST(PromiseAllInvokerTest, ContinuationAttachedLastOrWithoutInputs) {
  auto all = internal::PromiseAllInvoker<bool>::Create();
  all->GetNext()(true);
  std::vector<bool> got;
  all->Then([&](std::vector<bool> r) { got = r; });
  EXPECT_THAT(got, ElementsAre(true));

  bool ran = false;
  internal::PromiseAllInvoker<bool>::Create()->Then(
      [&](std::vector<bool> r) { ran = r.empty(); });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orbin
