/*
 * Implements the counted tracer and the context that carries its ids and mask. A context takes a
 * reference when it is copied or given a tracer, and gives it back in DropTracer, which first
 * saves the tracer's mask. The last release runs the tracer's hooks and then deletes it or lets it
 * live on. While a tracer is attached its mask is the one in force; the context's own mask takes
 * over after that.
 */
#include "base/tracer.h"

#include <utility>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"

namespace base {

Tracer::Tracer() {
  // The numeric fields have no initializers, so this gives them their first values. During
  // construction the call reaches Tracer::Reset even if a subclass overrides it.
  Reset();
}

Tracer::Tracer(const TraceContext& context) : Tracer() {
  rpc_id_ = context.rpc_id();
  parent_rpc_id_ = context.parent_rpc_id();
  global_id_ = context.global_id();
  const uint32_t mask = context.effective_mask();
  mask_.store(mask, std::memory_order_relaxed);
  if (mask & kTraceSampled) {
    // An unsampled context leaves the weight at the 0 set by Reset.
    weight_ = context.tracer() != nullptr ? context.tracer()->weight() : 1;
  }
}

Tracer::~Tracer() {
  RAW_CHECK(0 == ref_count_.load(std::memory_order_relaxed),
            "Deleting a Tracer with a non-zero refcount");
}

bool Tracer::IsSampled() const { return (mask() & kTraceSampled) != 0; }

void Tracer::Reset() {
  rpc_id_ = 0;
  parent_rpc_id_ = 0;
  global_id_ = 0;
  weight_ = 0;
  mask_.store(0, std::memory_order_relaxed);
  word32_ = 0;
  payload_ = nullptr;
  word64_ = 0;
  start_cycles_ = 0;
  end_cycles_ = 0;
  finished_ = 0;
  // Do this only while no context holds the tracer: a later Unref would find 0 instead of 1 and
  // miss the last release.
  ref_count_.store(0, std::memory_order_relaxed);
  trailing_word_ = 0;
}

void Tracer::Unref() {
  // Acquire-release ordering lets the thread that deletes see what other holders wrote before
  // letting go.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (;;) {
    if (finished_ != 0) {
      delete this;
      return;
    }
    // A temporary reference keeps the tracer alive while it is told; a
    // reference taken meanwhile means it lives on.
    ref_count_.store(1, std::memory_order_relaxed);
    OnLastRelease();
    Finish();
    // If a hook took a reference, the count here is 2 and the tracer lives on. Otherwise the loop
    // repeats, deleting a finished tracer or running the hooks again on an unfinished one.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  }
}

void Tracer::set_ids(uint64_t rpc_id, uint64_t parent_rpc_id, uint64_t global_id) {
  rpc_id_ = rpc_id;
  parent_rpc_id_ = parent_rpc_id;
  global_id_ = global_id;
}

void Tracer::SetMaskBits(uint32_t value, uint32_t bits) {
  uint32_t old_mask = mask_.load(std::memory_order_relaxed);
  // A failed exchange reloads old_mask, so the new value is computed again from the current mask.
  // With mask 0x800, value 1 and bits 1 give 0x801.
  while (!mask_.compare_exchange_weak(old_mask, value | (old_mask & ~bits),
                                      std::memory_order_relaxed)) {
  }
}

int64_t Tracer::MarkEnd(int64_t cycles) {
  const int64_t previous = end_cycles_;
  // Zero means not ended, so the first nonzero end stays and later calls just return it.
  if (previous == 0) end_cycles_ = cycles;
  return previous;
}

double Tracer::ElapsedSeconds() const {
  const int64_t end =
      end_cycles_ != 0 ? end_cycles_ : absl::base_internal::CycleClock::Now();
  return static_cast<double>(end - start_cycles_) * SecondsPerCycle();
}

void LazyAnnotate(Tracer* tracer, int32_t level, absl::string_view key,
                  AnnotationProducer producer, const void* argument) {
  std::string text;
  producer(argument, &text, key);
  // The text dies when this function returns, so Annotate must copy whatever it keeps.
  tracer->Annotate(level, key, text.data(), static_cast<int32_t>(text.size()));
}

double CyclesPerSecond() { return absl::base_internal::CycleClock::Frequency(); }

double SecondsPerCycle() { return 1.0 / CyclesPerSecond(); }

void WallTimeAndCycles(double* wall_seconds, int64_t* cycles) {
  *wall_seconds = absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch());
  *cycles = absl::base_internal::CycleClock::Now();
}

// ---------------------------------------------------------------------------

TraceContext::TraceContext(const TraceContext& other)
    : rpc_id_(other.rpc_id_),
      parent_rpc_id_(other.parent_rpc_id_),
      global_id_(other.global_id_),
      tag_(other.tag_),
      mask_(other.mask_),
      tracer_(other.tracer_),
      attachment_(other.attachment_) {
  if (tracer_ != nullptr) tracer_->Ref();
}

TraceContext& TraceContext::operator=(const TraceContext& other) {
  other.AssignTo(this);
  return *this;
}

