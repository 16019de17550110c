// Monotonic time from the operating system.
#ifndef PORT_CLOCK_H_
#define PORT_CLOCK_H_

#include <cstdint>

namespace port {

// Nanoseconds on the system's monotonic clock since an unspecified origin
// (CLOCK_MONOTONIC on Linux). Never goes backwards; takes no lock.
int64_t MonotonicNanos();

}  // namespace port

#endif  // PORT_CLOCK_H_
