#include <cstring>
#include <memory>
#include <utility>

#include "apps/vessa/orbin/proto/field_event.pb.h"
#include "apps/vessa/orbin/proto/trace_event.pb.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/instrumentation/instrumentation.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// Forwards every operation to the Python subclass's method of the same name.
class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    py::function override = Lookup("RecordTraceEvent");
    // The event dies when this call returns, so Python gets its own copy;
    // casting the reference itself could hand back an object that already
    // wraps it.
    CallPython(override, py::cast(TraceEvent(event)));
  }

  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("BeginFieldEvent"), event, py::int_(id));
  }

  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("EndFieldEvent"), event, py::bool_(cancelled), py::int_(id));
  }

  void Log(LogLevel level, std::unique_ptr<char[]> line, size_t size) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    py::function override = Lookup("Log");
    CallPython(override, level, py::bytes(line.get(), size));
  }

 private:
  // REQUIRES: the interpreter lock is held.
  py::function Lookup(const char* operation) const {
    return FindPureOverride<InstrumentationProvider>(this, "InstrumentationProvider", operation);
  }
};

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_instrumentation(const py::module_& module) {
  using orbin::InstrumentationProvider;
  using orbin::LogLevel;
  module.doc() = "instrumentation bindings.";

  py::enum_<LogLevel>(module, "LogLevel",
                      "Represents the severity of the logged message.")
      .value("kFine", LogLevel::kFine)
      .value("kInfo", LogLevel::kInfo)
      .value("kError", LogLevel::kError)
      .value("kNone", LogLevel::kNone)
      .value("kUnassigned", LogLevel::kUnassigned);

  py::class_<InstrumentationProvider, orbin::bindings::PyInstrumentationProvider,
             std::shared_ptr<InstrumentationProvider>>(
      module, "InstrumentationProvider",
      "An interface which provides low level instrumentation capability.")
      .def(py::init_alias<>(), "Constructor.")
      .def("RecordTraceEvent", &InstrumentationProvider::RecordTraceEvent,
           py::arg("event"), "Called to record a low level trace event.")
      .def("BeginFieldEvent", &InstrumentationProvider::BeginFieldEvent,
           py::arg("event"), py::arg("id"),
           "In case field event recording is enabled, this is called when the "
           "event identified by |event| begins.")
      .def("EndFieldEvent", &InstrumentationProvider::EndFieldEvent,
           py::arg("event"), py::arg("cancelled"), py::arg("id"),
           "Called when the field event identified by |event| ends (only when "
           "event recording is enabled).  The cancelled flag means that the "
           "event did not complete successfully.")
      .def(
          "Log",
          [](InstrumentationProvider& self, LogLevel log_level,
             const py::bytes& line) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            PyBytes_AsStringAndSize(line.ptr(), &data, &size);
            auto buffer = std::make_unique<char[]>(size + 1);
            std::memcpy(buffer.get(), data, size);
            buffer[size] = '\0';
            self.Log(log_level, std::move(buffer), static_cast<size_t>(size));
          },
          py::arg("log_level"), py::arg("line"), "Low level log recording.");
}
