/*
 * Checks the thread id and name helpers against what the kernel itself reports, naming a
 * short-lived thread so the test runner's own keeps its name.
 */
#include "port/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"

namespace orbin {
namespace port {
namespace {

std::string OsThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(PortThreadTest, LongNamesAreCutToWhatTheKernelKeeps) {
  std::thread([] {
    SetCurrentOsThreadName("a-name-longer-than-fifteen-bytes");
    EXPECT_EQ(OsThreadName(), "a-name-longer-t");
    SetCurrentOsThreadName("short");
    EXPECT_EQ(OsThreadName(), "short");
    SetCurrentOsThreadName(nullptr);
    EXPECT_EQ(OsThreadName(), "short");
  }).join();
}

TEST(PortThreadTest, ThreadIdIsTheKernelsAlsoAfterFork) {
  // Must come before the fork: it fills this thread's cached id, which the child then inherits.
  EXPECT_EQ(CurrentOsThreadId(), static_cast<uint64_t>(syscall(SYS_gettid)));
  const pid_t child = fork();
  if (child == 0) {
    // A forked child's only thread has the process id as its thread id, so a leftover parent id
    // gives exit status 1.
    _exit(CurrentOsThreadId() == static_cast<uint64_t>(getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace port
}  // namespace orbin
