// Monotonic time from the operating system.
#ifndef ORBIN_PORT_CLOCK_H_
#define ORBIN_PORT_CLOCK_H_

#include <cstdint>

namespace orbin {
namespace port {

// Nanoseconds on the system's monotonic clock since an unspecified origin
// (CLOCK_MONOTONIC on Linux). Never goes backwards; takes no lock.
int64_t MonotonicNanos();

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_CLOCK_H_
