/*
 * Puts the thread-key functions directly on pthread keys and atexit, passing each key around as a
 * 32-bit number.
 */
#include "port/thread_key.h"

#include <pthread.h>

#include <cstdlib>

namespace orbin {
namespace port {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "keys travel as 32-bit values");

uint32_t CreateThreadKey(void (*destructor)(void* value)) {
  pthread_key_t key;
  // The key is not set on failure, so the marker is returned without reading it.
  if (pthread_key_create(&key, destructor) != 0) return kNoThreadKey;
  return static_cast<uint32_t>(key);
}

// Deleting a key runs no destructors; values that threads still hold are left for the caller to
// free.
void DeleteThreadKey(uint32_t key) { pthread_key_delete(static_cast<pthread_key_t>(key)); }

void* GetThreadKeyValue(uint32_t key) {
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool SetThreadKeyValue(uint32_t key, const void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

// Handlers run in the reverse order of their registration.
bool RunAtProcessExit(void (*handler)()) { return std::atexit(handler) == 0; }

}  // namespace port
}  // namespace orbin
