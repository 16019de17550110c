/*
 * Runs functions on stacks of their own, so that one can stop in the middle and continue later on
 * the same thread. The pool takes a free context or creates one, and Start jumps onto its stack;
 * Yield jumps back to whoever resumed it, and Resume jumps in again. After Start or Resume gets
 * control back, OnContextLeft either recycles the finished context or runs the callback left by
 * Yield. Tokens carry a generation number that ties them to one run of a reused context.
 * Destroying a suspended context resumes it once, marked as interrupted, so that it can unwind.
 */
#include "orbin/threading/execution_context.h"

#include <boost/context/detail/fcontext.hpp>

#include <string>
#include <utility>

#include "absl/functional/bind_front.h"
#include "orbin/instrumentation/logging.h"
#include "port/breakpoint.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace orbin {
namespace {

namespace fctx = boost::context::detail;

// AddressSanitizer must be told about every stack switch, or it takes the
// context's frames for a corrupted thread stack.
#if defined(__SANITIZE_ADDRESS__)
void StartSwitch(void** fake_stack, const void* bottom, size_t size) {
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}
void FinishSwitch(void* fake_stack, const void** from_bottom,
                  size_t* from_size) {
  __sanitizer_finish_switch_fiber(fake_stack, from_bottom, from_size);
}
// A finished run's frames are abandoned, not unwound, and leave their
// scope poisoning behind on a stack that the next run reuses.
void ClearStack(void* bottom, size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(bottom, size);
}
#else
void StartSwitch(void**, const void*, size_t) {}
void FinishSwitch(void*, const void**, size_t*) {}
void ClearStack(void*, size_t) {}
#endif

}  // namespace

// Lives on the frame of Start and is read only during the first switch, before Start can continue.
struct ExecutionContext::StartData {
  Closure* bound;
  ExecutionContext* context;
};

size_t ExecutionContext::StackSize() {
  // Rounds down to whole pages: with 4096-byte pages, 0x20000 / 4096 is 32 pages, or 131072 bytes.
  static const size_t size = (0x20000 / port::PageSize()) * port::PageSize();
  return size;
}

ExecutionContext::ExecutionContext(ExecutionContextPool* pool,
                                   port::GuardedStack stack)
    : stack_(stack), pool_(pool), thread_checker_(&pool->thread_checker_) {}

// The suspended Yield returns with interrupted_ set, and the run is expected to leave its
// functions and reach the end of RunOnContext. OnContextLeft is not called on this path, so the
// completion callback does not run and the context does not return to the free list. The stack is
// freed last, because the unwinding still uses it.
ExecutionContext::~ExecutionContext() {
  if (started_ && !finished_) {
    interrupted_ = true;
    SwitchInto(nullptr);
    if (!finished_) {
      ORBIN_LOG(kError)
          << "Context did not unwind when interrupted. This is caused when "
             "Status::INTERRUPTED is swallowed by code running on the "
             "ExecutionContext stack.";
      ORBIN_LOG(kError) << "Execution context creation/reuse location: "
                        << location_.ToString();
      port::BreakpointTrap();
    }
  }
  port::FreeGuardedStack(&stack_);
}

void ExecutionContext::Start(Closure bound) {
  started_ = true;
  // A lambda so that the entry may reach the private members.
  auto entry = [](fctx::transfer_t from) {
    auto* start = static_cast<StartData*>(from.data);
    start->context->RunOnContext(from.fctx, start);
  };
  // The guard page is the lowest page of the block and must not be touched. The stack grows down
  // towards it, so make_fcontext is given the top address and a size without the guard.
  const size_t guard = port::PageSize();
  ClearStack(static_cast<char*>(stack_.base) + guard, stack_.size - guard);
  own_ = fctx::make_fcontext(static_cast<char*>(stack_.base) + stack_.size,
                             stack_.size - guard, entry);
  StartData data{&bound, this};
  SwitchInto(&data);
  // May recycle this context and even start another run on it, so no member may be used
  // afterwards.
  OnContextLeft();
}

