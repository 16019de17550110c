// Extension modules that run in the main interpreter only.
//
// Native threads reach Python through the main interpreter's thread states,
// and pybind11 keeps one registry of bound types per process, so a module
// set up in another interpreter would wait for, or work on, the wrong one.
// Every import outside the main interpreter therefore fails with
// ImportError.
//
// CPython gives another interpreter's import of a single-phase module whose
// state size is -1 a copy of the first module's attributes without calling
// the module's entry, so a check in the entry would never see it. A module
// made with a state size of 0 has its entry called by every import that
// does not find it in sys.modules, in any interpreter; in the main one the
// entry then hands back the module made first. (Making it again would
// register its classes twice, and would reset a PyModuleDef that the
// interpreter already keeps.)
//
// Example (a module entry):
//   extern "C" PyObject* PyInit_thing() {
//     static PyModuleDef def;
//     return MainInterpreterModule("thing", &def, [] { return MakeThing(&def); });
//   }

#ifndef ORBIN_BINDINGS_MAIN_INTERPRETER_H_
#define ORBIN_BINDINGS_MAIN_INTERPRETER_H_

#include <Python.h>

namespace orbin {
namespace bindings {

// In the main interpreter: the module made earlier with `def`, as a new
// reference, or else the result of `make` (a new module made with `def`,
// or null with an error set). Elsewhere: ImportError naming `name`, and
// null.
// REQUIRES: called by the module's entry, with the interpreter lock held.
template <typename Make>
PyObject* MainInterpreterModule(const char* name, PyModuleDef* def, Make&& make) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in a subinterpreter: it runs in the main "
                 "interpreter only.",
                 name);
    return nullptr;
  }
  if (PyObject* made = PyState_FindModule(def)) return Py_NewRef(made);
  PyObject* module = make();
  if (module == nullptr) return nullptr;
  def->m_size = 0;
  // Found from now on, also by an import within this one or after this one
  // failed in a later step: the module cannot be made twice.
  if (PyState_AddModule(module, def) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_MAIN_INTERPRETER_H_
