/*
 * Reads the monotonic clock as one 64-bit nanosecond count.
 */
#include "port/clock.h"

#include <time.h>

namespace orbin {
namespace port {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace port
}  // namespace orbin
