// Tracing vocabulary for remote calls.
//
// A Tracer records one traced operation. Trace contexts share it through
// counted references; when the last one goes, the tracer is told twice
// (OnLastRelease, then Finish) and deleted once it has marked itself
// finished. A TraceContext is the small value that travels with work: call
// ids, the trace mask and the counted tracer reference. It prints as
//   [rpc_id: 0x..., parent_rpc_id: 0x..., global_id: 0x..., mask: 0x...]
//
// Example:
//   base::TraceContext context;
//   context.set_rpc_id(42);
//   context.AttachTracer(tracer);   // the tracer takes the ids and the mask
//   LOG(INFO) << context.ToString();
#ifndef BASE_TRACER_H_
#define BASE_TRACER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace base {

class TraceContext;

// Trace mask bits.
constexpr uint32_t kTraceSampled = 0x1;
constexpr uint32_t kTraceSamplingDecided = 0x800;

// The recorder of one traced operation. Implementations decide what the
// hooks record; one of OnLastRelease and Finish must mark the tracer finished
// (or keep a reference), or the last release never ends.
class Tracer {
 public:
  Tracer();
  // Takes the ids and the effective mask of `context`; a sampled context
  // hands on its tracer's weight (1 when it has none).
  explicit Tracer(const TraceContext& context);
  // Deleting a tracer that trace contexts still reference is fatal.
  virtual ~Tracer();

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Receives the text of a lazy annotation (see LazyAnnotate).
  virtual void Annotate(int32_t level, absl::string_view key, const char* text,
                        int32_t length) = 0;
  // Bit 0 of the mask.
  virtual bool IsSampled() const;
  virtual void RecordSend(int64_t bytes) = 0;
  virtual void RecordReceive(int64_t bytes) = 0;
  virtual void RecordError(int32_t code) = 0;
  virtual std::string TraceName() const = 0;
  virtual void Flush() {}
  virtual void SetLabel(absl::string_view key, absl::string_view value) = 0;
  virtual std::string Label(absl::string_view key) const = 0;
  virtual void Sync() {}
  virtual int64_t ChildCount() const { return 0; }
  virtual int64_t MemoryUsage() const = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // Called second when the last reference goes.
  virtual void Finish() = 0;
  virtual void AddChild(Tracer* child) = 0;
  virtual void RemoveChild(Tracer* child) = 0;
  virtual void SetStatus(int32_t status) = 0;
  // Clears every field, the reference count included.
  virtual void Reset();
  // Called first when the last reference goes.
  virtual void OnLastRelease() = 0;

  // Counted references, held by trace contexts.
  void Ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  int32_t ref_count() const { return ref_count_.load(std::memory_order_relaxed); }

  uint64_t rpc_id() const { return rpc_id_; }
  uint64_t parent_rpc_id() const { return parent_rpc_id_; }
  uint64_t global_id() const { return global_id_; }
  void set_ids(uint64_t rpc_id, uint64_t parent_rpc_id, uint64_t global_id);

  uint32_t mask() const { return mask_.load(std::memory_order_relaxed); }
  void set_mask(uint32_t mask) { mask_.store(mask, std::memory_order_relaxed); }
  // mask = value | (mask & ~bits), atomically.
  void SetMaskBits(uint32_t value, uint32_t bits);

  uint64_t weight() const { return weight_; }
  // Stores `weight` with bit 33 cleared.
  void set_weight(uint64_t weight) { weight_ = weight & ~kWeightMarker; }
  void set_unit_weight() { weight_ = 1; }
  void set_weight_marker() { weight_ = kWeightMarker; }

  void* payload() const { return payload_; }

  int64_t start_cycles() const { return start_cycles_; }
  void set_start_cycles(int64_t cycles) { start_cycles_ = cycles; }
  int64_t end_cycles() const { return end_cycles_; }
  // Stores `cycles` as the end unless one is stored; answers the end before.
  int64_t MarkEnd(int64_t cycles);
  // Seconds from start to end (to now while not ended).
  double ElapsedSeconds() const;

  bool finished() const { return finished_ != 0; }

 protected:
  void set_payload(void* payload) { payload_ = payload; }
  // Lets the last release delete the tracer.
  void MarkFinished() { finished_ = 1; }

 private:
  static constexpr uint64_t kWeightMarker = uint64_t{1} << 33;

  uint64_t rpc_id_;
  uint64_t parent_rpc_id_;
  uint64_t global_id_;
  uint64_t weight_;
  std::atomic<uint32_t> mask_;
  uint32_t word32_;
  void* payload_;
  uint64_t word64_;
  int64_t start_cycles_;
  int64_t end_cycles_;
  uintptr_t finished_;
  std::atomic<int32_t> ref_count_;
  uint32_t trailing_word_;
};

