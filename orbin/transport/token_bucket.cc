#include "orbin/transport/token_bucket.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/threading/owner_thread.h"
#include "orbin/util/liveness.h"

namespace orbin {
namespace {

// The largest float below 2^31: token counts are int32, so a quotient or a
// product of rates beyond it is clamped here.
constexpr float kMaxTokens = 2147483520.0f;

class CapacityPolicyImpl : public CapacityPolicy {
 public:
  CapacityPolicyImpl(int32_t min_capacity_reached_count,
                     absl::Duration increase_frequency_threshold,
                     absl::Duration decrease_frequency_threshold,
                     const SteadyClock* clock)
      : min_capacity_reached_count_(min_capacity_reached_count),
        increase_frequency_threshold_(increase_frequency_threshold),
        decrease_frequency_threshold_(decrease_frequency_threshold),
        increase_timer_(clock),
        decrease_timer_(clock) {}

  bool ShouldIncreaseCapacity(int32_t capacity_reached_count) override {
    return capacity_reached_count >= min_capacity_reached_count_ &&
           increase_timer_.Elapsed() > increase_frequency_threshold_;
  }

  bool ShouldDecreaseCapacity() override {
    return decrease_timer_.Elapsed() > decrease_frequency_threshold_;
  }

  void ResetTimers() override {
    increase_timer_.Restart();
    decrease_timer_.Restart();
  }

 private:
  int32_t min_capacity_reached_count_;
  absl::Duration increase_frequency_threshold_;
  absl::Duration decrease_frequency_threshold_;
  ElapsedTimer increase_timer_;
  ElapsedTimer decrease_timer_;
};

class TokenBucketImpl : public TokenBucket {
 public:
  TokenBucketImpl(TaskExecutor* executor, int32_t max_bucket_size,
                  int32_t tokens_per_request,
                  const options::TokenBucketOptions& options,
                  const SteadyClock* clock, const char* thread_rule, GrantRunner run_grant)
      : executor_(executor),
        max_bucket_size_(max_bucket_size),
        capacity_(max_bucket_size),
        capacity_step_(tokens_per_request),
        refill_timer_(clock),
        capacity_policy_(
            options.min_capacity_reached_count(),
            absl::Milliseconds(options.increase_frequency_threshold_ms()),
            absl::Milliseconds(options.decrease_frequency_threshold_ms()),
            clock),
        tokens_per_request_(tokens_per_request),
        owner_thread_(thread_rule),
        run_grant_(std::move(run_grant)) {}

  void GetToken(Closure callback, Closure refused) override {
    Serve(std::make_shared<Request>(tokens_per_request_, std::move(callback),
                                    std::move(refused)));
  }

  void IncreaseCapacity() override {
    if (!capacity_policy_.ShouldIncreaseCapacity(capacity_reached_count_) ||
        capacity_ >= max_bucket_size_) {
      return;
    }
    // Widened so that a step near the int32 limit cannot overflow.
    capacity_ = static_cast<int32_t>(
        std::min<int64_t>(max_bucket_size_,
                          int64_t{capacity_} + int64_t{capacity_step_}));
    ORBIN_LOG(kInfo) << "BucketFiller increased capacity to " << capacity_;
    OnCapacityChanged();
  }

  void DecreaseCapacity() override {
    if (!capacity_policy_.ShouldDecreaseCapacity() || capacity_ < 2) return;
    capacity_ /= 2;
    ORBIN_LOG(kInfo) << "BucketFiller decreased capacity to " << capacity_;
    OnCapacityChanged();
  }

 private:
  // One request's share of tokens, granted as the windows allow. A request
  // waits as one record and at most one posted task, however many tokens
  // it still owes.
  struct Request {
    Request(int32_t tokens, Closure done, Closure on_refusal)
        : tokens_owed(tokens),
          callback(std::move(done)),
          refused(std::move(on_refusal)) {}
    int32_t tokens_owed;
    bool emptied_bucket = false;  // one of its grants took a window's last
    Closure callback;
    Closure refused;
  };

  // Grants `request` what the window holds of its share; runs its callback
  // once everything is granted, else comes back when the window ends. A
  // request that emptied a window counts once toward an increase.
  void Serve(std::shared_ptr<Request> request) {
    const int32_t granted = TakeTokens(request->tokens_owed);
    request->tokens_owed -= granted;
    if (granted > 0 && available_tokens_ == 0) request->emptied_bucket = true;
    if (request->tokens_owed > 0) {
      ServeAtWindowEnd(std::move(request));
      return;
    }
    if (request->emptied_bucket) ++capacity_reached_count_;
    request->callback();
  }

  // Takes up to `wanted` tokens from the current window, opening a new one
  // when the last has ended; returns how many it took.
  int32_t TakeTokens(int32_t wanted) {
    if (first_request_pending_) {
      first_request_pending_ = false;
      refill_timer_.Restart();
      available_tokens_ = capacity_;
    } else {
      // Tokens left at the end of a window are not carried over.
      if (refill_interval_ - refill_timer_.Elapsed() <= absl::ZeroDuration()) {
        refill_timer_.Restart();
        available_tokens_ = capacity_;
      }
    }
    const int32_t taken = std::min(available_tokens_, wanted);
    available_tokens_ -= taken;
    return taken;
  }

