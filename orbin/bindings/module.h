// The module entry: interpreter check, the submodule tree and the binders.

#ifndef ORBIN_BINDINGS_MODULE_H_
#define ORBIN_BINDINGS_MODULE_H_

#include <string_view>

#include "absl/types/span.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

using Binder = void (*)(const pybind11::module_&);

// One binder call: the submodule path below the root, and the binder that
// fills it (null while that binder is not part of the build).
struct BinderStep {
  const char* submodule;
  Binder binder;
};

// True when `version` (the interpreter's version text) starts with
// `built_for` ("3.11") and the next character is not a digit.
bool IsCompatibleInterpreterVersion(std::string_view version,
                                    std::string_view built_for);

// Creates the extension module `def->m_name`, its submodules in `tree`
// order (parents first; none of them in sys.modules), then runs `steps` in
// order. Throws what a binder throws; what was created before stays.
pybind11::module_ CreateModuleTree(PyModuleDef* def,
                                   absl::Span<const char* const> tree,
                                   absl::Span<const BinderStep> steps);

// The full entry: version test, refusal of every interpreter but the main
// one, then the module an earlier import made with `def`, or else a new
// tree filled by its binders; then `check`, where given, and every
// submodule of `tree` in sys.modules. While `check` runs (it may run the
// host's code), the module and its submodules stand in sys.modules for the
// importing thread's own imports; until one import has passed the check,
// another thread's use of them fails at once with ImportError rather than
// waiting for the check. A failure becomes a pending ImportError (a failed
// check's error stays as it set it), the module leaves sys.modules again,
// and null is returned.
PyObject* InitModule(PyModuleDef* def, absl::Span<const char* const> tree,
                     absl::Span<const BinderStep> steps, bool (*check)() = nullptr);

// The real tree and binder order of `orbin`.
absl::Span<const char* const> OrbinSubmoduleTree();
absl::Span<const BinderStep> OrbinBinderSteps();

}  // namespace bindings
}  // namespace orbin

extern "C" PYBIND11_EXPORT PyObject* PyInit_orbin();

#endif  // ORBIN_BINDINGS_MODULE_H_