// Bottom frame of the new stack: there is no caller for an exception to reach, hence noexcept. The
// first statement completes the sanitizer's switch and records the resumer's stack bounds, which
// SwitchToResumer needs for the way back.
void ExecutionContext::RunOnContext(void* from, void* data) noexcept {
  FinishSwitch(nullptr, &resumer_stack_bottom_, &resumer_stack_size_);
  resumer_ = from;
  {
    // Everything on this frame must be gone before the last switch out:
    // the frame is abandoned, never unwound.
    Closure run = std::move(*static_cast<StartData*>(data)->bound);
    run();
    thread_checker_->AssertCalledOnConstructionThread(ORBIN_HERE);
  }
  // Must be set before leaving, as OnContextLeft and the destructor read it to tell a finished run
  // from a suspended one.
  finished_ = true;
  SwitchToResumer(/*finishing=*/true);
}

void ExecutionContext::SwitchInto(void* data) {
  // Remembers the context that was current, so that runs can nest: if A starts B, the current
  // context goes from A to B and back to A.
  previous_ = CurrentExecutionContext();
  SetCurrentExecutionContext(this);
  void* target = own_;
  // A handle is good for one jump; the jump back delivers the new one.
  own_ = nullptr;
  void* fake_stack = nullptr;
  const size_t guard = port::PageSize();
  StartSwitch(&fake_stack, static_cast<char*>(stack_.base) + guard,
              stack_.size - guard);
  // Returns once the context yields or finishes.
  fctx::transfer_t back = fctx::jump_fcontext(target, data);
  FinishSwitch(fake_stack, nullptr, nullptr);
  own_ = back.fctx;
  SetCurrentExecutionContext(previous_);
  previous_ = nullptr;
}

void ExecutionContext::SwitchToResumer(bool finishing) {
  void* target = resumer_;
  resumer_ = nullptr;
  // A finished run never comes back, so its fake frames can go.
  StartSwitch(finishing ? nullptr : &fake_stack_, resumer_stack_bottom_,
              resumer_stack_size_);
  // Comes back only at the next SwitchInto, perhaps from a different stack, so the resumer's
  // handle and bounds are taken afresh.
  fctx::transfer_t back = fctx::jump_fcontext(target, nullptr);
  FinishSwitch(fake_stack_, &resumer_stack_bottom_, &resumer_stack_size_);
  resumer_ = back.fctx;
}

// If Resume was called first, the run simply goes on: there is no switch, and after_yield is
// dropped without being called. Otherwise after_yield is stored to run on the resumer's stack once
// this one is suspended. An interrupted run may not suspend again, so the call logs and returns at
// once.
void ExecutionContext::Yield(const Location& location, ResumeToken& token,
                             Closure after_yield) {
  thread_checker_->AssertCalledOnConstructionThread(ORBIN_HERE);
  if (interrupted_) {
    ORBIN_LOG(kError) << "Trying to yield while interrupted, execution "
                         "context creation/reuse location: "
                      << location_.ToString();
    ORBIN_LOG(kError) << "Yield location: " << location.ToString();
    return;
  }
  token.yielded = true;
  if (token.resume_requested) return;
  after_yield_ = std::move(after_yield);
  token.generation = generation_;
  SwitchToResumer(/*finishing=*/false);
}

// Before the matching Yield this only leaves a mark. After it, the run continues inside this call
// until it yields again or finishes. A token from an earlier run is refused: if it holds
// generation 3 and the run has finished, Reset has made the context's generation 4. The token is
// not read after the switch, in case the resumed run has destroyed it.
void ExecutionContext::Resume(ResumeToken& token) {
  thread_checker_->AssertCalledOnConstructionThread(ORBIN_HERE);
  token.resume_requested = true;
  if (!token.yielded) return;
  if (token.generation == generation_) {
    SwitchInto(nullptr);
    OnContextLeft();
    return;
  }
  ORBIN_LOG(kError)
      << "Trying to resume an invalid run function that has already "
         "completed. Perhaps a callback containing the resume call is being "
         "invoked multiple times.";
  ORBIN_LOG(kError) << "Execution context creation/reuse location: "
                    << location_.ToString();
  port::BreakpointTrap();
}

