// Callbacks that cross the boundary in either direction, safe to keep, call
// and drop on any thread and at exit.
//
// A Python callback that raises does not stop the native work that called
// it: native code sees a callback that returned, and the exception goes
// where the host can see it (HandleCallbackError, host_entry.h): a
// KeyboardInterrupt or SystemExit reaches the host from the call through
// which it entered native code, once the native work is done.
//
// A Python callable that native code keeps is held through a PyObjectHandle
// inside a PythonCallback; binders take such a parameter as CallbackArg,
// whose generated signature reads "Callable[[int, bytes], None]". When a
// trampoline hands a native callback back to Python, ToPythonCallable gives
// the original Python callable if the callback came from Python, so that a
// Python object that keeps its callback, and a callable that refers back to
// that object, form a cycle the garbage collector can see and free.
//
// Example:
//   .def("Flush", [](Delegate& self, CallbackArg<> callback) {
//     self.Flush(std::move(callback.function));
//   })
//   ...
//   void Flush(std::function<void()> callback) override {  // trampoline
//     ...
//     CallPython(override, ToPythonCallable(std::move(callback)));
//   }

#ifndef ORBIN_BINDINGS_PYTHON_CALLBACK_H_
#define ORBIN_BINDINGS_PYTHON_CALLBACK_H_

#include <functional>
#include <utility>

#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/py_object_handle.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// Calls a Python callable with the arguments converted to Python; does
// nothing once the interpreter is finalising. What the callable raises is
// handled by HandleCallbackError: the native caller sees a normal return.
template <typename... Args>
class PythonCallback {
 public:
  explicit PythonCallback(PyObjectHandle callable) : callable_(std::move(callable)) {}

  void operator()(Args... args) const {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    // Held for the call: the callback may drop the native owner of this
    // callback, and with it the handle.
    const PyObjectHandle callable = callable_;
    PythonError error = CatchPythonError([&] { CallPython(callable.get(), std::move(args)...); });
    if (error) HandleCallbackError(std::move(error), callable.get());
  }

  const PyObjectHandle& callable() const { return callable_; }

 private:
  PyObjectHandle callable_;
};

// A binder parameter taking a Python callable (or None, giving an empty
// function) as a native callback.
template <typename... Args>
struct CallbackArg {
  std::function<void(Args...)> function;
};

// The Python form of a native callback: None when empty, the original
// callable when it came from Python, else a new callable that owns it and
// is entered through the module's gate, as a bound function is.
// REQUIRES: the interpreter lock is held.
template <typename... Args>
pybind11::object ToPythonCallable(std::function<void(Args...)> callback) {
  if (!callback) return pybind11::none();
  if (const auto* from_python = callback.template target<PythonCallback<Args...>>()) {
    return pybind11::reinterpret_borrow<pybind11::object>(from_python->callable().get());
  }
  return GatedFunction(pybind11::cpp_function(std::move(callback)));
}

}  // namespace bindings
}  // namespace orbin

namespace pybind11 {
namespace detail {

template <typename... Args>
struct type_caster<orbin::bindings::CallbackArg<Args...>> {
  PYBIND11_TYPE_CASTER(orbin::bindings::CallbackArg<Args...>,
                       const_name("Callable[[") + concat(make_caster<Args>::name...) +
                           const_name("], None]"));

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      // As pybind11's own callables: None only once no overload matched
      // without conversion.
      if (!convert) return false;
      value.function = nullptr;
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    value.function = orbin::bindings::PythonCallback<Args...>(
        orbin::bindings::PyObjectHandle(reinterpret_borrow<object>(src)));
    return true;
  }

  static handle cast(const orbin::bindings::CallbackArg<Args...>& src, return_value_policy,
                     handle) {
    return orbin::bindings::ToPythonCallable(src.function).release();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ORBIN_BINDINGS_PYTHON_CALLBACK_H_
