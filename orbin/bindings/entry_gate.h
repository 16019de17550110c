// The one gate through which Python calls every function the module binds.
//
// Any bound function may run native code that reaches the host again (a
// callback, a delegate, the logging provider), constructors and property
// accessors included, so the gate is put in front of all of them rather than
// chosen per binder. Passing it:
//   - the call is a host entry (host_entry.h): a KeyboardInterrupt or
//     SystemExit that host code raises to native code inside it reaches the
//     caller when the call ends;
//   - an argument whose native part was never constructed is refused with
//     TypeError before pybind11 converts it (unconstructed_guard.h); a
//     constructor's own object is the one exception.
//   - the function and its object are the stack's innermost bound call while
//     the call runs (stack_state.h), so that a trampoline tells an override
//     calling its base method from native code that calls the override
//     again (trampoline.h).
// The gate wraps pybind11's dispatcher: each bound function's method table
// entry is pointed at it, so signatures, doc strings and overloads stay as
// pybind11 made them.
//
// The module entry gates the module tree after the binders have run, so a
// new binder needs nothing of its own; a function made at run time (a
// native callback handed to Python) is gated where it is made.

#ifndef ORBIN_BINDINGS_ENTRY_GATE_H_
#define ORBIN_BINDINGS_ENTRY_GATE_H_

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// Gates every function of `module` and of each bound class that is an
// attribute of it: methods, static methods and property accessors.
// REQUIRES: the interpreter lock is held.
void GateBoundFunctions(const pybind11::module_& module);

// Whether `function` is a function of this module's binders (gated or
// not): a bound native method, as opposed to the host's callables, builtins
// included.
bool IsBoundFunction(PyObject* function);

// `function`, gated.
// REQUIRES: the interpreter lock is held.
pybind11::cpp_function GatedFunction(pybind11::cpp_function function);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_ENTRY_GATE_H_
