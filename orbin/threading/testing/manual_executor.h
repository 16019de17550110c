// For C++ tests: a native task executor that keeps every posting until the
// test runs it, and records each posting's delay and location.
//
// Example:
//   orbin::testing::ManualExecutor executor;
//   orbin::PostTask(&executor, ORBIN_HERE, [] { ... });
//   EXPECT_EQ(executor.delay(0), absl::ZeroDuration());
//   executor.RunNext();
//
// Given a hand-driven clock, it also knows when each task comes due, and
// AdvanceAndRunDue moves the clock forward task by task, as a real
// executor would run them.

#ifndef ORBIN_THREADING_TESTING_MANUAL_EXECUTOR_H_
#define ORBIN_THREADING_TESTING_MANUAL_EXECUTOR_H_

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "orbin/threading/task_executor.h"
#include "orbin/util/clock.h"

namespace orbin {
namespace testing {

class ManualExecutor : public TaskExecutor {
 public:
  struct Posting {
    absl::Duration delay;
    Location location;
    SteadyClock::TimePoint due;
    Closure closure;
  };

  // REQUIRES: `clock`, when given, outlives the executor.
  explicit ManualExecutor(ManualSteadyClock* clock = nullptr)
      : clock_(clock) {}

  void ScheduleWork(absl::Duration delay, const Location& location,
                    Closure closure) override {
    if (refuse_ && refuse_()) {
      ++refusals_;
      throw std::runtime_error("the executor refused the task");
    }
    const SteadyClock::TimePoint now =
        clock_ != nullptr ? clock_->Now() : SteadyClock::TimePoint();
    pending_.push_back(
        {delay, location, TimePointPlus(now, delay), std::move(closure)});
    delays_.push_back(delay);
  }

  bool RunsTasksOnCurrentThread() const override { return true; }

  // ScheduleWork raises (std::runtime_error), posting nothing, whenever
  // `refuse` says so, as an executor that has stopped does.
  void set_refusal(std::function<bool()> refuse) { refuse_ = std::move(refuse); }
  int refusals() const { return refusals_; }

  size_t pending_count() const { return pending_.size(); }
  bool idle() const { return pending_.empty(); }
  const Posting& pending(size_t i) const { return pending_.at(i); }
  // Every delay ever posted, in posting order.
  const std::vector<absl::Duration>& delays() const { return delays_; }
  // The delay of the `i`-th task still pending.
  absl::Duration delay(size_t i) const { return pending_.at(i).delay; }
  std::string function(size_t i) const {
    return pending_.at(i).location.function_name;
  }

  // Runs the oldest pending task. Returns false when there was none.
  bool RunNext() {
    if (pending_.empty()) return false;
    Closure closure = std::move(pending_.front().closure);
    pending_.pop_front();
    closure();
    return true;
  }

  // Runs tasks, those posted meanwhile included, until none is left or
  // `limit` have run. Returns how many ran.
  size_t RunAll(size_t limit = 100000) {
    size_t ran = 0;
    while (ran < limit && RunNext()) ++ran;
    return ran;
  }

  // Drops every pending task unrun.
  void DropAll() { pending_.clear(); }

  // Moves the clock forward by `d`, running every task that comes due on
  // the way at its due time, earliest first (posting order among equals).
  // REQUIRES: a clock was given.
  void AdvanceAndRunDue(absl::Duration d) {
    const SteadyClock::TimePoint end = TimePointPlus(clock_->Now(), d);
    for (;;) {
      auto next = std::min_element(
          pending_.begin(), pending_.end(),
          [](const Posting& a, const Posting& b) { return a.due < b.due; });
      if (next == pending_.end() || next->due > end) break;
      if (next->due > clock_->Now()) clock_->SetNow(next->due);
      Closure closure = std::move(next->closure);
      pending_.erase(next);
      closure();
    }
    clock_->SetNow(end);
  }

 private:
  ManualSteadyClock* clock_;
  std::function<bool()> refuse_;
  int refusals_ = 0;
  std::deque<Posting> pending_;
  std::vector<absl::Duration> delays_;
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_THREADING_TESTING_MANUAL_EXECUTOR_H_
