/*
 * Checks what threads, scopes, copies, moves and the builder leave behind in a context. Tests that
 * touch the current context run their body on a fresh thread, which starts without one and
 * destroys its own at exit, so they do not see each other's state. Shared objects add a line to a
 * log when they are deleted, which lets the tests compare the moment and order in which the last
 * references go.
 */
#include "base/context.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;

// join() returns after the thread's exit destructors have run, so the caller can then read what
// they logged, and the body can capture the caller's locals by reference.
template <typename Body>
void OnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// A shared object that says when it goes.
class Noted : public ContextSharedObject {
 public:
  Noted(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Noted() override { log_->push_back(name_ + " deleted"); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// The reference behind `state` passes to the returned context; a caller that goes on using the
// pointer relies on that context, or a copy, staying alive.
Context TaggedContext(uintptr_t tag, ContextSharedState* state = nullptr) {
  TraceContext trace;
  trace.set_tag(reinterpret_cast<void*>(tag));
  return Context(trace, state, absl::InfiniteFuture());
}

uintptr_t CurrentTagValue() { return reinterpret_cast<uintptr_t>(CurrentTag()); }

TEST(CurrentContextTest, MadeOnFirstUseAndDestroyedAtThreadExit) {
  std::vector<std::string> log;
  OnNewThread([&] {
    EXPECT_EQ(CurrentTag(), nullptr);
    EXPECT_EQ(CurrentContextIfAny(), nullptr);  // asking for the tag made none

    Context* current = CurrentContext();
    EXPECT_EQ(CurrentContextIfAny(), current);
    ContextSharedState* state = ContextSharedState::Make(new Noted(&log, "state"));
    // The swap hands Make's single reference to the current context and brings back the null it
    // held before. Deleting the context at thread exit then takes the count to 0.
    SwapCurrentSharedState(&state);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(current->deadline(), absl::InfiniteFuture());
  });
  EXPECT_THAT(log, ElementsAre("state deleted"));
}

void Note(void* value) { static_cast<std::vector<std::string>*>(value)->push_back("node"); }

TEST(CurrentContextTest, ThreadExitListRunsEveryNodeOnce) {
  std::vector<std::string> log;
  OnNewThread([&] {
    // The nodes are thread-local because the exit list still links to them after the body has
    // returned; ordinary locals would be gone by then.
    static thread_local ThreadExitNode first = {nullptr, &Note, nullptr};
    static thread_local ThreadExitNode second = {nullptr, &Note, nullptr};
    first.value = &log;
    second.value = &log;
    RegisterThreadExitDestructor(&first);
    RegisterThreadExitDestructor(&second);
    // Puts the context's own node on the same list, in front of the other two, which must still
    // run once apiece.
    CurrentContext();
  });
  EXPECT_THAT(log, ElementsAre("node", "node"));
}

TEST(ScopedDeadlineTest, OnlyAnEarlierDeadlineTightensAndIsRestoredExactly) {
  OnNewThread([] {
    const absl::Time soon = absl::Now() + absl::Seconds(10);
    {
      ScopedDeadline outer(soon);
      EXPECT_EQ(CurrentContext()->deadline(), soon);
      {
        ScopedDeadline later(soon + absl::Seconds(1));  // inactive
        EXPECT_EQ(CurrentContext()->deadline(), soon);
        // InfinitePast is earlier than `soon`, so this one is active and saves `soon`. At the
        // closing brace `past` goes first and puts `soon` back, then `later` does nothing.
        ScopedDeadline past(absl::InfinitePast());
        EXPECT_EQ(CurrentContext()->deadline(), absl::InfinitePast());
      }
      EXPECT_EQ(CurrentContext()->deadline(), soon);
    }
    // The restored value is the one that was swapped out, not a recomputed one, so an exact
    // comparison holds.
    EXPECT_EQ(CurrentContext()->deadline(), absl::InfiniteFuture());
  });
}

TEST(ScopedContextTest, NestedScopesRestoreInReverseOrder) {
  std::vector<std::string> log;
  OnNewThread([&] {
    SetCurrentTag(reinterpret_cast<void*>(1));
    {
      // The temporary is moved into the scope, which leaves the sole reference to "outer" with the
      // installed context.
      ScopedContext outer(TaggedContext(2, ContextSharedState::Make(new Noted(&log, "outer"))));
      EXPECT_EQ(CurrentTagValue(), 2u);
      {
        Context inner = TaggedContext(3);
        // Passing an lvalue copies it, so `inner` itself is left as it was.
        ScopedContext scope(inner);
        EXPECT_EQ(CurrentTagValue(), 3u);
      }
      EXPECT_EQ(CurrentTagValue(), 2u);
      // While the inner scope ran, the outer context sat in that scope's saved_, so its object
      // stayed alive.
      EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(CurrentTagValue(), 1u);
    // The object goes with the scope, well before the thread ends.
    EXPECT_THAT(log, ElementsAre("outer deleted"));
  });
}

TEST(ScopedAttachmentTest, SwapsTheAttachmentForTheScope) {
  OnNewThread([] {
    int a = 0;
    int b = 0;
    *CurrentAttachmentSlot() = &a;
    {
      ScopedAttachment scope(&b);
      EXPECT_EQ(*CurrentAttachmentSlot(), &b);
    }
    EXPECT_EQ(*CurrentAttachmentSlot(), &a);
    // The tag is a separate field from the attachment, so it is still null after the writes above.
    EXPECT_EQ(ExchangeCurrentTag(&a), nullptr);
    EXPECT_EQ(CurrentTag(), &a);
  });
}

TEST(ContextTest, CopiesCountAndMovesExchange) {
  std::vector<std::string> log;
  ContextSharedState* state = ContextSharedState::Make(new Noted(&log, "a"));
  {
    Context a = TaggedContext(1, state);
    Context copy(a);
    // Self-assignment has to leave the count alone: `a` holds the reference from Make and `copy`
    // the second one, which gives 2.
    copy = copy;
    EXPECT_EQ(state->count(), 2);
    Context b = TaggedContext(2, ContextSharedState::Make(new Noted(&log, "b")));
    b = std::move(copy);  // `copy` now holds b's former state
    EXPECT_EQ(b.shared_state(), state);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.trace_context().tag()), 1u);
    EXPECT_TRUE(log.empty());
    // The temporary receives b's former state in the swap and drops it at the end of this
    // statement, so the log can be checked on the next one.
    copy = Context(false);  // releases b's former state
    EXPECT_THAT(log, ElementsAre("b deleted"));
    Context moved(std::move(b));
    // The move constructor swaps with a still empty context, which leaves the source with null.
    // The two references are now those of `a` and `moved`.
    EXPECT_EQ(b.shared_state(), nullptr);
    EXPECT_EQ(state->count(), 2);
  }
  EXPECT_THAT(log, ElementsAre("b deleted", "a deleted"));
}

TEST(ContextTest, CopyOfTheCurrentContext) {
  OnNewThread([] {
    SetCurrentTag(reinterpret_cast<void*>(7));
    const Context copy(true);
    EXPECT_EQ(copy.trace_context().tag(), reinterpret_cast<void*>(7));
    EXPECT_EQ(Context(false).trace_context().tag(), nullptr);
    EXPECT_EQ(DefaultContext().shared_state(), nullptr);
  });
}

// Disposes of itself in Create, as the builder hands it over there.
class OneShotFactory : public ContextSharedStateFactory {
 public:
  explicit OneShotFactory(std::vector<std::string>* log) : log_(log) {}
  ContextSharedObject* Create(void* argument) override {
    // The object is made before `delete this`, because log_ is a member and cannot be read
    // afterwards.
    auto* made = new Noted(log_, *static_cast<std::string*>(argument));
    delete this;
    return made;
  }

 private:
  std::vector<std::string>* log_;
};

TEST(ContextBuilderTest, BuildsFromBaseWithReplacements) {
  std::vector<std::string> log;
  const Context base = TaggedContext(1, ContextSharedState::Make(new Noted(&log, "base")));
  const Context source = TaggedContext(2);
  const absl::Time deadline = absl::FromUnixSeconds(100);

  ContextBuilder keep(&base);
  keep.SetDeadline(deadline);
  std::unique_ptr<Context> kept(keep.Build(nullptr));
  EXPECT_EQ(kept->shared_state(), base.shared_state());
  // One reference belongs to `base`, the other was taken by Build for `kept`.
  EXPECT_EQ(base.shared_state()->count(), 2);
  EXPECT_EQ(kept->deadline(), deadline);
  EXPECT_EQ(kept->trace_context().tag(), base.trace_context().tag());

  ContextBuilder empty(&base);
  empty.SetSharedStateFactory(nullptr);
  std::unique_ptr<Context> without(empty.Build(nullptr));
  // A null factory still replaces the base's state: there is a holder, but nothing in it.
  EXPECT_NE(without->shared_state(), nullptr);
  EXPECT_EQ(without->shared_object(), nullptr);
  EXPECT_EQ(without->deadline(), absl::InfiniteFuture());

  ContextBuilder made(&base);
  made.SetSharedStateFactory(new OneShotFactory(&log));  // replaced below: deleted
  made.SetSharedStateFactory(new OneShotFactory(&log));
  made.SetTraceSource(&source);
  std::string name = "made";
  std::unique_ptr<Context> built(made.Build(&name));
  EXPECT_EQ(built->trace_context().tag(), source.trace_context().tag());
  built.reset();
  // The factories log nothing themselves and `base` still holds its own object, so the one line
  // comes from the object that Create made.
  EXPECT_THAT(log, ElementsAre("made deleted"));

  ContextBuilder unused(&base);
  unused.SetSharedStateFactory(new OneShotFactory(&log));  // deleted with the builder
}

}  // namespace
}  // namespace base
