#include "orbin/bindings/entry_gate.h"

#include <utility>

#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/stack_state.h"
#include "orbin/bindings/unconstructed_guard.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// pybind11's dispatcher, which every bound function's method table entry
// points at; it is reachable from a derived class only.
class Pybind11Dispatcher : public py::cpp_function {
 public:
  static PyObject* Call(PyObject* record, PyObject* args, PyObject* kwargs) {
    return dispatcher(record, args, kwargs);
  }
  static PyCFunction Address() { return AsMethod(&cpp_function::dispatcher); }

  static PyCFunction AsMethod(PyCFunctionWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
  }
};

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
  // The running stack's values are this one's again whenever it runs.
  StackState& stack = RunningStack();
  // Nothing to restore on an unwinding out of the call: only the finalising
  // interpreter ending the thread throws through it.
  const BoundCall call{function->name, self};
  const BoundCall* const outer = std::exchange(stack.innermost_bound_call, &call);
  PyObject* result = CallAsHostEntry(&Pybind11Dispatcher::Call, record, args, kwargs);
  stack.innermost_bound_call = outer;
  return result;
}

// Points `function` at the gate when it is a bound function not yet gated;
// leaves anything else alone.
void Gate(py::handle function) {
  if (!function || !PyCFunction_Check(function.ptr())) return;
  PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
  if (method->ml_meth == Pybind11Dispatcher::Address()) {
    method->ml_meth = Pybind11Dispatcher::AsMethod(&EnterBoundFunction);
  }
}

// Gates the functions an attribute of a class or module holds: itself, or
// what a method, static method or property wraps.
void GateAttribute(py::handle value) {
  PyObject* object = value.ptr();
  if (PyInstanceMethod_Check(object)) {
    Gate(PyInstanceMethod_GET_FUNCTION(object));
  } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
    Gate(value.attr("__func__"));
  } else if (PyObject_TypeCheck(object, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) GateAttribute(value.attr(accessor));
  } else {
    Gate(value);
  }
}

}  // namespace

void GateBoundFunctions(const py::module_& module) {
  for (const auto& item : module.attr("__dict__").cast<py::dict>()) {
    const py::handle value = item.second;
    if (!PyType_Check(value.ptr())) {
      GateAttribute(value);
      continue;
    }
    if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) == nullptr) {
      continue;
    }
    PyObject* members = reinterpret_cast<PyTypeObject*>(value.ptr())->tp_dict;
    for (const auto& member : py::reinterpret_borrow<py::dict>(members)) {
      GateAttribute(member.second);
    }
  }
}

bool IsBoundFunction(PyObject* function) {
  if (!PyCFunction_Check(function)) return false;
  const PyCFunction method = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_meth;
  return method == Pybind11Dispatcher::Address() ||
         method == Pybind11Dispatcher::AsMethod(&EnterBoundFunction);
}

py::cpp_function GatedFunction(py::cpp_function function) {
  Gate(function);
  return function;
}

}  // namespace bindings
}  // namespace orbin
