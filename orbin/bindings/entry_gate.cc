#include "orbin/bindings/entry_gate.h"

#include <utility>

#include "orbin/bindings/bound_functions.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/stack_state.h"
#include "orbin/bindings/unconstructed_guard.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// `record` is the capsule that pybind11 gives a bound function as its self.
PyObject* EnterBoundFunction(PyObject* record, PyObject* args, PyObject* kwargs) {
  const auto* function = static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(record, py::detail::get_function_record_capsule_name()));
  if (function == nullptr) return nullptr;
  // A constructor's own object gets its native part from that very call.
  const Py_ssize_t first = function->is_constructor ? 1 : 0;
  if (RefuseUnconstructedArguments(args, kwargs, first)) return nullptr;
  PyObject* self = function->is_method && PyTuple_GET_SIZE(args) > 0
                       ? PyTuple_GET_ITEM(args, 0)
                       : nullptr;
  FollowGreenletSwitches();
  const ScopedBoundCall bound_call;
  // The running stack's values are this one's again whenever it runs.
  StackState& stack = RunningStack();
  // Nothing to restore on an unwinding out of the call: only the finalising
  // interpreter ending the thread throws through it.
  const BoundCall call{function->name, self};
  const BoundCall* const outer = std::exchange(stack.innermost_bound_call, &call);
  PyObject* result = CallAsHostEntry(&CallBoundFunction, record, args, kwargs);
  stack.innermost_bound_call = outer;
  return result;
}

}  // namespace

void GateBoundFunctions(const py::module_& module) {
  GateBoundFunctions(module, &EnterBoundFunction);
}

bool IsBoundFunction(PyObject* function) { return IsBoundFunction(function, &EnterBoundFunction); }

py::cpp_function GatedFunction(py::cpp_function function) {
  GateBoundFunction(function, &EnterBoundFunction);
  return function;
}

}  // namespace bindings
}  // namespace orbin
