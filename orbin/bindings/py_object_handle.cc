/*
 * Shares one strong Python reference among the copies of a handle, so that copying touches only
 * the C++ count.
 */
#include "orbin/bindings/py_object_handle.h"

#include <utility>

#include "orbin/bindings/interpreter_lock.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {

class PyObjectHandle::Reference {
 public:
  // Takes over the object's reference as a raw pointer, so no pybind11 destructor drops it outside
  // the lock taken below.
  explicit Reference(py::object object) : object_(object.release().ptr()) {}
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  ~Reference() {
    ScopedInterpreterLock lock;
    if (lock.held()) ReleasePythonReference(object_);
  }

  py::handle get() const { return object_; }

 private:
  PyObject* object_;
};

PyObjectHandle::PyObjectHandle(py::object object)
    : reference_(std::make_shared<Reference>(std::move(object))) {}

py::handle PyObjectHandle::get() const {
  return reference_ ? reference_->get() : py::handle();
}

}  // namespace bindings
}  // namespace orbin
