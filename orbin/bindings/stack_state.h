// What the boundary keeps for one stack while that stack is inside a bound
// call or a call out of native code into Python.
//
// Python may run several stacks on one thread: greenlet switches whole C
// stacks inside a call into Python, and throws GreenletExit into a parked
// greenlet wherever Python code runs, a garbage collection in native code
// included (loading a bound call's arguments, building an argument tuple,
// dropping a result). So every value here is one stack's own, on every path
// where a switch can happen, not only around calls into Python:
//   - the running stack's values are this thread's StackState (RunningStack);
//   - on each greenlet switch, greenlet's switch hook (greenlet.settrace,
//     chained with any tracer the host sets before or after) parks the
//     values of the stack it leaves, keyed by that greenlet, and brings back
//     those of the stack it enters. The hook is installed on a thread by its
//     first bound call or call into Python once greenlet is imported, and
//     again by the next one once the host leaves it out of greenlet's chain.
//     Every extension module that links this code keeps values of its own,
//     but a thread has one hook for all of them: the first loaded module's,
//     which switches each module's values.
// Switching, rather than looking each value up by greenlet, keeps the cost
// on switches: a bound call or a call into Python reads one thread-local
// value, whatever the number of parked greenlets, and a thread without
// greenlets pays nothing.
//
// The logger's "delivering" flag lives in a thread-local slot of its own; it
// is switched with the rest, through an exchange function its binder
// registers.
//
// pybind11's stack of argument loaders is one slot a thread for every
// pybind11 extension of the same internals, and pybind11 aborts when a
// call ends whose loader is not on top. The modules' own loaders lie in it
// only while their native code runs: each call into Python from it (and
// each attribute read, truth test or release through interpreter_lock.h)
// takes the innermost bound call's loader off the slot and puts it back on
// top of whatever the slot holds when Python returns, before native code
// goes on; no switch can happen in between. So while Python code runs the
// slot holds exactly what it would hold without the modules, whatever
// switches the hook sees or misses, and no switch moves anything in it.
// What lies beneath the bound call's loader is a value of the stack's, kept
// and switched with the rest.
//
// Around each call into Python, the values that belong to the bound call
// native code is in are set aside (ScopedCallIntoPython): Python code, and
// native code it reaches, start from none of them.

#ifndef ORBIN_BINDINGS_STACK_STATE_H_
#define ORBIN_BINDINGS_STACK_STATE_H_

#include <Python.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// A bound function that Python called on this stack and that has not
// returned yet, with the object it was called on (null for a function that
// is no method). Plain pointers, borrowed for the call.
struct BoundCall {
  const char* name = nullptr;
  PyObject* self = nullptr;
};

// An override that a trampoline is calling on this stack and has not
// returned from, with the context it was called in. The object is compared
// only (the caller holds it for the call); the context is held, as the
// override may drop the last other reference to it, and a new context at
// its address must not take its mark.
struct RunningOverride {
  const PyObject* context;
  const PyObject* object;
  const char* operation;
};

// A KeyboardInterrupt, SystemExit or other stop (PythonError::IsInterrupt)
// waiting for the end of the stack's outermost host entry (host_entry.h).
struct KeptInterrupt {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
};

// Plain pointers throughout: a thread may end with values still kept, and
// its lock-free destruction must not touch Python.
struct StackState {
  // The innermost bound call Python made through the entry gate.
  const BoundCall* innermost_bound_call = nullptr;
  // How many host entries the stack is inside, and the interrupt kept for the
  // end of the outermost.
  int host_entries = 0;
  KeptInterrupt kept_interrupt;
  // The Python frame that the innermost call out of native code into
  // Python was made from (an opaque _PyInterpreterFrame, only compared):
  // the frames above it are those Python ran since.
  const void* frame_python_was_called_from = nullptr;
  // Oldest first; the stack's calls end in order.
  std::vector<RunningOverride> running_overrides;
  // The provider whose operation Python itself is calling, through the
  // bound base method (instrumentation.cc).
  const void* provider_called_by_python = nullptr;

  // While native code of the modules runs on the stack inside a bound call
  // (ScopedBoundCall), not Python code it calls: what pybind11's loader slot
  // holds beneath the innermost bound call's own loader.
  bool in_native_code = false;
  void* loaders_beneath = nullptr;

  // While the stack hands a line to a logging provider's override
  // (ScopedDelivery), the delivery: kUnsharedDelivery until a greenlet the
  // stack started first runs, then a number of the thread's, never reused,
  // that stays open until the override returns. 0 for none.
  uint64_t delivery = 0;
  // The open delivery whose work started this stack: a greenlet first run
  // while its starter handed a line over, or was itself such a greenlet.
  // 0 for none; may have closed since (StartedByADelivery).
  uint64_t started_by_delivery = 0;

