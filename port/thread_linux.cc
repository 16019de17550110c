#include "port/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace orbin {
namespace port {

namespace {

// The id is asked of the kernel once per thread: every log line and trace
// reads it. A forked child's only thread forgets the parent's id.
thread_local uint64_t cached_thread_id = 0;

void ForgetThreadIdInChild() { cached_thread_id = 0; }

const bool fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;

}  // namespace

uint64_t CurrentOsThreadId() {
  if (cached_thread_id == 0) {
    static_cast<void>(fork_handler_installed);
    cached_thread_id = static_cast<uint64_t>(syscall(SYS_gettid));
  }
  return cached_thread_id;
}

void SetCurrentOsThreadName(const char* name) {
  if (name == nullptr) return;
  constexpr size_t kMaxNameBytes = 15;
  char truncated[kMaxNameBytes + 1] = {};
  std::strncpy(truncated, name, kMaxNameBytes);
  // Naming is advisory: a failure changes nothing the program can observe.
  pthread_setname_np(pthread_self(), truncated);
}

}  // namespace port
}  // namespace orbin