  // Posts `request` to be served again when the window ends. A run that
  // comes a little early (the host truncates delays to whole milliseconds)
  // finds the window still running and posts itself for what remains.
  void ServeAtWindowEnd(std::shared_ptr<Request> request) {
    const absl::Duration remaining =
        std::max(absl::ZeroDuration(),
                 refill_interval_ - refill_timer_.Elapsed());
    const Location here{"GetTokenInternal", __FILE_NAME__, __LINE__};
    Closure grant = [this, owner_thread = owner_thread_, alive = liveness_.watch(), request] {
      // Run elsewhere, it would change the bucket under its thread.
      owner_thread.RefuseOtherThreads();
      if (alive) Serve(request);
    };
    if (run_grant_) grant = run_grant_(std::move(grant));
    std::exception_ptr refusal;
    try {
      executor_->ScheduleWork(remaining, here, executor_->WrapTask(here, std::move(grant)));
    } catch (const std::exception&) {
      refusal = std::current_exception();
    }
    if (!refusal) return;
    // Run outside the handler; it may end the bucket's owner.
    if (request->refused) request->refused();
    std::rethrow_exception(refusal);
  }

  void OnCapacityChanged() {
    capacity_policy_.ResetTimers();
    capacity_reached_count_ = 0;
  }

  TaskExecutor* executor_;
  int32_t max_bucket_size_;
  int32_t capacity_;
  absl::Duration refill_interval_ = absl::Seconds(1);
  int32_t capacity_step_;
  bool first_request_pending_ = true;
  ElapsedTimer refill_timer_;
  CapacityPolicyImpl capacity_policy_;
  int32_t available_tokens_ = 0;
  int32_t capacity_reached_count_ = 0;
  int32_t tokens_per_request_;
  const OwnerThread owner_thread_;
  const GrantRunner run_grant_;
  // Posted grants and pending requests check it before touching the bucket.
  LivenessToken liveness_;
};

class ScopedMarkTokenBucketImpl : public ScopedMarkTokenBucket {
 public:
  explicit ScopedMarkTokenBucketImpl(TokenBucket* token_bucket)
      : token_bucket_(token_bucket) {}

  ~ScopedMarkTokenBucketImpl() override {
    if (decrease_marks_ > 0) {
      token_bucket_->DecreaseCapacity();
    } else if (increase_marks_ > 0) {
      token_bucket_->IncreaseCapacity();
    }
  }

  void GetToken(Closure callback, Closure refused) override {
    token_bucket_->GetToken(std::move(callback), std::move(refused));
  }
  void IncreaseCapacity() override { ++increase_marks_; }
  void DecreaseCapacity() override { ++decrease_marks_; }

 private:
  TokenBucket* token_bucket_;
  int32_t increase_marks_ = 0;
  int32_t decrease_marks_ = 0;
};

}  // namespace

std::unique_ptr<TokenBucket> TokenBucket::Create(
    TaskExecutor* executor, const options::TokenBucketOptions& options) {
  return Create(executor, options, RealTimeSteadyClock::GetInstance());
}

std::unique_ptr<TokenBucket> TokenBucket::Create(
    TaskExecutor* executor, const options::TokenBucketOptions& options,
    const SteadyClock* clock, const char* thread_rule, GrantRunner run_grant) {
  float per_request = 1.0f / options.min_qps();
  if (per_request < 1.0f) {
    ORBIN_LOG(kError)
        << "TokenBucket min QPS > 1 currently not supported, changing to 1";
    per_request = 1.0f;
  }
  // Beyond the int32 range (a tiny rate, zero or NaN) the integer
  // conversions below would be undefined: the slowest representable rate
  // stands in.
  if (!(per_request <= kMaxTokens)) per_request = kMaxTokens;
  float ceiling = options.max_qps() * per_request;
  if (!(ceiling >= 1.0f)) ceiling = 1.0f;
  ceiling = std::min(ceiling, kMaxTokens);
  const int32_t max_bucket_size = static_cast<int32_t>(ceiling);
  ORBIN_LOG(kInfo) << "TokenBucket initialized with max_bucket_size of "
                   << max_bucket_size << ", with each request requiring "
                   << per_request << " tokens";
  return std::make_unique<TokenBucketImpl>(
      executor, max_bucket_size, static_cast<int32_t>(per_request), options,
      clock, thread_rule, std::move(run_grant));
}

std::unique_ptr<ScopedMarkTokenBucket> ScopedMarkTokenBucket::Create(
    TokenBucket* token_bucket) {
  return std::make_unique<ScopedMarkTokenBucketImpl>(token_bucket);
}

std::unique_ptr<CapacityPolicy> CapacityPolicy::Create(
    int32_t min_capacity_reached_count,
    const absl::Duration& increase_frequency_threshold,
    const absl::Duration& decrease_frequency_threshold,
    const SteadyClock* clock) {
  return std::make_unique<CapacityPolicyImpl>(
      min_capacity_reached_count, increase_frequency_threshold,
      decrease_frequency_threshold, clock);
}

}  // namespace orbin
