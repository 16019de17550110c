/*
 * Swaps the C entry point in the method tables of pybind11's functions, so that a call reaches a
 * gate first. GateBoundFunctions walks a module and its bound classes, GateBoundFunction unwraps
 * each attribute, and Gate makes the swap; the gate then runs the function through
 * CallBoundFunction.
 */
#include "orbin/bindings/bound_functions.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// The step through void (*)() avoids compiler warnings about casting between function types with
// different parameters.
PyCFunction AsMethod(BoundFunctionGate function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// pybind11's dispatcher is reachable from a derived class only.
class Pybind11Dispatcher : public py::cpp_function {
 public:
  static PyObject* Call(PyObject* record, PyObject* args, PyObject* kwargs) {
    return dispatcher(record, args, kwargs);
  }
  static PyCFunction Address() { return AsMethod(&cpp_function::dispatcher); }
};

void Gate(py::handle function, BoundFunctionGate gate) {
  if (!function || !PyCFunction_Check(function.ptr())) return;
  PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
  // Only the dispatcher's own address is replaced, so builtins stay as they are and a second pass
  // over a gated function changes nothing.
  if (method->ml_meth == Pybind11Dispatcher::Address()) method->ml_meth = AsMethod(gate);
}

}  // namespace

PyObject* CallBoundFunction(PyObject* record, PyObject* args, PyObject* kwargs) {
  return Pybind11Dispatcher::Call(record, args, kwargs);
}

bool IsBoundFunction(PyObject* function, BoundFunctionGate gate) {
  if (!PyCFunction_Check(function)) return false;
  const PyCFunction method = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_meth;
  return method == Pybind11Dispatcher::Address() || method == AsMethod(gate);
}

void GateBoundFunction(py::handle function, BoundFunctionGate gate) {
  PyObject* object = function.ptr();
  if (PyInstanceMethod_Check(object)) {
    Gate(PyInstanceMethod_GET_FUNCTION(object), gate);
  } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
    Gate(function.attr("__func__"), gate);
  } else if (PyObject_TypeCheck(object, &PyProperty_Type)) {
    // A missing accessor is None, which is no C function, so Gate skips it.
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      GateBoundFunction(function.attr(accessor), gate);
    }
  } else {
    Gate(function, gate);
  }
}

void GateBoundFunctions(const py::module_& module, BoundFunctionGate gate) {
  for (const auto& item : module.attr("__dict__").cast<py::dict>()) {
    const py::handle value = item.second;
    if (!PyType_Check(value.ptr())) {
      GateBoundFunction(value, gate);
      continue;
    }
    // Classes that pybind11 has no record of, such as plain Python ones, are skipped.
    if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) == nullptr) {
      continue;
    }
    // The type's own dictionary holds static methods and properties still wrapped, as
    // GateBoundFunction expects; attribute lookup would unwrap a static method. Inherited members
    // are not in it.
    PyObject* members = reinterpret_cast<PyTypeObject*>(value.ptr())->tp_dict;
    for (const auto& member : py::reinterpret_borrow<py::dict>(members)) {
      GateBoundFunction(member.second, gate);
    }
  }
}

}  // namespace bindings
}  // namespace orbin
