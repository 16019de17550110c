// Thread identity as the operating system knows it.

#ifndef ORBIN_PORT_THREAD_H_
#define ORBIN_PORT_THREAD_H_

#include <cstdint>

namespace orbin {
namespace port {

// The kernel's id of the calling thread.
uint64_t CurrentOsThreadId();

// Gives the calling thread a name that debuggers and `ps` show. The kernel
// keeps at most 15 bytes; longer names are cut. Never fails visibly.
void SetCurrentOsThreadName(const char* name);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_THREAD_H_
