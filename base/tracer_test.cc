/*
 * Exercises contexts and tracers together, using a test tracer that records its hooks and its
 * deletion in variables owned by the test. Most cases attach a tracer to a context, change the
 * mask or the references, and then look at both sides. The lifetime cases follow the reference
 * count down to the last release, including one where a hook revives the tracer.
 */
#include "base/tracer.h"

#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts what the last release tells it; finishes in Finish unless told to
// keep itself alive once by taking a new reference.
class TestTracer : public Tracer {
 public:
  // Tests that read the calls after deletion pass their own string, because own_calls_ dies with
  // the tracer.
  explicit TestTracer(bool* deleted, std::string* calls = nullptr)
      : deleted_(deleted), calls_(calls != nullptr ? calls : &own_calls_) {}
  TestTracer(const TraceContext& context, bool* deleted)
      : Tracer(context), deleted_(deleted), calls_(&own_calls_) {}
  // The flag is written through a pointer, so it must outlive the tracer.
  ~TestTracer() override { *deleted_ = true; }

  void Annotate(int32_t level, absl::string_view key, const char* text,
                int32_t length) override {
    // Builds the text from pointer and length, so it does not rely on a terminator.
    annotation = std::to_string(level) + " " + std::string(key) + "=" +
                 std::string(text, static_cast<size_t>(length));
  }
  void RecordSend(int64_t) override {}
  void RecordReceive(int64_t) override {}
  void RecordError(int32_t) override {}
  std::string TraceName() const override { return ""; }
  void SetLabel(absl::string_view, absl::string_view) override {}
  std::string Label(absl::string_view) const override { return ""; }
  int64_t MemoryUsage() const override { return 0; }
  void Suspend() override {}
  void Resume() override {}
  void AddChild(Tracer*) override {}
  void RemoveChild(Tracer*) override {}
  void SetStatus(int32_t) override {}
  void OnLastRelease() override { *calls_ += "release "; }
  void Finish() override {
    *calls_ += "finish ";
    // Taking a reference here raises the count from 1 to 2, so Unref stops without deleting.
    // Clearing the pointer makes the next last release mark the tracer finished.
    if (resurrect_into != nullptr) {
      resurrect_into->SetTracer(this);
      resurrect_into = nullptr;
    } else {
      MarkFinished();
    }
  }
  using Tracer::set_payload;

  std::string annotation;
  TraceContext* resurrect_into = nullptr;

 private:
  bool* deleted_;
  std::string own_calls_;
  std::string* calls_;
};

TEST(TraceContextTest, PrintsTheEffectiveMaskThroughAttachAndDetach) {
  bool deleted = false;
  auto* tracer = new TestTracer(&deleted);
  TraceContext context;
  context.set_rpc_id(0x1234);
  context.set_parent_rpc_id(0xabc);
  context.set_global_id(0xffffffffffffffff);
  context.SetMaskBits(0x800, 0x800);
  EXPECT_EQ(context.ToString(),
            "[rpc_id: 0x0000000000001234, parent_rpc_id: 0x0000000000000abc, "
            "global_id: 0xffffffffffffffff, mask: 0x00000800]");

  context.AttachTracer(tracer);
  EXPECT_EQ(tracer->rpc_id(), 0x1234u);
  EXPECT_EQ(tracer->mask(), 0x800u);
  // Changes the tracer alone; the context prints the new mask because it reads it through the
  // tracer.
  tracer->set_mask(0x801);
  EXPECT_THAT(context.ToString(), testing::EndsWith("mask: 0x00000801]"));

  context.set_rpc_id(7);  // detaches, keeping the tracer's last mask
  EXPECT_EQ(context.tracer(), nullptr);
  EXPECT_THAT(context.ToString(), testing::EndsWith("mask: 0x00000801]"));
  // The context held the sole reference, so changing the id also deleted the tracer.
  EXPECT_TRUE(deleted);

  char small[10];
  // The return value is the full length although ten bytes hold nine characters and the
  // terminator.
  EXPECT_EQ(context.PrintTo(small, sizeof(small)), static_cast<int>(context.ToString().size()));
  EXPECT_STREQ(small, "[rpc_id: ");
}

TEST(TraceContextTest, MaskBitsReachTheTracerToo) {
  bool deleted = false;
  TraceContext context;
  context.AttachTracer(new TestTracer(&deleted));
  context.SetMaskBits(0x1, 0x1);
  EXPECT_EQ(context.tracer()->mask(), 0x1u);
  context.DropTracer();
  // The tracer is gone by now, so this reads the context's own mask.
  EXPECT_EQ(context.effective_mask(), 0x1u);
}

TEST(TraceContextTest, SamplingDecisionSetsTheOwnMask) {
  struct Case {
    uint32_t before;
    int decision;
    uint32_t after;
  };
  const Case cases[] = {
      {0x801, 0, 0x000}, {0x8f1, -3, 0x0f0}, {0x000, 2, 0x801},
      {0x001, 1, 0x800}, {0x0f1, 5, 0x8f0},
  };
  for (const Case& c : cases) {
    TraceContext context;
    // With all bits selected, the old mask is replaced outright.
    context.SetMaskBits(c.before, ~0u);
    context.SetSamplingDecision(c.decision);
    EXPECT_EQ(context.effective_mask(), c.after) << c.decision;
  }
}

