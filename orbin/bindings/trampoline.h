// Finding the Python override of a native virtual operation.
//
// pybind11's own lookup reads the attribute with errors swallowed, so an
// override that fails to be read (a property that raises, say) looks like
// no override at all. FindOverride lets that error reach the caller; an
// attribute that reads as absent (AttributeError, as for hasattr) is no
// override. Then a hook with a default body runs that body, and a pure
// operation raises its pure-virtual error (FindPureOverride).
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

// Rereads `name` on the Python object of `self` after pybind11 found no
// override there, and throws the error that reading it raises, if any,
// unless that error is an AttributeError.
void ThrowOverrideLookupError(const void* self, const std::type_info& type, const char* name);

// The Python override of `name` on the Python object of `self`, of bound
// class T; empty when the class does not override it, when the object has
// no such attribute at all (hooks the class does not bind), or when the
// call comes from inside that override on the same object. Any other error
// raised while reading the attribute is thrown as
// pybind11::error_already_set. REQUIRES: the interpreter lock is held.
template <typename T>
pybind11::function FindOverride(const T* self, const char* name) {
  pybind11::function override = pybind11::get_override(self, name);
  if (!override) ThrowOverrideLookupError(self, typeid(T), name);
  return override;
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
