#include "port/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace orbin {
namespace port {

uint64_t CurrentOsThreadId() {
  return static_cast<uint64_t>(syscall(SYS_gettid));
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