void ExecutionContext::SetCompletionCallback(Closure& callback) {
  completion_callback_ = std::move(callback);
  // A moved-from std::function has an unspecified value, so the caller's is emptied explicitly.
  callback = nullptr;
}

void ExecutionContext::OnContextLeft() {
  thread_checker_->AssertCalledOnConstructionThread(ORBIN_HERE);
  if (finished_) {
    // Taken out before Reset clears it, and called only after the context is back on the free
    // list, so that the callback can start a new run on this very context.
    Closure completion = std::move(completion_callback_);
    Reset();
    pool_->free_contexts_.push_back(this);
    if (completion) completion();
  } else if (after_yield_) {
    // Moved to a local first, because the callback may resume the run, which may yield again and
    // store a new callback.
    Closure after_yield = std::move(after_yield_);
    after_yield_ = nullptr;
    after_yield();
  }
}

void ExecutionContext::Reset() {
  finished_ = false;
  started_ = false;
  resumer_ = nullptr;
  own_ = nullptr;
  completion_callback_ = nullptr;
  after_yield_ = nullptr;
  ++generation_;
  interrupted_ = false;
  previous_ = nullptr;
  label.clear();
}

ExecutionContextPool::ExecutionContextPool() = default;

ExecutionContextPool::~ExecutionContextPool() { Shutdown(); }

// True means that the run was started, not that it has finished: it may be suspended when this
// returns. False means that the pool is shut down or no stack could be allocated, and `run` was
// not called.
bool ExecutionContextPool::RunInternal(const Location& location,
                                       RunFunction run) {
  thread_checker_.AssertCalledOnConstructionThread(location);
  if (shut_down_) return false;
  if (context_hook_) {
    // Wrapped rather than called here, so that the hook runs on the context's own stack just
    // before the function.
    run = [this, run = std::move(run)](ExecutionContext* context) {
      context_hook_(context);
      run(context);
    };
  }
  ExecutionContext* context = TakeContext(location);
  if (context == nullptr) return false;
  context->Start(absl::bind_front(std::move(run), context));
  return true;
}

ExecutionContext* ExecutionContextPool::TakeContext(const Location& location) {
  ExecutionContext* context;
  if (!free_contexts_.empty()) {
    // Taken from the front while finished contexts join at the back, so the one idle longest is
    // reused first.
    context = free_contexts_.front();
    free_contexts_.pop_front();
  } else {
    // A context never runs without its guard page: refuse rather than run
    // on a stack that could overflow unnoticed.
    port::GuardedStack stack;
    std::string error;
    if (!port::AllocateGuardedStack(ExecutionContext::StackSize(), &stack,
                                    &error)) {
      ORBIN_LOG(kError) << "Cannot create an execution context for "
                        << location.ToString() << ": " << error;
      return nullptr;
    }
    contexts_.push_back(
        std::unique_ptr<ExecutionContext>(new ExecutionContext(this, stack)));
    context = contexts_.back().get();
  }
  context->location_ = location;
  return context;
}

void ExecutionContextPool::Shutdown() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // Set before any run is interrupted, so that unwinding code cannot start new runs and grow
  // contexts_ during the loop below.
  shut_down_ = true;
  // These are plain pointers into contexts_, which owns the objects, so they go first.
  free_contexts_.clear();
  // In creation order; each destruction interrupts a suspended run.
  for (auto& context : contexts_) context.reset();
  contexts_.clear();
}

void ExecutionContextPool::DisableThreadChecks() {
  // Contexts point to this same checker, so their checks are switched off too.
  thread_checker_.set_disabled(true);
}

}  // namespace orbin
