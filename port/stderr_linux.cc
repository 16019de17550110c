/*
 * Sends bytes straight to the descriptor in a loop that advances by what each write call accepted.
 */
#include "port/stderr.h"

#include <unistd.h>

#include <cerrno>

namespace orbin {
namespace port {

void WriteToStderrRaw(const char* data, size_t size) {
  const int saved_errno = errno;
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // After 4 of 10 bytes, the next call starts at offset 4 with 6 left.
    data += written;
    size -= static_cast<size_t>(written);
  }
  errno = saved_errno;
}

void WriteToDebugger(const char*) {}

}  // namespace port
}  // namespace orbin
