/*
 * Keeps each thread's identity in thread-local pointers to its running context and its registered
 * descriptor, both null until that thread sets them. Getters and setters act on the calling thread
 * alone, so the pointers need no lock. The objects behind them are not owned here and must outlive
 * their registration.
 */
#include "orbin/threading/thread_identity.h"

#include <atomic>

#include "port/thread.h"

namespace orbin {
namespace {

thread_local TrackableExecutionContext* current_context = nullptr;
thread_local ThreadDescriptor* current_descriptor = nullptr;

}  // namespace

uint64_t CurrentThreadId() { return port::CurrentOsThreadId(); }

uint64_t CurrentThreadNumber() {
  static std::atomic<uint64_t> last_number{0};
  // Initialised once per thread, on its first call: the first thread to ask gets 1, the next 2.
  thread_local const uint64_t number = last_number.fetch_add(1) + 1;
  return number;
}

std::string CurrentThreadName() {
  if (current_descriptor == nullptr) return "NonOrbinThread";
  return current_descriptor->name();
}

TrackableExecutionContext* CurrentExecutionContext() { return current_context; }

void SetCurrentExecutionContext(TrackableExecutionContext* context) {
  current_context = context;
}

std::string CurrentContextLabel() {
  return current_context == nullptr ? std::string() : current_context->label;
}

bool SetCurrentContextLabel(const std::string& label) {
  if (current_context == nullptr) return false;
  current_context->label = label;
  return true;
}

ThreadDescriptor* CurrentThreadDescriptor() { return current_descriptor; }

void SetCurrentThread(ThreadDescriptor* descriptor, const char* name) {
  current_descriptor = descriptor;
  SetOsThreadName(name);
}

void SetOsThreadName(const char* name) { port::SetCurrentOsThreadName(name); }

}  // namespace orbin
