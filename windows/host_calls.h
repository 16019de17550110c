// What both volume modules need from the host's Python side: the error
// raiser of windows.winwrap, the module's logger, guarded attribute access
// and the conversions of paths and numbers. Calls into Python go
// through interpreter_lock.h, so a thread the exiting interpreter ends
// inside one is parked rather than unwound.

#ifndef ORBIN_WINDOWS_HOST_CALLS_H_
#define ORBIN_WINDOWS_HOST_CALLS_H_

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/stack_state.h"

namespace orbin {
namespace windows {

// Binds windows.winwrap.RaiseWindowsError. A missing module or function
// fails with ImportError, a value that cannot be called with TypeError.
pybind11::object BindRaiseWindowsError();

// Calls the bound raiser with an errno value. Raises what it raises; should
// it return, raises OSError itself, so no caller goes on from a failure.
[[noreturn]] void RaiseWindowsError(const pybind11::object& raiser, int error);

// A reference that a native frame holds to what the host's code returned.
// Freeing it may run the host's code, so it is released through the guarded
// path (ReleasePythonReference). REQUIRES: the interpreter lock is held where
// it is destroyed.
class OwnedObject : public pybind11::object {
 public:
  OwnedObject(pybind11::object object) : pybind11::object(std::move(object)) {}
  OwnedObject(OwnedObject&&) = default;
  ~OwnedObject() { bindings::ReleasePythonReference(release().ptr()); }
};

// `exception` as the Python error pybind11 makes of a C++ exception that
// leaves a bound function (RuntimeError, MemoryError, ...).
// REQUIRES: the interpreter lock is held.
bindings::PythonError TranslatedError(std::exception_ptr exception);

// Runs `work` as CatchPythonError does, but returns whatever it throws as a
// Python error, C++ exceptions translated: for code that must run something
// after every failure (a lock's __exit__) before it hands the failure on.
// The translation runs after the handler.
// REQUIRES: the interpreter lock is held.
template <typename Work>
bindings::PythonError CatchAnyError(Work&& work) {
  std::exception_ptr other;
  try {
    std::forward<Work>(work)();
    return bindings::PythonError();
  } catch (pybind11::error_already_set& error) {
    return bindings::PythonError(error);
  } catch (...) {
    bindings::ParkIfForcedUnwind();
    other = std::current_exception();
  }
  return TranslatedError(std::move(other));
}

// `object.<name>`, read as CallPython calls: a getter may run Python code.
pybind11::object GetAttr(pybind11::handle object, const char* name);

// `object.<name> = value`, guarded the same way: a setter, or freeing the
// value replaced, may run Python code.
void SetAttr(pybind11::handle object, const char* name, pybind11::handle value);

// Drops `object` (a result nobody uses) as OwnedObject does.
inline void Discard(pybind11::object object) { const OwnedObject dropped(std::move(object)); }

// Calls `module.LOGGER.<level>(format, args...)`, looking the logger up at
// the time of the call so a replacement is used.
template <typename... Args>
void Log(const pybind11::module_& module, const char* level, const char* format,
         Args&&... args) {
  const OwnedObject result = bindings::CallPython(GetAttr(GetAttr(module, "LOGGER"), level),
                                                  format, std::forward<Args>(args)...);
}

// A Python function named `name` (in module `module_name`) that hands its
// arguments to `native`. pybind11 runs native functions named __init__ or
// __setstate__ as constructors of its own classes, so methods of those
// names on other classes are such forwarders.
pybind11::object ForwardingFunction(const char* module_name, const char* qualified_name,
                                    const char* name, pybind11::cpp_function native);

// Binds a native function as method `name` of a plain Python class.
template <typename Function, typename... Extra>
void AddMethod(pybind11::object cls, const char* name, Function&& function,
               const Extra&... extra) {
  pybind11::cpp_function method(std::forward<Function>(function), pybind11::name(name),
                                pybind11::is_method(cls), extra...);
  bindings::FollowSwitchesOnEntry(method);
  cls.attr(name) = std::move(method);
}

// The entry of the module windows.`name`: makes it with `def` and fills it
// with `init`, and returns it for the importer; on failure runs `reset`,
// sets the error and returns nullptr. A later import gets the module made
// first; an import outside the main interpreter fails with ImportError
// (main_interpreter.h).
PyObject* MakeModule(const char* name, const char* doc, PyModuleDef* def,
                     void (*init)(pybind11::module_&), void (*reset)());

// Paths and names cross as the file-system encoding gives them. A path with
// an embedded NUL raises ValueError, as the os module's functions do: the
// system would read it only up to the NUL.
std::string FsEncode(pybind11::handle text);
pybind11::str FsDecode(std::string_view bytes);

// Python's truth test of a value; what a failing __bool__ raises propagates.
bool TruthOf(pybind11::handle value);

// The `int` of a handle-like value: an int or anything with __index__ or
// __int__. TypeError "an integer is required" otherwise, OverflowError
// outside the signed 64-bit range.
int64_t HandleValue(pybind11::handle value);

}  // namespace windows
}  // namespace orbin

#endif  // ORBIN_WINDOWS_HOST_CALLS_H_