  // Only while the stack is parked: the values registered with
  // SwitchWithTheStack.
  std::array<void*, 2> registered{};

  bool IsEmpty() const;
};

// The running stack's values. REQUIRES: the interpreter lock is held.
StackState& RunningStack();

// Stores `value` as this thread's value and returns the one it replaces.
using ThreadValueExchange = void* (*)(void* value);

// Makes a thread-local value that native code keeps outside the boundary
// part of each stack's state: switched with the stack, and cleared for each
// call into Python. Called once per value.
// REQUIRES: the interpreter lock is held.
void SwitchWithTheStack(ThreadValueExchange exchange);

// Installs the switch hook on this thread once greenlet is imported; costs a
// compare once it is. Called where a stack may begin to keep values: at a
// bound call and at a call into Python.
// REQUIRES: the interpreter lock is held.
void FollowGreenletSwitches();

// For its scope, a call of a function the modules bound, from the gate in
// front of it to the end of pybind11's dispatcher: the argument loader
// pybind11 pushes for it is the modules' own, which ScopedLoadersSetAside
// takes off the slot while Python code runs.
// REQUIRES: the interpreter lock is held, and switches are followed
// (FollowGreenletSwitches) first.
class ScopedBoundCall {
 public:
  ScopedBoundCall();
  ~ScopedBoundCall();
  ScopedBoundCall(const ScopedBoundCall&) = delete;
  ScopedBoundCall& operator=(const ScopedBoundCall&) = delete;

 private:
  void* const outer_beneath_;
  const bool outer_running_;
};

// For its scope, native code of the modules runs Python code: the loader
// of the innermost bound call (ScopedBoundCall) is off pybind11's slot, and
// goes back on top of whatever the slot holds when the scope ends. Nothing
// to do outside a bound call, or inside another such scope. Follows
// greenlet switches first, at both ends: a greenlet killed inside the
// modules' native code (by a collection there) runs and ends meanwhile.
// REQUIRES: the interpreter lock is held.
class ScopedLoadersSetAside {
 public:
  ScopedLoadersSetAside();
  ~ScopedLoadersSetAside();
  ScopedLoadersSetAside(const ScopedLoadersSetAside&) = delete;
  ScopedLoadersSetAside& operator=(const ScopedLoadersSetAside&) = delete;

 private:
  void MoveBoundCallsLoaderOnTop();

  void* outer_beneath_ = nullptr;
  bool outer_running_ = false;
  void* taken_ = nullptr;
  bool before_greenlet_ = false;
};

// Puts a gate in front of every function pybind11 bound in `module` (and
// its bound classes), or of `function`, that follows greenlet switches and
// makes the call a ScopedBoundCall before pybind11 loads its arguments: for
// a module whose bound calls pass no other gate.
// REQUIRES: the interpreter lock is held.
void FollowSwitchesOnEntry(const pybind11::module_& module);
void FollowSwitchesOnEntry(pybind11::handle function);

inline constexpr uint64_t kUnsharedDelivery = 1;

// For its scope, the running stack hands a line to a logging provider's
// override. A greenlet first run meanwhile whose starter is this stack, or
// a greenlet so started, is the delivery's own work until the scope ends:
// its lines handed to the provider again could start more work without end.
// A greenlet's starter is the greenlet it names as its spawner (gevent's
// do; their parent is the hub), else its parent at its first run or the
// greenlet whose switch first runs it. Work left running after the scope
// is no one's.
// REQUIRES: the interpreter lock is held.
class ScopedDelivery {
 public:
  ScopedDelivery();
  ~ScopedDelivery();
  ScopedDelivery(const ScopedDelivery&) = delete;
  ScopedDelivery& operator=(const ScopedDelivery&) = delete;

 private:
  const uint64_t outer_;
};

// Whether the running stack is the work of a delivery (ScopedDelivery) that
// is still open. REQUIRES: the interpreter lock is held.
bool StartedByADelivery();

// For its scope, a call out of native code into Python made from the
// current Python frame: sets aside the values of the bound call the stack
// is in, and puts them back when the call ends, however it ends; the
// bound call's argument loader is set aside meanwhile.
class ScopedCallIntoPython {
 public:
  ScopedCallIntoPython();
  ~ScopedCallIntoPython();
  ScopedCallIntoPython(const ScopedCallIntoPython&) = delete;
  ScopedCallIntoPython& operator=(const ScopedCallIntoPython&) = delete;

 private:
  // First: set aside before anything else runs, put back last.
  const ScopedLoadersSetAside loaders_;
  const BoundCall* bound_call_;
  const void* called_from_;
  int registered_count_;
  std::array<void*, 2> registered_;
};

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_STACK_STATE_H_
