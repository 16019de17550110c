/*
 * Builds contexts as value objects over a counted shared holder, and gives a thread one current
 * context on first use. Copies take a reference on the holder, while moves and the setters that
 * install a whole context or trace context swap fields, so ownership changes hands without
 * touching the count. The current context hangs off a thread-local node on a per-thread exit list,
 * whose slot destructor deletes it. The scoped classes rest on the same swaps: they park the
 * previous value in a member and swap it back on destruction, so scopes have to end in reverse
 * order on the thread that opened them.
 */
#include "base/context.h"

#include <new>
#include <utility>

#include "absl/base/call_once.h"
#include "base/per_thread.h"

namespace base {

ContextSharedState* ContextSharedState::Make(ContextSharedObject* object) {
  return new ContextSharedState(object);
}

// fetch_sub returns the count before the drop, so 1 marks the last holder. The acquire-release
// order makes the other holders' writes to the object visible before it is deleted; Ref can be
// relaxed because its caller already has a reference.
void ContextSharedState::Unref() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete object_;
  delete this;
}

// ---------------------------------------------------------------------------

Context::Context(bool copy_current) {
  // The members' default initialisers have already made this an empty context, so the assignment
  // has a valid target with nothing to release.
  if (copy_current) *this = *CurrentContext();
}

Context::Context(const TraceContext& trace_context, ContextSharedState* shared_state,
                 absl::Time deadline)
    : trace_context_(trace_context), shared_state_(shared_state), deadline_(deadline) {}

Context::Context(const Context& other)
    : trace_context_(other.trace_context_),
      shared_state_(other.shared_state_),
      deadline_(other.deadline_) {
  if (shared_state_ != nullptr) shared_state_->Ref();
}

Context& Context::operator=(const Context& other) {
  if (this == &other) return *this;
  other.trace_context_.AssignTo(&trace_context_);
  // With both contexts on one holder counted 2, the count goes to 3 and back to 2.
  if (other.shared_state_ != nullptr) other.shared_state_->Ref();
  if (shared_state_ != nullptr) shared_state_->Unref();
  shared_state_ = other.shared_state_;
  deadline_ = other.deadline_;
  return *this;
}

// Moves exchange everything, so the source releases what the target held.
Context::Context(Context&& other) noexcept { swap(other); }

Context& Context::operator=(Context&& other) noexcept {
  swap(other);
  return *this;
}

Context::~Context() {
  if (shared_state_ != nullptr) shared_state_->Unref();
  // The trace context drops its tracer itself.
}

// No count changes here: a holder's reference travels with its pointer.
void Context::swap(Context& other) {
  trace_context_.swap(other.trace_context_);
  std::swap(shared_state_, other.shared_state_);
  std::swap(deadline_, other.deadline_);
}

void Context::SwapSharedState(ContextSharedState** slot) { std::swap(shared_state_, *slot); }

void Context::SwapDeadline(absl::Time* slot) { std::swap(deadline_, *slot); }

void Context::SwapAttachment(void** slot) {
  std::swap(*trace_context_.mutable_attachment(), *slot);
}

// ---------------------------------------------------------------------------

void ContextBuilder::SetSharedStateFactory(ContextSharedStateFactory* factory) {
  // The flag is separate from the pointer because null is a valid choice: it asks for a new holder
  // around null, not for the base's holder.
  replace_shared_state_ = true;
  delete factory_;
  factory_ = factory;
}

void ContextBuilder::SetDeadline(absl::Time deadline) {
  deadline_ = deadline;
  own_deadline_set_ = true;
}

Context* ContextBuilder::Build(void* argument) {
  // Raw storage is enough, as BuildInto constructs in place. The caller owns the result and frees
  // it with a plain `delete`.
  void* const storage = ::operator new(sizeof(Context));
  BuildInto(storage, argument);
  return static_cast<Context*>(storage);
}

void ContextBuilder::BuildInto(void* storage, void* argument) {
  ContextSharedState* shared_state;
  if (replace_shared_state_) {
    // The member is cleared before Create runs, since Create disposes of the factory and
    // ~ContextBuilder would otherwise delete it again. A second Build finds the flag still set but
    // no factory, so its context gets a holder around null.
    ContextSharedStateFactory* const factory = factory_;
    factory_ = nullptr;
    shared_state =
        ContextSharedState::Make(factory != nullptr ? factory->Create(argument) : nullptr);
  } else {
    // The Context constructor adopts a reference without counting it, so the base's holder is
    // counted here first; a holder fresh from Make already carries its 1.
    shared_state = base_->shared_state();
    if (shared_state != nullptr) shared_state->Ref();
  }
  // The base and the trace source are read at build time, so both must still be alive then.
  const Context* const trace_source = trace_source_ != nullptr ? trace_source_ : base_;
  const absl::Time deadline = own_deadline_set_ ? deadline_ : base_->deadline();
  new (storage) Context(trace_source->trace_context(), shared_state, deadline);
}

// ---------------------------------------------------------------------------
// Per-thread state.

