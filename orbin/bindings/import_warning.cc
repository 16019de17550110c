#include "orbin/bindings/import_warning.h"

#include <string>

#include "absl/strings/string_view.h"
#include "orbin/bindings/interpreter_lock.h"
#include "pybind11/pybind11.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

PyFrameObject* AsFrame(const py::object& frame) {
  return reinterpret_cast<PyFrameObject*>(frame.ptr());
}

// The module name in a frame's `globals` (borrowed), or null.
PyObject* ModuleName(const py::dict& globals) {
  PyObject* const name = PyDict_GetItemString(globals.ptr(), "__name__");
  return name != nullptr && PyUnicode_Check(name) ? name : nullptr;
}

// Whether `frame` runs code of the standard library (the import machinery,
// frozen or not, and helpers that run an import for the host's code: a
// thread's bootstrap, an executor, pkgutil) rather than code of the host's:
// whether its module's top-level package is one of sys.stdlib_module_names.
bool RunsStandardLibrary(const py::object& frame) {
  const auto globals = py::reinterpret_steal<py::dict>(PyFrame_GetGlobals(AsFrame(frame)));
  PyObject* const name = ModuleName(globals);
  PyObject* const standard = PySys_GetObject("stdlib_module_names");  // borrowed
  const char* const text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
  if (text == nullptr || standard == nullptr || !PyAnySet_Check(standard)) {
    PyErr_Clear();
    return false;
  }
  const absl::string_view module = text;
  const py::str package(std::string(module.substr(0, module.find('.'))));
  const int found = PySet_Contains(standard, package.ptr());
  if (found < 0) PyErr_Clear();
  return found == 1;
}

// The innermost frame outside the standard library, or null.
py::object ImporterFrame() {
  auto frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame && RunsStandardLibrary(frame)) {
    frame = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetBack(AsFrame(frame))));
  }
  return frame;
}

// As warnings.warn does for its caller: the frame's file and line, its
// module's name and the module's registry of warnings already shown.
bool WarnAtFrame(PyObject* category, const py::str& message, const py::object& frame) {
  const auto globals = py::reinterpret_steal<py::dict>(PyFrame_GetGlobals(AsFrame(frame)));
  PyObject* const registry =
      PyDict_SetDefault(globals.ptr(), py::str("__warningregistry__").ptr(), py::dict().ptr());
  if (registry == nullptr) return false;
  const auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(AsFrame(frame))));
  const py::object filename = code.attr("co_filename");
  return PyErr_WarnExplicitObject(category, message.ptr(), filename.ptr(),
                                  PyFrame_GetLineNumber(AsFrame(frame)), ModuleName(globals),
                                  registry) == 0;
}

// With no importer's code to point at (a thread that runs the import from
// native code or the standard library alone), the warning is the imported
// module's own, so that a host can still filter it by module.
bool WarnAsModule(PyObject* category, const py::str& message, const char* module) {
  const py::str name(module);
  return PyErr_WarnExplicitObject(category, message.ptr(), name.ptr(), 0, name.ptr(), nullptr) ==
         0;
}

}  // namespace

bool WarnImporter(PyObject* category, const char* imported, std::string_view text) {
  PythonError error;
  try {
    const auto message = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!message) return false;
    const py::object frame = ImporterFrame();
    if (!frame) return WarnAsModule(category, message, imported);
    return WarnAtFrame(category, message, frame);
  } catch (py::error_already_set& e) {
    error = PythonError(e);
  }
  error.Restore();
  return false;
}

}  // namespace bindings
}  // namespace orbin
