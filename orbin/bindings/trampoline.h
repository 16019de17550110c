// Finding the Python override of a native virtual operation, and calling it.
//
// Whether a class overrides an operation is decided by looking the name up
// without running anything: in the object's own __dict__ and in the
// __dict__ of each class along its MRO, as inspect.getattr_static does. A
// name found there that is not the bound native method is an override; it
// is then read once, as Python reads it, and whatever reading it raises (an
// AttributeError from a property's getter too) reaches the caller, as does
// a TypeError naming the class and the attribute when what it reads is not
// callable. A name found nowhere is no override: a hook with a default body
// runs that body, and a pure operation raises its pure-virtual error
// (FindPureOverride).
//
// An override may call its base method (Base.Operation(self, ...) or
// super().Operation(...)); that runs the base operation rather than the
// override again, so the override's body runs once. The override may be any
// callable (a function, a partialmethod, a mock spy, a decorator object, a
// cached or dispatching function, a builtin function or method, a lambda or
// callable object set on the instance), so the call is recognised by what
// runs on the calling stack, each stack keeping its own record of it
// (stack_state.h), whatever other greenlets do meanwhile. A base call runs
// the base when Python called the bound base method itself (the stack's
// innermost bound call, which the entry gate records, is that method on
// that object) and either:
//   - while a trampoline calls an override (CallPython with a
//     PythonOverride), the context the call runs in (contextvars: each
//     thread, greenlet and asyncio task has its own) is marked with the
//     object and the operation until the call returns, in native memory
//     that Python cannot reach; a base call on that object and operation
//     made in this context while the mark is its innermost one runs the
//     base;
//   - when Python calls the override itself, a base call made while a frame
//     of the override is among those Python ran since native code last
//     called into it on this stack (each call into Python records the frame
//     it was made from) runs the base (see PythonRunsTheOverride). A
//     function that a class defines, and that nothing else refers to, runs
//     in no frame while the class alone holds it: then no frame is read.
// Any other base call reaches the override: one from another method, one
// from inside another operation's override that this one reached through
// native code, one handed to another thread, and one made from a context
// copied during the call after the call returned.
//
// Example (with interpreter_lock.h):
//   void OnCode(int32_t code) override {
//     ScopedInterpreterLock lock;
//     if (!lock.held()) return;
//     CallPython(FindPureOverride<Delegate>(this, "Delegate", "OnCode"), code);
//   }

#ifndef ORBIN_BINDINGS_TRAMPOLINE_H_
#define ORBIN_BINDINGS_TRAMPOLINE_H_

#include <typeinfo>
#include <utility>

#include "orbin/bindings/interpreter_lock.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// The Python override of one operation on one object, found for one call;
// false when there is none to call.
class PythonOverride {
 public:
  PythonOverride() = default;
  // `callable` is what Python reads as the operation's attribute of `self`,
  // or, `self_first`, the function that it reads bound to `self`. `self` is
  // borrowed (whoever called the native object holds it for the call);
  // `operation` is a literal.
  PythonOverride(pybind11::function callable, pybind11::handle self, const char* operation,
                 bool self_first)
      : callable_(std::move(callable)), self_(self), operation_(operation),
        self_first_(self_first) {}

  explicit operator bool() const { return static_cast<bool>(callable_); }

  // What to name in an error report. Calling it directly leaves the call
  // unmarked: call the override through CallPython.
  const pybind11::function& callable() const { return callable_; }
  pybind11::handle self() const { return self_; }
  const char* operation() const { return operation_; }
  // Whether the callable takes `self` before the operation's arguments.
  bool self_first() const { return self_first_; }

 private:
  pybind11::function callable_;
  pybind11::handle self_;
  const char* operation_ = nullptr;
  bool self_first_ = false;
};

// The registration of the bound class whose native type is T, looked up
// once: a class is bound once, when the module is imported, and kept as long
// as the interpreter, which is never finalised while native code runs.
template <typename T>
const pybind11::detail::type_info* BoundClass() {
  static const pybind11::detail::type_info* const info = pybind11::detail::get_type_info(typeid(T));
  return info;
}

// The override of `name` on the Python object of `self`, an instance of the
// bound class `bound`; see FindOverride.
PythonOverride FindOverrideOf(const void* self, const pybind11::detail::type_info* bound,
                              const char* name);

// The Python override of `name` on the Python object of `self`, of bound
// class T; empty when neither the object nor its classes define the name
// other than as the bound native method, or when the call is the override's
// own base call. An error raised while reading an override that exists, or
// the TypeError of one that is not callable, is thrown as
// pybind11::error_already_set.
// REQUIRES: the interpreter lock is held.
template <typename T>
PythonOverride FindOverride(const T* self, const char* name) {
  return FindOverrideOf(self, BoundClass<T>(), name);
}

// Whether the override `name` of the Python object of `self`, of bound
// class T, runs on this stack at any depth: a trampoline is calling it in
// this context, or a frame of it is among the stack's (whoever called it;
// through anything it calls: a helper, a callback that native code calls
// from inside it, a copied context, an asyncio task it runs).
// REQUIRES: the interpreter lock is held.
bool RunsOnThisStack(const void* self, const pybind11::detail::type_info* bound,
                     const char* name);
template <typename T>
bool OverrideRunsOnThisStack(const T* self, const char* name) {
  return RunsOnThisStack(self, BoundClass<T>(), name);
}

// Throws the runtime error (RuntimeError in Python) of a pure operation that
// has no override: Tried to call pure virtual function "Class::operation".
[[noreturn]] void ThrowPureVirtual(const char* class_name, const char* operation);

// The override of the pure operation `name` of bound class T (Python name
// `class_name`): as FindOverride, but a class without one gets the error of
// ThrowPureVirtual. REQUIRES: the interpreter lock is held.
template <typename T>
PythonOverride FindPureOverride(const T* self, const char* class_name, const char* name) {
  PythonOverride override = FindOverride(self, name);
  if (!override) ThrowPureVirtual(class_name, name);
  return override;
}

// Calls `override` as CallPythonWithArgs calls a callable, with the calling
// context marked for the call (restored on every way out of it).
// REQUIRES: the interpreter lock is held; `override` is not empty.
pybind11::object CallPythonWithArgs(const PythonOverride& override, pybind11::handle args);

// As above, converting each argument to Python first.
template <typename... Args>
pybind11::object CallPython(const PythonOverride& override, Args&&... args) {
  pybind11::tuple tuple = pybind11::make_tuple(std::forward<Args>(args)...);
  return CallPythonWithArgs(override, tuple);
}

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_TRAMPOLINE_H_
