// The task executor that the host implements, and how native code posts
// work to it.
//
// The module starts no thread of its own: whatever it must do later is a
// closure wrapped with WrapTask and handed to ScheduleWork. A wrapped task
// keeps its own handle on the executor's state, so it may outlive the
// executor and still run.
//
// Example:
//   executor->ScheduleWork(absl::Milliseconds(200), ORBIN_HERE,
//                          executor->WrapTask(ORBIN_HERE, [] { Retry(); }));

#ifndef ORBIN_THREADING_TASK_EXECUTOR_H_
#define ORBIN_THREADING_TASK_EXECUTOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/time/time.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/tracing.h"
#include "orbin/threading/closure.h"

namespace orbin {

class TaskExecutor {
 public:
  // Shared by the executor and every task wrapped for it.
  struct State {
    // While set, a task that comes due is dropped unrun.
    std::atomic<bool> shut_down{false};
    // True while RunTask runs a task.
    std::atomic<bool> running{false};
    // Tasks that RunTask has started.
    std::atomic<int64_t> task_count{0};
  };

  TaskExecutor() : state_(std::make_shared<State>()) {}
  virtual ~TaskExecutor() = default;

  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Asks the executor to call `closure` once, not before `delay` has passed.
  virtual void ScheduleWork(absl::Duration delay, const Location& location,
                            Closure closure) = 0;

  // Asks the executor to run what it has queued now. Executors that run
  // tasks as they come need nothing here.
  virtual void Flush() {}

  // Whether the caller is on the thread that runs this executor's tasks;
  // unknown, so false, unless an executor knows better.
  virtual bool RunsTasksOnCurrentThread() const { return false; }

  // Binds `task` (any copyable callable with no arguments and no result) to
  // this executor's state, `location` and tracer. Every call of the result
  // runs a fresh copy of `task` through RunTask.
  template <typename Task>
  Closure WrapTask(const Location& location, Task task) const {
    return [state = state_, location, task = std::move(task),
            tracer = tracer_]() { RunTask(state, location, task, tracer); };
  }

  // Runs `task` unless the executor has been shut down, counting it and
  // tracing it as "RunTask" when a tracer is attached.
  template <typename Task>
  static void RunTask(const std::shared_ptr<State>& state,
                      const Location& location, Task task, Tracer* tracer);

  // Makes every task wrapped for this executor, posted or not, a no-op.
  void Shutdown() { state_->shut_down = true; }

  Tracer* tracer() const { return tracer_; }
  // REQUIRES: `tracer` outlives every task wrapped from now on.
  void set_tracer(Tracer* tracer) { tracer_ = tracer; }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Tracer* tracer_ = nullptr;
  std::shared_ptr<State> state_;
};

// Posts `closure` to run as soon as the executor gets to it.
void PostTask(TaskExecutor* executor, const Location& location,
              Closure closure);

template <typename Task>
void TaskExecutor::RunTask(const std::shared_ptr<State>& state,
                           const Location& location, Task task,
                           Tracer* tracer) {
  if (state->shut_down) return;
  // Declared first so that the trace spans the whole run.
  Trace trace = tracer != nullptr ? tracer->StartTrace(location, "RunTask", {}) : Trace();
  // A count and a flag that order nothing else: no fences around every task.
  state->task_count.fetch_add(1, std::memory_order_relaxed);
  // Cleared on the way out even when the task throws, so a failed task does
  // not leave the executor looking busy for ever.
  struct RunningFlag {
    std::atomic<bool>& running;
    explicit RunningFlag(std::atomic<bool>& flag) : running(flag) {
      running.store(true, std::memory_order_release);
    }
    ~RunningFlag() { running.store(false, std::memory_order_release); }
  } running(state->running);
  task();
}

}  // namespace orbin

#endif  // ORBIN_THREADING_TASK_EXECUTOR_H_
