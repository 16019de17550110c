// Process-wide keys for one pointer per thread.
//
// A key's destructor runs when a thread that holds a non-null value for it
// ends, with that value; the thread's value is already null by then, and a
// destructor that stores a new value makes the system run it again (a bounded
// number of times). The main thread's values are not destroyed at exit: use
// RunAtProcessExit for that.
#ifndef ORBIN_PORT_THREAD_KEY_H_
#define ORBIN_PORT_THREAD_KEY_H_

#include <cstdint>

namespace orbin {
namespace port {

// What CreateThreadKey answers when the system has no key left.
constexpr uint32_t kNoThreadKey = 0xFFFFFFFFu;

uint32_t CreateThreadKey(void (*destructor)(void* value));
void DeleteThreadKey(uint32_t key);

// The calling thread's value for `key`; null until it sets one.
void* GetThreadKeyValue(uint32_t key);
// False when the system refused (for example, out of memory).
bool SetThreadKeyValue(uint32_t key, const void* value);

// Runs `handler` when the process exits normally (exit() or the end of main).
bool RunAtProcessExit(void (*handler)());

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_THREAD_KEY_H_
