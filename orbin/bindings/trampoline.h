// Finding the Python override of a native virtual operation.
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
// Example (with interpreter_lock.h):
//   void OnCode(int32_t code) override {
//     ScopedInterpreterLock lock;
//     if (!lock.held()) return;
//     CallPython(FindPureOverride<Delegate>(this, "Delegate", "OnCode"), code);
//   }

#ifndef ORBIN_BINDINGS_TRAMPOLINE_H_
#define ORBIN_BINDINGS_TRAMPOLINE_H_

#include <typeinfo>

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

// The override of `name` on the Python object of `self`, whose bound class
// has the native type `type`; see FindOverride.
pybind11::function FindOverrideOf(const void* self, const std::type_info& type, const char* name);

// The Python override of `name` on the Python object of `self`, of bound
// class T; empty when neither the object nor its classes define the name
// other than as the bound native method, or when the call comes from inside
// that override on the same object. An error raised while reading an
// override that exists, or the TypeError of one that is not callable, is
// thrown as pybind11::error_already_set.
// REQUIRES: the interpreter lock is held.
template <typename T>
pybind11::function FindOverride(const T* self, const char* name) {
  return FindOverrideOf(self, typeid(T), name);
}

// Throws the runtime error (RuntimeError in Python) of a pure operation that
// has no override: Tried to call pure virtual function "Class::operation".
[[noreturn]] void ThrowPureVirtual(const char* class_name, const char* operation);

// The override of the pure operation `name` of bound class T (Python name
// `class_name`): as FindOverride, but a class without one gets the error of
// ThrowPureVirtual. REQUIRES: the interpreter lock is held.
template <typename T>
pybind11::function FindPureOverride(const T* self, const char* class_name, const char* name) {
  pybind11::function override = FindOverride(self, name);
  if (!override) ThrowPureVirtual(class_name, name);
  return override;
}

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_TRAMPOLINE_H_