namespace {

int32_t exit_list_key = 0;
absl::once_flag exit_list_key_once;

// The slot destructor of the list: runs every node's destructor once.
void RunThreadExitList(void* head) {
  for (auto* node = static_cast<ThreadExitNode*>(head); node != nullptr;) {
    // `next` and `value` are read before the destructor runs, because it may call
    // CurrentContext(). With the value already cleared, that call would make a new context and
    // push this same node again, overwriting its `next`.
    ThreadExitNode* const next = node->next;
    void* const value = node->value;
    node->value = nullptr;
    node->destructor(value);
    node = next;
  }
}

void DeleteContext(void* context) { delete static_cast<Context*>(context); }

// Both the storage for the thread's current context and its entry in the exit list. It is
// constant-initialised, so a new thread simply reads a null value.
thread_local ThreadExitNode current_context_node = {nullptr, &DeleteContext, nullptr};

}  // namespace

void RegisterThreadExitDestructor(ThreadExitNode* node) {
  absl::call_once(exit_list_key_once,
                  [] { PerThread::InitKey(&exit_list_key, &RunThreadExitList); });
  void** const table = PerThread::FastPathTable();
  if (table[0] == nullptr) PerThread::SetUpFastPath();
  void*& head = PerThread::Slot(table, exit_list_key);
  // Pushing at the head makes the list run newest first. The list belongs to one thread, so no
  // lock is needed. A node already on it must not be pushed again: as the head, it would become
  // its own `next`.
  node->next = static_cast<ThreadExitNode*>(head);
  head = node;
}

Context* CurrentContextIfAny() { return static_cast<Context*>(current_context_node.value); }

Context* CurrentContext() {
  Context* context = CurrentContextIfAny();
  if (context != nullptr) return context;
  context = new Context(false);
  current_context_node.value = context;
  RegisterThreadExitDestructor(&current_context_node);
  return context;
}

const Context& DefaultContext() {
  // Allocated and never deleted, so the reference stays valid even during static destruction.
  static const Context* const default_context = new Context(false);
  return *default_context;
}

void SwapWithCurrentContext(Context* context) { CurrentContext()->swap(*context); }

void SetCurrentContext(Context* context) { *CurrentContext() = std::move(*context); }

void SwapCurrentTraceContext(TraceContext* trace_context) {
  CurrentContext()->mutable_trace_context()->swap(*trace_context);
}

void SetCurrentTraceContext(TraceContext* trace_context) {
  // A move: the tracer references change hands, none is counted.
  CurrentContext()->mutable_trace_context()->swap(*trace_context);
}

void GetCurrentTraceContext(TraceContext* out) {
  CurrentContext()->trace_context().AssignTo(out);
}

void SwapCurrentSharedState(ContextSharedState** slot) {
  CurrentContext()->SwapSharedState(slot);
}

void* CurrentTag() {
  // A thread without a context has no tag either, so null is the answer and nothing is allocated.
  const Context* const context = CurrentContextIfAny();
  return context == nullptr ? nullptr : context->trace_context().tag();
}

void SetCurrentTag(void* tag) { CurrentContext()->mutable_trace_context()->set_tag(tag); }

void* ExchangeCurrentTag(void* tag) {
  TraceContext* const trace_context = CurrentContext()->mutable_trace_context();
  void* const previous = trace_context->tag();
  trace_context->set_tag(tag);
  return previous;
}

void SwapCurrentAttachment(void** slot) { CurrentContext()->SwapAttachment(slot); }

void** CurrentAttachmentSlot() {
  return CurrentContext()->mutable_trace_context()->mutable_attachment();
}

// ---------------------------------------------------------------------------

ScopedContext::ScopedContext(const Context& context) : saved_(context) {
  // saved_ comes in holding the new context and leaves the swap holding the thread's previous one.
  SwapWithCurrentContext(&saved_);
}

ScopedContext::ScopedContext(Context&& context) : saved_(std::move(context)) {
  SwapWithCurrentContext(&saved_);
}

// The move is a swap, so saved_ ends up with the scope's context, and destroying the member drops
// that context's reference.
ScopedContext::~ScopedContext() { SetCurrentContext(&saved_); }

ScopedDeadline::ScopedDeadline(absl::Time deadline) : saved_(deadline), active_(false) {
  Context* const current = CurrentContext();
  // If the current deadline is 10 s away, one 11 s away leaves active_ false and the destructor
  // does nothing; one 2 s away is swapped in, and saved_ keeps the 10 s value for the way back.
  if (deadline < current->deadline()) {
    current->SwapDeadline(&saved_);
    active_ = true;
  }
}

ScopedDeadline::~ScopedDeadline() {
  if (active_) CurrentContext()->SwapDeadline(&saved_);
}

ScopedAttachment::ScopedAttachment(void* value) : saved_(value) {
  SwapCurrentAttachment(&saved_);
}

ScopedAttachment::~ScopedAttachment() { SwapCurrentAttachment(&saved_); }

}  // namespace base
