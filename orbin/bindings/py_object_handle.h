// A Python object that native code keeps beyond one call.
//
// Native code may copy, move and drop a PyObjectHandle on any thread, with
// or without the interpreter lock: the last copy releases the reference
// under the lock. Once the interpreter is finalising the reference is left
// alone instead (the process is ending, and the object may already be gone
// with its interpreter), so dropping a handle at exit cannot crash.
//
// Example (a native callback that keeps a Python callable):
//   PyObjectHandle callable(pybind11::reinterpret_borrow<pybind11::object>(f));
//   return [callable] {
//     ScopedInterpreterLock lock;
//     if (lock.held()) CallPython(callable.get());
//   };

#ifndef ORBIN_BINDINGS_PY_OBJECT_HANDLE_H_
#define ORBIN_BINDINGS_PY_OBJECT_HANDLE_H_

#include <memory>

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {

class PyObjectHandle {
 public:
  PyObjectHandle() = default;
  // REQUIRES: the interpreter lock is held.
  explicit PyObjectHandle(pybind11::object object);

  // The object, or null when the handle is empty.
  // REQUIRES: the interpreter lock is held while the result is used.
  pybind11::handle get() const;

  // Drops this copy's share of the reference now.
  void reset() { reference_.reset(); }

  explicit operator bool() const { return reference_ != nullptr; }

 private:
  class Reference;
  std::shared_ptr<Reference> reference_;
};

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_PY_OBJECT_HANDLE_H_
