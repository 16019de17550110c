// Per-thread identity for log lines, traces and thread checks: the OS thread
// id, a thread name, and the execution context running on the thread.

#ifndef ORBIN_THREADING_THREAD_IDENTITY_H_
#define ORBIN_THREADING_THREAD_IDENTITY_H_

#include <cstdint>
#include <string>

namespace orbin {

// Base of execution contexts: what the logger shows of the running one.
class TrackableExecutionContext {
 public:
  virtual ~TrackableExecutionContext() = default;

  std::string label;
};

// A thread that registers itself supplies its name through this interface.
class ThreadDescriptor {
 public:
  virtual ~ThreadDescriptor() = default;
  virtual const std::string& name() const = 0;
};

// The calling thread's OS thread id.
uint64_t CurrentThreadId();

// A number for the calling thread that no other thread of the process gets,
// taken from a process-wide count at its first use: what tells threads
// apart in thread checks. Unlike the OS id and the thread library's handle,
// it is never handed to a later thread; a child process keeps, on the thread
// that forked, the number that thread had.
uint64_t CurrentThreadNumber();

// The registered thread descriptor's name, or "NonOrbinThread".
std::string CurrentThreadName();

// The execution context running on this thread, or null. Execution contexts
// set themselves while they run and restore the previous value when they leave.
TrackableExecutionContext* CurrentExecutionContext();
void SetCurrentExecutionContext(TrackableExecutionContext* context);

// The running context's label, or empty text when none runs.
std::string CurrentContextLabel();
// Relabels the running context; false (and no effect) when none runs.
bool SetCurrentContextLabel(const std::string& label);

// The registered descriptor (not owned), or null.
ThreadDescriptor* CurrentThreadDescriptor();
// Registers `descriptor` for this thread and names the OS thread `name`.
void SetCurrentThread(ThreadDescriptor* descriptor, const char* name);

// Names the calling OS thread for debuggers; has no other effect.
void SetOsThreadName(const char* name);

}  // namespace orbin

#endif  // ORBIN_THREADING_THREAD_IDENTITY_H_
