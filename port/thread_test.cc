#include "port/thread.h"

#include <pthread.h>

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

}  // namespace
}  // namespace port
}  // namespace orbin
