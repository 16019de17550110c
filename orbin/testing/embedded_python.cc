#include "orbin/testing/embedded_python.h"

#include "orbin/bindings/module.h"

namespace py = pybind11;

namespace orbin {
namespace testing {
namespace {

// The interpreter lives until the process ends: finalising it would run
// destructors of objects that native statics still refer to.
bool StartInterpreter() {
  PyImport_AppendInittab("orbin", &PyInit_orbin);
  Py_InitializeEx(0);
  {
    py::list path = py::module_::import("sys").attr("path");
    path.insert(0, ORBIN_SOURCE_DIR "/examples");
  }
  PyEval_SaveThread();
  return true;
}

}  // namespace

EmbeddedPython::Interpreter::Interpreter() {
  static const bool started = StartInterpreter();
  static_cast<void>(started);
}

EmbeddedPython::EmbeddedPython() = default;

}  // namespace testing
}  // namespace orbin
