// Paces requests: a request asks for a token and runs once it has been
// granted, at once when the bucket holds enough, otherwise later from tasks
// posted to the task executor.
//
// A request costs `1 / min_qps` tokens (up to the int32 range); the bucket
// is refilled to its capacity at the start of every one-second window, never
// carrying tokens over. A request waiting for later windows holds one posted
// task, however many tokens it still owes. Capacity ranges from 1 token
// per second (the minimum rate) to `max_qps / min_qps` (the maximum rate).
// Callers report how their requests fare: IncreaseCapacity grows the
// capacity by one request's worth, once the bucket has run empty often
// enough and long enough after the last change; DecreaseCapacity halves it,
// once a shorter quiet period has passed.
//
// Example:
//   std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(executor, {});
//   bucket->GetToken([this] { SendRequest(); });
//
// A bucket is used on the thread that made it, which runs its executor's
// tasks: a grant the executor runs on another thread is refused with
// WrongThreadError (owner_thread.h). Grants still posted when the bucket is
// destroyed do nothing when they run.

#ifndef ORBIN_TRANSPORT_TOKEN_BUCKET_H_
#define ORBIN_TRANSPORT_TOKEN_BUCKET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/time/time.h"
#include "apps/vessa/orbin/proto/options.pb.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "orbin/util/clock.h"

namespace orbin {

class TokenBucket {
 public:
  // REQUIRES: `executor` and `clock` outlive the bucket; the options' rates
  // are positive (others are clamped to what the bucket can represent).
  static std::unique_ptr<TokenBucket> Create(
      TaskExecutor* executor, const options::TokenBucketOptions& options);
  // What a posted grant runs as: `run_grant` wraps it (null: it runs as it
  // is). An owner whose ways in run as steps (steps.h) hands a step of its
  // own, so that a grant refused there takes no token.
  using GrantRunner = std::function<Closure(Closure)>;
  // `thread_rule` is what the error of a refused grant says (a literal,
  // see OwnerThread): an owner that runs on one thread names its own rule.
  static std::unique_ptr<TokenBucket> Create(
      TaskExecutor* executor, const options::TokenBucketOptions& options,
      const SteadyClock* clock, const char* thread_rule = kThreadRule,
      GrantRunner run_grant = nullptr);
  static constexpr char kThreadRule[] = "a token bucket runs on the thread that made it";

  virtual ~TokenBucket() = default;

  // Runs `callback` once this request's tokens have been granted. Should
  // the executor refuse to post the request's wait for a later window, the
  // request ends there: `refused` runs instead (when set), and the
  // executor's exception passes on, out of GetToken or out of the task that
  // was serving the request.
  // REQUIRES: `callback` is callable.
  virtual void GetToken(Closure callback, Closure refused) = 0;
  void GetToken(Closure callback) { GetToken(std::move(callback), nullptr); }
  virtual void IncreaseCapacity() = 0;
  virtual void DecreaseCapacity() = 0;
};

// Collects capacity changes during its life and applies at most one to the
// wrapped bucket when destroyed: a decrease when any was asked for, else an
// increase when any was asked for. Tokens are requested straight through.
class ScopedMarkTokenBucket : public TokenBucket {
 public:
  // REQUIRES: `token_bucket` outlives the result.
  static std::unique_ptr<ScopedMarkTokenBucket> Create(
      TokenBucket* token_bucket);
};

// When a token bucket may change its capacity: an increase needs enough
// requests that emptied the bucket and a long quiet period since the last
// change, a decrease a shorter one.
class CapacityPolicy {
 public:
  // Both timers start now. REQUIRES: `clock` outlives the policy.
  static std::unique_ptr<CapacityPolicy> Create(
      int32_t min_capacity_reached_count,
      const absl::Duration& increase_frequency_threshold,
      const absl::Duration& decrease_frequency_threshold,
      const SteadyClock* clock = RealTimeSteadyClock::GetInstance());

  virtual ~CapacityPolicy() = default;

  virtual bool ShouldIncreaseCapacity(int32_t capacity_reached_count) = 0;
  virtual bool ShouldDecreaseCapacity() = 0;
  // Called after every change of capacity.
  virtual void ResetTimers() = 0;
};

}  // namespace orbin

#endif  // ORBIN_TRANSPORT_TOKEN_BUCKET_H_
