// Execution contexts: cooperative fibers on pooled, guarded stacks.
//
// Code run through a pool executes on a context's own stack. It may suspend
// itself with Yield while something asynchronous is pending and is continued
// by Resume, later and on the same thread, so callback-driven work can be
// written as straight-line code. A finished context goes back to its pool
// and its stack is reused by the next run.
//
// Example:
//   pool.Run(ORBIN_HERE, [&](ExecutionContext* context) {
//     ExecutionContext::ResumeToken token;
//     context->Yield(ORBIN_HERE, token, [&] {
//       StartFetch([&, context] { context->Resume(token); });
//     });
//     if (context->interrupted()) return;  // the pool is going away
//     ...
//   });
//
// Everything here is bound to the pool's construction thread.

#ifndef ORBIN_THREADING_EXECUTION_CONTEXT_H_
#define ORBIN_THREADING_EXECUTION_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "orbin/instrumentation/location.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/thread_checker.h"
#include "orbin/threading/thread_identity.h"
#include "port/stack.h"

namespace orbin {

class ExecutionContextPool;

class ExecutionContext : public TrackableExecutionContext {
 public:
  // Pairs one Yield with its Resume; one token per suspension.
  struct ResumeToken {
    bool yielded = false;
    bool resume_requested = false;
    int64_t generation = 0;
  };

  // 128 KiB rounded down to whole pages, the lowest of them a guard page.
  static size_t StackSize();

  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  // A context destroyed while suspended is first continued with
  // interrupted() set, so the code on it can unwind.
  ~ExecutionContext() override;

  // Suspends the code running on this context until `token` is resumed;
  // the resumer runs `after_yield` right after the switch out. Returns at
  // once when the token was already resumed, or when the context has been
  // interrupted (then with an error log line).
  // REQUIRES: called by the code running on this context.
  void Yield(const Location& location, ResumeToken& token, Closure after_yield);

  // Continues the code suspended with `token`, or makes its coming Yield
  // return at once. Resuming a token of an earlier run stops the process.
  // REQUIRES: called from outside this context.
  void Resume(ResumeToken& token);

  // Runs `callback` (moved from) once the run has finished and the context
  // is back in its pool.
  void SetCompletionCallback(Closure& callback);

  // Set while the context is being destroyed; the code on it should give up.
  bool interrupted() const { return interrupted_; }
  // One more at every reuse.
  int64_t generation() const { return generation_; }
  // Where the context was last handed out.
  const Location& location() const { return location_; }

 private:
  friend class ExecutionContextPool;
  struct StartData;

  ExecutionContext(ExecutionContextPool* pool, port::GuardedStack stack);

  void Start(Closure bound);
  void SwitchInto(void* data);
  void SwitchToResumer(bool finishing);
  void OnContextLeft();
  void Reset();
  void RunOnContext(void* from, void* data) noexcept;

  port::GuardedStack stack_;
  ExecutionContextPool* pool_;
  Location location_{nullptr, nullptr, 0};
  void* resumer_ = nullptr;
  void* own_ = nullptr;
  Closure completion_callback_;
  Closure after_yield_;
  int64_t generation_ = 1;
  TrackableExecutionContext* previous_ = nullptr;
  const ThreadChecker* thread_checker_;
  bool finished_ = false;
  bool started_ = false;
  bool interrupted_ = false;
  // Sanitizer bookkeeping for stack switches; unused in other builds.
  void* fake_stack_ = nullptr;
  const void* resumer_stack_bottom_ = nullptr;
  size_t resumer_stack_size_ = 0;
};

class ExecutionContextPool {
 public:
  using RunFunction = std::function<void(ExecutionContext*)>;

  // An empty pool bound to the calling thread.
  ExecutionContextPool();
  ExecutionContextPool(const ExecutionContextPool&) = delete;
  ExecutionContextPool& operator=(const ExecutionContextPool&) = delete;
  ~ExecutionContextPool();

  // Runs `run` on the oldest free context, or on a new one, until it
  // returns or yields. Returns false when nothing ran: the pool is shut
  // down, or no stack could be had for a new context (logged).
  bool Run(const Location& location, RunFunction run) {
    return RunInternal(location, std::move(run));
  }

  // Runs nothing from now on and destroys every context, interrupting the
  // suspended ones.
  void Shutdown();

  // Turns off the thread checks of the pool and all its contexts.
  void DisableThreadChecks();

  // Runs on the context before every run function; empty clears it.
  void set_context_hook(RunFunction hook) { context_hook_ = std::move(hook); }

  // Contexts created so far, and those waiting in the free queue.
  size_t context_count() const { return contexts_.size(); }
  size_t free_count() const { return free_contexts_.size(); }

 private:
  friend class ExecutionContext;

  bool RunInternal(const Location& location, RunFunction run);
  ExecutionContext* TakeContext(const Location& location);

  std::deque<ExecutionContext*> free_contexts_;
  std::vector<std::unique_ptr<ExecutionContext>> contexts_;
  bool shut_down_ = false;
  ThreadChecker thread_checker_;
  RunFunction context_hook_;
};

}  // namespace orbin

#endif  // ORBIN_THREADING_EXECUTION_CONTEXT_H_