void TraceContext::AssignTo(TraceContext* other) const {
  if (other->tracer_ != tracer_) {
    // The new reference is taken before the old one is dropped, because that release can run hooks
    // and delete a tracer. DropTracer also overwrites other's mask, so the mask is copied
    // afterwards.
    if (tracer_ != nullptr) tracer_->Ref();
    other->DropTracer();
    other->tracer_ = tracer_;
  }
  other->rpc_id_ = rpc_id_;
  other->parent_rpc_id_ = parent_rpc_id_;
  other->global_id_ = global_id_;
  other->tag_ = tag_;
  other->mask_ = mask_;
  other->attachment_ = attachment_;
}

void TraceContext::SetTracer(Tracer* tracer) {
  if (tracer == tracer_) return;
  if (tracer != nullptr) tracer->Ref();
  DropTracer();
  tracer_ = tracer;
}

void TraceContext::AttachTracer(Tracer* tracer) {
  tracer->set_ids(rpc_id_, parent_rpc_id_, global_id_);
  // Must come before SetTracer: the mask in force, perhaps that of the previous tracer, passes to
  // the new one. Afterwards effective_mask() would read the new tracer itself.
  tracer->set_mask(effective_mask());
  SetTracer(tracer);
}

void TraceContext::DropTracer() {
  if (tracer_ == nullptr) return;
  Tracer* const tracer = tracer_;
  mask_ = tracer->mask();
  // Detach before Unref, which may run hooks that reach this context or delete the tracer; the
  // mask was read above for the same reason.
  tracer_ = nullptr;
  tracer->Unref();
}

void TraceContext::set_rpc_id(uint64_t id) {
  // The attached tracer carries the old ids, so it is let go even if the id does not change.
  DropTracer();
  rpc_id_ = id;
}

void TraceContext::set_parent_rpc_id(uint64_t id) {
  DropTracer();
  parent_rpc_id_ = id;
}

void TraceContext::set_global_id(uint64_t id) {
  DropTracer();
  global_id_ = id;
}

uint32_t TraceContext::effective_mask() const {
  return tracer_ != nullptr ? tracer_->mask() : mask_;
}

void TraceContext::SetMaskBits(uint32_t value, uint32_t bits) {
  mask_ = value | (mask_ & ~bits);
  if (tracer_ != nullptr) tracer_->SetMaskBits(value, bits);
}

// Changes the context's own mask, not that of an attached tracer. From 0x0f1, decision 2 gives
// 0x8f1, 5 gives 0x8f0 and 0 gives 0x0f0.
void TraceContext::SetSamplingDecision(int decision) {
  constexpr uint32_t kBoth = kTraceSampled | kTraceSamplingDecided;
  if (decision <= 0) {
    mask_ &= ~kBoth;
  } else if (decision == 2) {
    mask_ |= kBoth;
  } else {
    mask_ = (mask_ | kTraceSamplingDecided) & ~kTraceSampled;
  }
}

absl::optional<uint64_t> TraceContext::weight() const {
  if ((effective_mask() & kTraceSampled) == 0 || tracer_ == nullptr) return absl::nullopt;
  // Weights 0 and 1 both count as unweighted.
  if (tracer_->weight() <= 1) return absl::nullopt;
  return tracer_->weight();
}

absl::optional<void*> TraceContext::payload() const {
  if ((effective_mask() & kTraceSampled) == 0 || tracer_ == nullptr) return absl::nullopt;
  return tracer_->payload();
}

void TraceContext::Clear() {
  // Has to precede the zeroing, since it stores the tracer's mask in mask_.
  DropTracer();
  rpc_id_ = 0;
  parent_rpc_id_ = 0;
  global_id_ = 0;
  tag_ = nullptr;
  mask_ = 0;
  attachment_ = nullptr;
}

void TraceContext::swap(TraceContext& other) {
  std::swap(rpc_id_, other.rpc_id_);
  std::swap(parent_rpc_id_, other.parent_rpc_id_);
  std::swap(global_id_, other.global_id_);
  std::swap(tag_, other.tag_);
  std::swap(mask_, other.mask_);
  // The references change owner along with the pointers, so no count moves.
  std::swap(tracer_, other.tracer_);
  std::swap(attachment_, other.attachment_);
}

int TraceContext::PrintTo(char* buffer, size_t size) const {
  return absl::SNPrintF(buffer, size,
                        "[rpc_id: 0x%016x, parent_rpc_id: 0x%016x, global_id: 0x%016x, "
                        "mask: 0x%08x]",
                        rpc_id_, parent_rpc_id_, global_id_, effective_mask());
}

std::string TraceContext::ToString() const {
  // The fields have fixed widths, so the text is 112 characters and fits with its terminator.
  char buffer[128];
  PrintTo(buffer, sizeof(buffer));
  return buffer;
}

}  // namespace base

NoopTracer* NoopTracer::Get() {
  static absl::once_flag once;
  static NoopTracer* instance = nullptr;
  absl::call_once(once, [] {
    instance = new NoopTracer;
    // Finish does nothing here and never marks the tracer finished, so a last release would loop
    // forever. This extra reference keeps the count from reaching zero.
    instance->Ref();
  });
  return instance;
}
