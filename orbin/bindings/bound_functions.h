// Putting a gate in front of the functions that pybind11 binds: each bound
// function's method table entry is pointed at the gate, which calls
// pybind11's dispatcher in turn, so signatures, doc strings and overloads
// stay as pybind11 made them. orbin's entry gate (entry_gate.h) and the
// windows modules' gate (stack_state.h) are both put in place this way.

#ifndef ORBIN_BINDINGS_BOUND_FUNCTIONS_H_
#define ORBIN_BINDINGS_BOUND_FUNCTIONS_H_

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// A gate: called as pybind11's dispatcher is, with the function record's
// capsule as `record`.
using BoundFunctionGate = PyObject* (*)(PyObject* record, PyObject* args, PyObject* kwargs);

// pybind11's dispatcher, which a gate calls to run the bound function.
PyObject* CallBoundFunction(PyObject* record, PyObject* args, PyObject* kwargs);

// Whether `function` is a function pybind11 bound, not yet gated or gated
// by `gate`.
bool IsBoundFunction(PyObject* function, BoundFunctionGate gate);

// Points `function` at `gate` when it is a function pybind11 bound and not
// yet gated, or what a method, static method or property wraps; leaves
// anything else alone.
// REQUIRES: the interpreter lock is held.
void GateBoundFunction(pybind11::handle function, BoundFunctionGate gate);

// Gates every function of `module` and of each bound class that is an
// attribute of it: methods, static methods and property accessors.
// REQUIRES: the interpreter lock is held.
void GateBoundFunctions(const pybind11::module_& module, BoundFunctionGate gate);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_BOUND_FUNCTIONS_H_
