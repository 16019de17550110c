// Protection of every bound class against objects whose native part was
// never constructed.
//
// `X.__new__(X)`, and copy or pickle of an object without its own pickling
// support, make a Python object whose __init__ never ran. pybind11 would
// hand a method such an object's uninitialised memory as `self` (or as any
// argument of its class), and the first use crashes; an argument it takes
// by shared handle it refuses with a RuntimeError about holders. Guarded,
// every such use raises TypeError instead: a call of a bound function
// refuses such an argument before pybind11 sees it (the module's entry gate
// asks RefuseUnconstructedArguments), and a cast in native code refuses it
// too. Copying or pickling an object of a bound class that cannot restore
// its native part raises TypeError at once.
//
// The module entry guards every class of the module tree after the binders
// have run, so a new binder needs nothing of its own. A class that binds
// pybind11's `py::pickle` (or any `__setstate__`) stays copyable and
// picklable; so does a Python subclass that defines `__setstate__` or
// `__reduce__` (its `__setstate__` must call the base `__init__`).

#ifndef ORBIN_BINDINGS_UNCONSTRUCTED_GUARD_H_
#define ORBIN_BINDINGS_UNCONSTRUCTED_GUARD_H_

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// Guards every pybind11 class that is an attribute of `module`.
// REQUIRES: the interpreter lock is held.
void GuardBoundClasses(const pybind11::module_& module);

// Sets TypeError and returns true when one of the positional `args` from
// index `first` on, or a value of `kwargs` (may be null), is an object of a
// bound class whose native part was never constructed.
// REQUIRES: the interpreter lock is held.
bool RefuseUnconstructedArguments(PyObject* args, PyObject* kwargs, Py_ssize_t first);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_UNCONSTRUCTED_GUARD_H_
