// Writing to standard error without the C library's buffering.
#ifndef ORBIN_PORT_STDERR_H_
#define ORBIN_PORT_STDERR_H_

#include <cstddef>

namespace orbin {
namespace port {

// Writes all `size` bytes to file descriptor 2 with the system's write call,
// retrying after interruptions and short writes; gives up silently on any
// other error. `errno` is the same after the call as before it. Takes no lock
// and allocates nothing, so it may run on a failure path.
void WriteToStderrRaw(const char* data, size_t size);

// Text for the debugger attached to the process. Linux has no such channel:
// nothing is written.
void WriteToDebugger(const char* text);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_STDERR_H_
