/*
 * Publishes the process-wide logger controls to Python by binding static functions of the native
 * Logger class, so a call from Python goes straight to the native function and acts on global
 * state.
 */
#include "orbin/bindings/binders.h"
#include "orbin/instrumentation/logging.h"

namespace py = pybind11;

void init_logging(const py::module_& module) {
  using orbin::Logger;
  module.doc() = "logging bindings.";
  // No constructor is bound, so Python calls these on the class itself and cannot create a Logger.
  py::class_<Logger>(module, "Logger", "Global logger API.")
      .def_static("SetGlobalLogLevel", &Logger::SetGlobalLogLevel,
                  py::arg("accepted"),
                  "Sets the level below which log messages are ignored. This "
                  "applies only to those modules that SetLogLevel() wasn't "
                  "called for.")
      .def_static("Initialize", &Logger::Initialize, py::arg("provider"),
                  "Initializes the global instrumentation instance. Must only "
                  "be called once.")
      .def_static("Cleanup", &Logger::Cleanup,
                  "Deletes the global instrumentation instance.");
}
