#include "orbin/util/timer.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "absl/functional/bind_front.h"
#include "orbin/instrumentation/logging.h"

namespace orbin {
namespace {

CancellationFlag NewCancellationFlag() {
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

namespace internal {

Closure MakeConditionalCallback(CancellationFlag cancelled, Closure closure) {
  return ConditionalCallback<Closure>(std::move(cancelled), std::move(closure));
}

}  // namespace internal

OneShotTimer::OneShotTimer(TaskExecutor* executor)
    : executor_(executor),
      pending_(std::make_shared<bool>(false)),
      cancelled_(NewCancellationFlag()) {}

OneShotTimer::~OneShotTimer() { cancelled_->store(true); }

void OneShotTimer::PendingRun::operator()() const {
  // Cleared first so that the closure may schedule the next run.
  *pending = false;
  closure();
}

void OneShotTimer::ScheduleOnce(absl::Duration delay, const Location& location,
                                Closure closure) {
  if (*pending_) return;
  // Set before posting, since an executor may run the task inside
  // ScheduleWork; cleared again if the posting throws, or no later call
  // could ever post.
  *pending_ = true;
  struct ClearOnThrow {
    bool& pending;
    const int exceptions = std::uncaught_exceptions();
    ~ClearOnThrow() {
      if (std::uncaught_exceptions() > exceptions) pending = false;
    }
  } clear_on_throw{*pending_};
  executor_->ScheduleWork(
      delay, location,
      executor_->WrapTask(location, internal::ConditionalCallback<PendingRun>(
                                        cancelled_,
                                        PendingRun{pending_, std::move(closure)})));
}

void OneShotTimer::Cancel() {
  cancelled_->store(true);
  // Fresh flags: the dropped task keeps the old ones, later postings must
  // not be cancelled or blocked by them.
  cancelled_ = NewCancellationFlag();
  pending_ = std::make_shared<bool>(false);
}

RepeatingTimer::RepeatingTimer(TaskExecutor* executor)
    : executor_(executor),
      since_start_(RealTimeSteadyClock::GetInstance()),
      cancelled_(NewCancellationFlag()) {}

RepeatingTimer::~RepeatingTimer() { cancelled_->store(true); }

void RepeatingTimer::Start(absl::Duration interval, const Location& location,
                           const Closure& closure) {
  MarkStarted();
  ScheduleNext(interval, location, closure);
}

void RepeatingTimer::StartNow(absl::Duration interval,
                              const Location& location,
                              const Closure& closure) {
  MarkStarted();
  PostTask(executor_, location,
           internal::MakeConditionalCallback(cancelled_, closure));
  ScheduleNext(interval, location, closure);
}

void RepeatingTimer::MarkStarted() {
  started_ = true;
  since_start_.Restart();
}

void RepeatingTimer::ScheduleNext(absl::Duration interval,
                                  const Location& location, Closure closure) {
  Closure run = internal::MakeConditionalCallback(
      cancelled_,
      absl::bind_front(&RepeatingTimer::Run, this, interval, location,
                       std::move(closure)));
  executor_->ScheduleWork(interval, location,
                          executor_->WrapTask(location, std::move(run)));
}

void RepeatingTimer::Run(absl::Duration interval, const Location& location,
                         Closure closure) {
  if (stopped_.load()) return;
  // Re-armed before the closure runs, so the interval counts from the start
  // of each run and a closure that throws does not end the chain.
  ScheduleNext(interval, location, closure);
  closure();
}

ExponentialBackoffTimer::ExponentialBackoffTimer(absl::Duration start,
                                                 absl::Duration limit,
                                                 int64_t multiplier,
                                                 TaskExecutor* executor,
                                                 const SteadyClock* clock)
    : start_(start),
      limit_(limit),
      multiplier_(multiplier),
      executor_(executor),
      clock_(clock) {}

void ExponentialBackoffTimer::AdvanceDelay() {
  if (step_timer_ == nullptr) step_timer_ = std::make_unique<ElapsedTimer>(clock_);
  if (current_ == absl::ZeroDuration()) {
    current_ = start_;
    step_timer_->Restart();
    return;
  }
  // Any multiplier below 1 means no growth, so the smallest one need not
  // be decremented (which would overflow).
  const int64_t factor = multiplier_ == std::numeric_limits<int64_t>::min()
                             ? multiplier_
                             : multiplier_ - 1;
  absl::Duration growth = current_ * factor;
  if (growth < absl::ZeroDuration()) growth = absl::ZeroDuration();

  // Steps in quick succession grow the delay less: by 1/2 at 500 ms apart or
  // more, down to 1/1000 within the same millisecond.
  absl::Duration elapsed = std::max(step_timer_->Elapsed(), absl::Milliseconds(1));
  if (elapsed < absl::Seconds(1)) {
    const int64_t quotient = absl::IDivDuration(absl::Seconds(1), elapsed, &elapsed);
    growth /= std::max<int64_t>(quotient, 2);
  }
  growth = std::max(growth, absl::Milliseconds(1));
  current_ = std::min(current_ + growth, limit_);
  step_timer_->Restart();
}

void ExponentialBackoffTimer::Schedule(const Location& location,
                                       Closure closure) {
  ORBIN_LOG(kFine) << "Scheduling "
                   << (location.function_name != nullptr ? location.function_name
                                                         : "")
                   << " with delay " << absl::ToInt64Milliseconds(current_)
                   << " (ms)";
  due_ = TimePointPlus(clock_->Now(), current_);
  executor_->ScheduleWork(current_, location,
                          executor_->WrapTask(location, std::move(closure)));
}

void ExponentialBackoffTimer::ScheduleWhenDue(const Location& location,
                                              Closure closure) {
  executor_->ScheduleWork(TimeUntilDue(), location,
                          executor_->WrapTask(location, std::move(closure)));
}

absl::Duration ExponentialBackoffTimer::TimeUntilDue() const {
  if (!due_) return absl::ZeroDuration();
  return std::max(DurationBetween(*due_, clock_->Now()), absl::ZeroDuration());
}

}  // namespace orbin