// Makes an annotation's text only when it is asked for: calls
// producer(argument, &text, key) on an empty string, then hands the text to
// tracer->Annotate(level, key, ...).
using AnnotationProducer = void (*)(const void* argument, std::string* text,
                                    absl::string_view key);
void LazyAnnotate(Tracer* tracer, int32_t level, absl::string_view key,
                  AnnotationProducer producer, const void* argument);

// The cycle clock's rate, and a wall time (seconds since the epoch) read
// right before a cycle count.
double CyclesPerSecond();
double SecondsPerCycle();
void WallTimeAndCycles(double* wall_seconds, int64_t* cycles);

// The trace identifiers that travel with work. Not shared between threads:
// each thread works on its own copy.
class TraceContext {
 public:
  TraceContext() = default;
  TraceContext(const TraceContext& other);
  // Same as other.AssignTo(this).
  TraceContext& operator=(const TraceContext& other);
  ~TraceContext() { DropTracer(); }

  // Makes `other` equal to this context, counting tracer references.
  void AssignTo(TraceContext* other) const;

  // Holds `tracer` (counted) in place of the current one.
  void SetTracer(Tracer* tracer);
  // Writes this context's ids and effective mask into `tracer`, then holds it.
  void AttachTracer(Tracer* tracer);
  // Keeps the tracer's mask as the context's own and lets the tracer go.
  void DropTracer();
  Tracer* tracer() const { return tracer_; }

  uint64_t rpc_id() const { return rpc_id_; }
  uint64_t parent_rpc_id() const { return parent_rpc_id_; }
  uint64_t global_id() const { return global_id_; }
  // Changing an id always detaches the tracer.
  void set_rpc_id(uint64_t id);
  void set_parent_rpc_id(uint64_t id);
  void set_global_id(uint64_t id);

  void* tag() const { return tag_; }
  void set_tag(void* tag) { tag_ = tag; }
  void* attachment() const { return attachment_; }
  void set_attachment(void* attachment) { attachment_ = attachment; }
  void** mutable_attachment() { return &attachment_; }

  // The tracer's mask while one is attached, else the context's own.
  uint32_t effective_mask() const;
  // mask = value | (mask & ~bits), on the context and on its tracer.
  void SetMaskBits(uint32_t value, uint32_t bits);
  // <= 0: not sampled and undecided; 2: sampled; other: decided, not sampled.
  void SetSamplingDecision(int decision);

  // The tracer's weight, when sampled, traced and above 1.
  absl::optional<uint64_t> weight() const;
  // The tracer's payload, when sampled and traced.
  absl::optional<void*> payload() const;

  // Back to the empty context (no tracer, all zero).
  void Clear();
  void swap(TraceContext& other);

  // "[rpc_id: 0x%016x, parent_rpc_id: 0x%016x, global_id: 0x%016x, mask: 0x%08x]"
  std::string ToString() const;
  // The same into `buffer` (truncated to `size`); answers the full length.
  int PrintTo(char* buffer, size_t size) const;

 private:
  uint64_t rpc_id_ = 0;
  uint64_t parent_rpc_id_ = 0;
  uint64_t global_id_ = 0;
  void* tag_ = nullptr;
  uint32_t mask_ = 0;
  Tracer* tracer_ = nullptr;
  void* attachment_ = nullptr;
};

}  // namespace base

// A tracer that records nothing. One instance per process, never deleted.
class NoopTracer : public base::Tracer {
 public:
  // The instance, created on first use. It holds a permanent reference of
  // its own, so attaching and dropping it never reaches the last release.
  static NoopTracer* Get();

  void Annotate(int32_t, absl::string_view, const char*, int32_t) override {}
  void RecordSend(int64_t) override {}
  void RecordReceive(int64_t) override {}
  void RecordError(int32_t) override {}
  std::string TraceName() const override { return std::string(); }
  void SetLabel(absl::string_view, absl::string_view) override {}
  std::string Label(absl::string_view) const override { return std::string(); }
  int64_t MemoryUsage() const override { return 0; }
  void Suspend() override {}
  void Resume() override {}
  void Finish() override {}
  void AddChild(base::Tracer*) override {}
  void RemoveChild(base::Tracer*) override {}
  void SetStatus(int32_t) override {}
  void OnLastRelease() override {}

 private:
  NoopTracer() = default;
};

#endif  // BASE_TRACER_H_