TEST(TraceContextTest, WeightAndPayloadOnlyWhenSampledAndTraced) {
  bool deleted = false;
  auto* tracer = new TestTracer(&deleted);
  int payload = 0;
  tracer->set_payload(&payload);
  // Bit 33 is stripped on storing, leaving 5.
  tracer->set_weight(5 | (uint64_t{1} << 33));
  EXPECT_EQ(tracer->weight(), 5u);

  TraceContext context;
  context.AttachTracer(tracer);
  // The tracer has a weight and a payload, but the sampled bit is still off, so both stay hidden.
  EXPECT_EQ(context.weight(), absl::nullopt);
  EXPECT_EQ(context.payload(), absl::nullopt);
  // Sets the bit on the tracer too, which is where weight() and payload() look for it.
  context.SetMaskBits(kTraceSampled, kTraceSampled);
  EXPECT_EQ(context.weight(), 5u);
  EXPECT_EQ(context.payload(), &payload);
  tracer->set_unit_weight();
  // A weight of 1 is reported as none.
  EXPECT_EQ(context.weight(), absl::nullopt);

  // A tracer made from a sampled context inherits the weight.
  tracer->set_weight(9);
  bool child_deleted = false;
  // Lives on the stack with a count of 0, which the check in the destructor accepts. No context
  // may hold it, or the last release would try to delete it.
  TestTracer child(context, &child_deleted);
  EXPECT_EQ(child.weight(), 9u);
  EXPECT_EQ(child.mask(), kTraceSampled);
  TraceContext untraced;
  untraced.SetMaskBits(kTraceSampled, kTraceSampled);
  // Sampled but without a tracer to inherit from, so the weight falls back to 1.
  EXPECT_EQ(TestTracer(untraced, &child_deleted).weight(), 1u);
}

TEST(TracerTest, LastReferenceReleasesThenDeletes) {
  bool deleted = false;
  std::string calls;
  auto* tracer = new TestTracer(&deleted, &calls);
  {
    TraceContext a;
    a.SetTracer(tracer);
    TraceContext b(a);
    TraceContext c;
    c = b;
    c = c;
    // One reference each for a, b and c; assigning c to itself adds none.
    EXPECT_EQ(tracer->ref_count(), 3);
    a.swap(c);
    TraceContext moved;
    b.AssignTo(&moved);
    // The swap left the count at 3, and the copy into moved makes it 4.
    EXPECT_EQ(tracer->ref_count(), 4);
    a.Clear();
    EXPECT_EQ(tracer->ref_count(), 3);
    EXPECT_EQ(calls, "");
  }
  // The remaining three contexts let go at the end of the scope, and the hooks ran once, in this
  // order.
  EXPECT_EQ(calls, "release finish ");
  EXPECT_TRUE(deleted);
}

TEST(TracerTest, ReferenceTakenDuringLastReleaseKeepsTheTracer) {
  bool deleted = false;
  std::string calls;
  auto* tracer = new TestTracer(&deleted, &calls);
  // Declared outside the inner scope so that it still holds the tracer after context is gone.
  TraceContext keeper;
  {
    TraceContext context;
    context.SetTracer(tracer);
    tracer->resurrect_into = &keeper;
  }
  EXPECT_FALSE(deleted);
  EXPECT_EQ(calls, "release finish ");
  EXPECT_EQ(keeper.tracer(), tracer);
  // The second last release runs both hooks again, and this time Finish marks the tracer finished,
  // so it is deleted.
  keeper.DropTracer();
  EXPECT_EQ(calls, "release finish release finish ");
  EXPECT_TRUE(deleted);
}

TEST(TracerTest, NoopTracerSurvivesEveryRelease) {
  TraceContext context;
  context.AttachTracer(NoopTracer::Get());
  context.DropTracer();
  // Attaching made the count 2 and dropping brought it back to the permanent 1. The instance is
  // shared by the process, so a context still holding it elsewhere would break this.
  EXPECT_EQ(NoopTracer::Get()->ref_count(), 1);
  EXPECT_EQ(NoopTracer::Get()->TraceName(), "");
}

TEST(TracerTest, LazyAnnotationAndEndMark) {
  bool deleted = false;
  TestTracer tracer(&deleted);
  const int argument = 42;
  LazyAnnotate(&tracer, 3, "k",
               [](const void* arg, std::string* text, absl::string_view key) {
                 *text = std::string(key) + std::to_string(*static_cast<const int*>(arg));
               },
               &argument);
  // The producer received the key k and the argument 42 and made k42; Annotate put the level and
  // key in front.
  EXPECT_EQ(tracer.annotation, "3 k=k42");

  tracer.set_start_cycles(100);
  // The end lies one second's worth of cycles after the start at 100. The result is 0 because no
  // end was stored before.
  EXPECT_EQ(tracer.MarkEnd(100 + static_cast<int64_t>(CyclesPerSecond())), 0);
  // Returns the stored end and ignores the 5, so the elapsed time below is still one second.
  EXPECT_NE(tracer.MarkEnd(5), 0);
  // The tolerance covers the cycle rate being cut to a whole number.
  EXPECT_NEAR(tracer.ElapsedSeconds(), 1.0, 1e-6);
}

TEST(TracerDeathTest, DeletingAReferencedTracerIsFatal) {
  // The statement runs in a child process. Ref leaves the count at 1, so the destructor's check
  // fails and its message quotes the condition.
  EXPECT_DEATH(
      {
        bool deleted = false;
        auto* tracer = new TestTracer(&deleted);
        tracer->Ref();
        delete tracer;
      },
      "Check 0 == ref_count_.load\\(std::memory_order_relaxed\\) failed: Deleting a Tracer with "
      "a non-zero refcount");
}

}  // namespace
}  // namespace base
