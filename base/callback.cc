/*
 * Implements the counted barrier, the fatal reports for one-shot callbacks, and the process-wide
 * message hook slot. The barrier synchronizes through its atomic count alone, while hook changes
 * are serialized by a mutex.
 */
#include "base/callback.h"

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

void BarrierClosure::VerifyRepeatable() {
  LOG(FATAL) << "BarrierClosure is not a repeatable callback!";
}

void BarrierClosure::Invoke() {
  // fetch_sub returns the old value, so for a count of 3 the calls see 3, 2 and 1, and only the
  // last goes on. The acquire-release order lets `done` see what the earlier callers wrote.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Copied out first, because the member is gone after the delete.
  Closure* const done = done_;
  delete this;
  done->Invoke();
}

BarrierClosure* MakeBarrierClosure(int32_t count, Closure* done) {
  if (count <= 0) {
    done->Invoke();
    return nullptr;
  }
  return new BarrierClosure(count, done);
}

void ReportNotRepeatable(const char* kind_name) {
  LOG(FATAL) << "A " << kind_name << " made with NewCallback() is not a repeatable callback!";
  __builtin_unreachable();
}

namespace base {
namespace {

// Writers take the mutex; the serialization library reads the slot without.
// At process exit the slot is emptied and the mutex destroyed.
struct MessageAccessHookSlot {
  ~MessageAccessHookSlot() { hook.store(nullptr, std::memory_order_release); }
  absl::Mutex mu{absl::kConstInit};
  std::atomic<MessageAccessHook> hook{nullptr};
};

ABSL_CONST_INIT MessageAccessHookSlot hook_slot;

}  // namespace

bool SetMessageAccessHook(MessageAccessHook hook) {
  if (hook == nullptr) return false;
  absl::MutexLock lock(&hook_slot.mu);
  if (hook_slot.hook.load(std::memory_order_relaxed) != nullptr) return false;
  // Pairs with the acquire load in GetMessageAccessHook.
  hook_slot.hook.store(hook, std::memory_order_release);
  return true;
}

bool ClearMessageAccessHook(MessageAccessHook hook) {
  if (hook == nullptr) return false;
  absl::MutexLock lock(&hook_slot.mu);
  if (hook_slot.hook.load(std::memory_order_relaxed) != hook) return false;
  hook_slot.hook.store(nullptr, std::memory_order_release);
  return true;
}

MessageAccessHook GetMessageAccessHook() {
  // A caller may still run a pointer fetched before a clear, so a hook must stay callable.
  return hook_slot.hook.load(std::memory_order_acquire);
}

}  // namespace base
