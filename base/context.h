// The context that work carries from the code that starts it to the code
// that runs it: a trace context, a counted shared-state object and a
// deadline. Every thread has a current context, made empty on first use and
// destroyed when the thread ends; scoped objects change it for a stretch of
// code and put the previous one back.
//
// Example:
//   base::Context context(/*copy_current=*/true);   // hand to another thread
//   ...
//   {
//     base::ScopedContext scope(context);            // on the other thread
//     base::ScopedDeadline deadline(absl::Now() + absl::Seconds(2));
//     DoWork();                                      // sees both
//   }
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <atomic>
#include <cstdint>

#include "absl/time/time.h"
#include "base/tracer.h"

namespace base {

// An object that contexts share; deleted with its last holder.
class ContextSharedObject {
 public:
  virtual ~ContextSharedObject() = default;
};

// A counted holder around a shared object (or around null).
class ContextSharedState {
 public:
  // Count 1; the holder owns `object`.
  static ContextSharedState* Make(ContextSharedObject* object);

  ContextSharedState(const ContextSharedState&) = delete;
  ContextSharedState& operator=(const ContextSharedState&) = delete;

  ContextSharedObject* object() const { return object_; }
  void Ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  // At 0, deletes the object and then the holder.
  void Unref();
  int32_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  explicit ContextSharedState(ContextSharedObject* object) : object_(object), count_(1) {}
  ~ContextSharedState() = default;

  ContextSharedObject* const object_;
  std::atomic<int32_t> count_;
};

class Context {
 public:
  // A copy of the calling thread's current context when `copy_current`,
  // else an empty one (no tracer, no shared state, no deadline).
  explicit Context(bool copy_current);
  // Adopts `shared_state` (its reference becomes this context's).
  Context(const TraceContext& trace_context, ContextSharedState* shared_state,
          absl::Time deadline);
  Context(const Context& other);
  Context& operator=(const Context& other);
  // The source ends up with this context's former tracer and shared state.
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  ~Context();

  void swap(Context& other);

  const TraceContext& trace_context() const { return trace_context_; }
  TraceContext* mutable_trace_context() { return &trace_context_; }
  absl::Time deadline() const { return deadline_; }
  ContextSharedState* shared_state() const { return shared_state_; }
  // The holder's object; null without a holder.
  ContextSharedObject* shared_object() const {
    return shared_state_ == nullptr ? nullptr : shared_state_->object();
  }

  // Exchange one field with the caller's slot.
  void SwapSharedState(ContextSharedState** slot);
  void SwapDeadline(absl::Time* slot);
  void SwapAttachment(void** slot);

 private:
  TraceContext trace_context_;
  ContextSharedState* shared_state_ = nullptr;
  absl::Time deadline_ = absl::InfiniteFuture();
};

// Makes shared objects for ContextBuilder. Create is its last call: the
// builder hands the factory over with it, so Create disposes of the factory
// (or passes it on).
class ContextSharedStateFactory {
 public:
  virtual ~ContextSharedStateFactory() = default;
  virtual ContextSharedObject* Create(void* argument) = 0;
};

// Makes a new context from a base context, with another shared state, trace
// source or deadline.
class ContextBuilder {
 public:
  explicit ContextBuilder(const Context* base) : base_(base) {}
  ~ContextBuilder() { delete factory_; }

  ContextBuilder(const ContextBuilder&) = delete;
  ContextBuilder& operator=(const ContextBuilder&) = delete;

  // The new context gets a new holder around factory->Create(...) (or
  // around null when `factory` is null); a factory set before is deleted.
  void SetSharedStateFactory(ContextSharedStateFactory* factory);
  // The trace context comes from `source` instead of the base.
  void SetTraceSource(const Context* source) { trace_source_ = source; }
  void SetDeadline(absl::Time deadline);

  Context* Build(void* argument);
  // Builds into uninitialised storage for a Context.
  void BuildInto(void* storage, void* argument);

 private:
  const Context* const base_;
  ContextSharedStateFactory* factory_ = nullptr;
  bool replace_shared_state_ = false;
  bool own_deadline_set_ = false;
  const Context* trace_source_ = nullptr;
  absl::Time deadline_;
};

// The calling thread's current context; made empty on first use.
Context* CurrentContext();
// The same, or null when the thread has none yet; never makes one.
Context* CurrentContextIfAny();
// An empty context shared by the process.
const Context& DefaultContext();

void SwapWithCurrentContext(Context* context);
// Moves `context` into the current one; `context` receives the current
// one's former tracer and shared state.
void SetCurrentContext(Context* context);
void SwapCurrentTraceContext(TraceContext* trace_context);
// The current trace context takes `trace_context`'s by move.
void SetCurrentTraceContext(TraceContext* trace_context);
void GetCurrentTraceContext(TraceContext* out);
void SwapCurrentSharedState(ContextSharedState** slot);
// Null on a thread without a current context (never makes one).
void* CurrentTag();
void SetCurrentTag(void* tag);
void* ExchangeCurrentTag(void* tag);
void SwapCurrentAttachment(void** slot);
void** CurrentAttachmentSlot();

// Installs a context for the scope; the previous one comes back at its end.
class ScopedContext {
 public:
  explicit ScopedContext(const Context& context);
  explicit ScopedContext(Context&& context);
  ~ScopedContext();

  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Context saved_;
};

// Tightens the current deadline for the scope; a later deadline changes
// nothing. Restores into whatever context is current at the scope's end.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(absl::Time deadline);
  ~ScopedDeadline();

  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  absl::Time saved_;
  bool active_;
};

// Replaces the current attachment for the scope.
class ScopedAttachment {
 public:
  explicit ScopedAttachment(void* value);
  ~ScopedAttachment();

  ScopedAttachment(const ScopedAttachment&) = delete;
  ScopedAttachment& operator=(const ScopedAttachment&) = delete;

 private:
  void* saved_;
};

// A destructor to run when the calling thread ends. Nodes are the caller's
// (normally thread-local) and are pushed onto the thread's list; at thread
// exit each node's value is taken, the node's value cleared, and its
// destructor called with the value.
struct ThreadExitNode {
  ThreadExitNode* next;
  void (*destructor)(void* value);
  void* value;
};
void RegisterThreadExitDestructor(ThreadExitNode* node);

}  // namespace base

#endif  // BASE_CONTEXT_H_
