// Callback objects.
//
// A Closure is a heap object that runs once (unless it allows repeats) and
// carries a context. A BarrierClosure runs another closure after it has
// itself been invoked a given number of times, from any threads.
//
// Example:
//   Closure* barrier = MakeBarrierClosure(3, done);   // done runs after 3 calls
//   for (Shard& shard : shards) shard.Start(barrier);  // each invokes it once
//
// The message-access hook is one process-wide function that the serialization
// library may call around parsing (kind 0, after a successful parse) and
// serializing (kind 1, before it).
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <atomic>
#include <cstdint>

#include "base/context.h"

class Closure {
 public:
  Closure() : context_(false) {}
  virtual ~Closure() = default;

  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;

  virtual bool AllowsRepeat() const { return false; }
  // Ends the process for callbacks that must not run twice.
  virtual void VerifyRepeatable() {}
  // Runs the callback; a one-shot closure is gone afterwards.
  virtual void Invoke() = 0;
  // A notice an executor may give before it runs the closure.
  virtual void OnScheduled() {}

  const base::Context& context() const { return context_; }
  base::Context* mutable_context() { return &context_; }

 private:
  base::Context context_;
};

// Runs `done` on the invocation that brings its count to 0, after freeing
// itself: invoke it exactly as many times as it was made for.
class BarrierClosure : public Closure {
 public:
  BarrierClosure(int32_t count, Closure* done) : done_(done), count_(count) {}

  bool AllowsRepeat() const override { return false; }
  void VerifyRepeatable() override;
  void Invoke() override;

 private:
  Closure* const done_;
  std::atomic<int32_t> count_;
};

// A barrier for `count` invocations; when `count` <= 0, runs `done` now and
// answers null.
BarrierClosure* MakeBarrierClosure(int32_t count, Closure* done);

// Never returns: "A <kind_name> made with NewCallback() is not a repeatable
// callback!" as a fatal log message.
[[noreturn]] void ReportNotRepeatable(const char* kind_name);

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace base {

// kind: 0 after a message was parsed, 1 before it is serialized.
using MessageAccessHook = void (*)(const google::protobuf::MessageLite* message, int kind);

// Installs `hook` when the slot is empty; true exactly when it did.
bool SetMessageAccessHook(MessageAccessHook hook);
// Empties the slot when it holds `hook`; true exactly when it did.
bool ClearMessageAccessHook(MessageAccessHook hook);
// The installed hook or null; read without a lock.
MessageAccessHook GetMessageAccessHook();

}  // namespace base

#endif  // BASE_CALLBACK_H_
