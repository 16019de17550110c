/*
 * Tests thread identity on unregistered threads, on a registered one and with a running context.
 * Cases that need untouched or disposable thread-local state run on a short-lived thread, which
 * leaves the main thread's state alone.
 */
#include "orbin/threading/thread_identity.h"

#include <thread>

#include "gtest/gtest.h"

namespace orbin {
namespace {

class NamedThread : public ThreadDescriptor {
 public:
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "SyncWorker";
};

TEST(ThreadIdentityTest, UnregisteredThreadHasDefaultNameAndNoContext) {
  std::thread([] {
    EXPECT_EQ(CurrentThreadName(), "NonOrbinThread");
    EXPECT_EQ(CurrentContextLabel(), "");
    EXPECT_FALSE(SetCurrentContextLabel("x"));
    EXPECT_EQ(CurrentExecutionContext(), nullptr);
  }).join();
}

TEST(ThreadIdentityTest, ThreadIdsDifferBetweenThreads) {
  const uint64_t main_id = CurrentThreadId();
  uint64_t other_id = main_id;
  std::thread([&] { other_id = CurrentThreadId(); }).join();
  EXPECT_NE(main_id, other_id);
  EXPECT_NE(main_id, 0u);
}

TEST(ThreadIdentityTest, ContextLabelFollowsTheRunningContext) {
  TrackableExecutionContext context;
  SetCurrentExecutionContext(&context);
  EXPECT_TRUE(SetCurrentContextLabel("fetch"));
  EXPECT_EQ(CurrentContextLabel(), "fetch");
  EXPECT_EQ(context.label, "fetch");
  // Unset before the local context is destroyed, or the thread would keep a dangling pointer.
  SetCurrentExecutionContext(nullptr);
  EXPECT_EQ(CurrentContextLabel(), "");
}

TEST(ThreadIdentityTest, RegisteredThreadUsesItsDescriptorsName) {
  std::thread([] {
    NamedThread descriptor;
    // The two names differ on purpose: CurrentThreadName reports the descriptor's, whatever the OS
    // thread is called.
    SetCurrentThread(&descriptor, "a-name-longer-than-fifteen-bytes");
    EXPECT_EQ(CurrentThreadName(), "SyncWorker");
    EXPECT_EQ(CurrentThreadDescriptor(), &descriptor);
  }).join();
}

}  // namespace
}  // namespace orbin
