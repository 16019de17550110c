// Timers on a task executor: delayed tasks, none of which owns a thread or
// a system timer.
//
// OneShotTimer: at most one pending delayed callback at a time.
// RepeatingTimer: a callback that re-arms itself every interval until
//   stopped.
// ExponentialBackoffTimer: a retry delay that starts at a given value and
//   grows by a multiplier up to a limit, damped when steps come quickly.
//
// Tasks posted by the one-shot and repeating timers share a cancellation
// flag with their timer; destroying the timer sets it, so a task that comes
// due later never calls into a timer that is gone.

#ifndef ORBIN_UTIL_TIMER_H_
#define ORBIN_UTIL_TIMER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "absl/time/time.h"
#include "orbin/instrumentation/location.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "orbin/util/clock.h"

namespace orbin {

using CancellationFlag = std::shared_ptr<std::atomic<bool>>;

namespace internal {

// Calls its callable only while the shared flag is clear. Copies share the
// flag.
template <typename Callable>
class ConditionalCallback {
 public:
  ConditionalCallback(CancellationFlag cancelled, Callable callable)
      : cancelled_(std::move(cancelled)), callable_(std::move(callable)) {}

  void operator()() const {
    if (!cancelled_->load()) callable_();
  }

 private:
  CancellationFlag cancelled_;
  Callable callable_;
};

Closure MakeConditionalCallback(CancellationFlag cancelled, Closure closure);

}  // namespace internal

class OneShotTimer {
 public:
  // REQUIRES: `executor` outlives the timer.
  explicit OneShotTimer(TaskExecutor* executor);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer();

  // Posts `closure` to run once after `delay`, unless a run is already
  // pending: then `closure` is dropped and the earlier posting stands. The
  // closure may schedule the next run. When the executor refuses the
  // posting (its error propagates), the timer is not left pending.
  void ScheduleOnce(absl::Duration delay, const Location& location,
                    Closure closure);

  // Drops the pending run, if any; the timer may be scheduled again at once.
  void Cancel();

  bool pending() const { return *pending_; }

 private:
  // Clears the pending flag, then runs the closure.
  struct PendingRun {
    std::shared_ptr<bool> pending;
    Closure closure;
    void operator()() const;
  };

  TaskExecutor* executor_;
  std::shared_ptr<bool> pending_;
  CancellationFlag cancelled_;
};

class RepeatingTimer {
 public:
  // REQUIRES: `executor` outlives the timer.
  explicit RepeatingTimer(TaskExecutor* executor);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  ~RepeatingTimer();

  // First run after one interval, then one every interval, each measured
  // from the start of the previous run.
  void Start(absl::Duration interval, const Location& location,
             const Closure& closure);
  // One run at once, then one every interval.
  void StartNow(absl::Duration interval, const Location& location,
                const Closure& closure);

  // Ends every chain at its next run; permanent. The immediate run of a
  // later StartNow still happens.
  void Stop() { stopped_.store(true); }

  bool started() const { return started_; }
  // Time since the last Start or StartNow.
  absl::Duration TimeSinceStart() const { return since_start_.Elapsed(); }

 private:
  void MarkStarted();
  void ScheduleNext(absl::Duration interval, const Location& location,
                    Closure closure);
  void Run(absl::Duration interval, const Location& location, Closure closure);

  TaskExecutor* executor_;
  ElapsedTimer since_start_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  CancellationFlag cancelled_;
};

class ExponentialBackoffTimer {
 public:
  // The delay of the first step is `start`; each later one grows by
  // `multiplier` towards `limit`. `clock` times the steps.
  // REQUIRES: `executor` and `clock` outlive the timer.
  ExponentialBackoffTimer(
      absl::Duration start, absl::Duration limit, int64_t multiplier,
      TaskExecutor* executor,
      const SteadyClock* clock = RealTimeSteadyClock::GetInstance());
  ExponentialBackoffTimer(const ExponentialBackoffTimer&) = delete;
  ExponentialBackoffTimer& operator=(const ExponentialBackoffTimer&) = delete;

  // The next step starts again at `start`, and no step is owed.
  void Reset() {
    current_ = absl::ZeroDuration();
    due_.reset();
  }

  // Computes the delay of the next retry. The growth is damped when steps
  // follow each other within a second (divided by up to 1000), and every
  // step after the first adds at least 1 ms until the limit.
  void AdvanceDelay();

  // Logs and posts `closure` with the current delay; every call posts.
  void Schedule(const Location& location, Closure closure);
  // Posts `closure` for when the step last scheduled is due: at once when
  // it has passed or none is owed.
  void ScheduleWhenDue(const Location& location, Closure closure);

  absl::Duration current_delay() const { return current_; }
  // How long until the step last scheduled is due; zero once it has passed,
  // or when none was scheduled since the last Reset.
  absl::Duration TimeUntilDue() const;

 private:
  absl::Duration start_;
  absl::Duration limit_;
  int64_t multiplier_;
  TaskExecutor* executor_;
  const SteadyClock* clock_;
  absl::Duration current_ = absl::ZeroDuration();
  std::unique_ptr<ElapsedTimer> step_timer_;
  std::optional<SteadyClock::TimePoint> due_;
};

}  // namespace orbin

#endif  // ORBIN_UTIL_TIMER_H_
