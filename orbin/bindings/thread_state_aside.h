// Per-thread native state set aside while native code calls into Python.
//
// Python may run several stacks on one thread: a greenlet switches whole C
// stacks inside a call into Python, and the calls that are open on each
// stack then end in any order. State that native code keeps per thread and
// that spans such a call (pybind11's stack of argument loaders, which must
// unwind in reverse order; which bound method Python is inside; the
// logger's "delivering" guard) would otherwise be read, or unwound, by
// another stack. So every call out of native code into Python sets that
// state aside, runs with it cleared, and puts it back when the call ends,
// however it ends; each stack then sees its own.
//
// pybind11's loader stack is always set aside; further per-thread values
// are registered once, as an exchange function (store the given value,
// return the one stored), by the code that owns them.
//
// Example:
//   {
//     ScopedThreadStateAside aside;  // REQUIRES: the interpreter lock is held
//     PyObject_Call(callable, args, nullptr);
//   }

#ifndef ORBIN_BINDINGS_THREAD_STATE_ASIDE_H_
#define ORBIN_BINDINGS_THREAD_STATE_ASIDE_H_

#include <array>

namespace orbin {
namespace bindings {

// Stores `value` as this thread's value and returns the one it replaces.
using ThreadStateExchange = void* (*)(void* value);

// Adds `exchange` to what every ScopedThreadStateAside sets aside. Called
// once per value, before the first call into Python that must set it aside.
// REQUIRES: the interpreter lock is held.
void SetAsideAroundPythonCalls(ThreadStateExchange exchange);

// The Python frame that the innermost call out of native code into Python
// on this stack was made from (null when native code called Python with no
// Python frame below, or made no such call): the frames above it are those
// Python ran since. An opaque _PyInterpreterFrame pointer, only compared.
const void* FrameNativeCodeCalledPythonFrom();

class ScopedThreadStateAside {
 public:
  ScopedThreadStateAside();
  ~ScopedThreadStateAside();
  ScopedThreadStateAside(const ScopedThreadStateAside&) = delete;
  ScopedThreadStateAside& operator=(const ScopedThreadStateAside&) = delete;

  // How many values beside pybind11's may be registered.
  static constexpr int kMaxRegistered = 4;

 private:
  void* loader_stack_;
  const void* called_from_;
  // Those registered when the call began, and their values.
  int registered_count_;
  std::array<void*, kMaxRegistered> registered_;
};

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_THREAD_STATE_ASIDE_H_
