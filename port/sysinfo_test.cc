#include "port/sysinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "port/thread.h"

namespace orbin {
namespace port {
namespace {

// Starts `path` as `sleep 30` and returns once it runs that program.
pid_t StartSleeper(const std::string& path) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  // The child's end closes when its exec succeeds (or it exits).
  char byte;
  while (read(ready[0], &byte, 1) > 0) {
  }
  close(ready[0]);
  return child;
}

// The name is the program file's, not the main thread's (which the kernel
// cuts to 15 bytes and any thread may change).
TEST(FindProcessTest, NamesTheProgramFileBeyondFifteenBytes) {
  char dir[] = "/tmp/find_process_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = "a_program_named_in_thirty_byte";
  ASSERT_EQ(name.size(), 30u);
  const std::string path = std::string(dir) + "/" + name;
  std::filesystem::copy_file("/bin/sleep", path);
  const pid_t child = StartSleeper(path);
  ASSERT_GT(child, 0);
  ProcessInfo info;
  const bool found = FindProcess(child, &info);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(info.process_id, child);
  EXPECT_EQ(info.parent_process_id, getpid());
  EXPECT_EQ(info.executable_name, name);
}

TEST(FindProcessTest, NamesTheProgramFileWhateverTheMainThreadIsCalled) {
  EXPECT_EXIT(
      {
        // The forked child's only thread is its main thread.
        SetCurrentOsThreadName("worker");
        ProcessInfo info;
        std::_Exit(FindProcess(getpid(), &info) && info.executable_name == "orbin_tests" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace port
}  // namespace orbin
