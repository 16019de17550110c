#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "apps/vessa/orbin/proto/field_event.pb.h"
#include "apps/vessa/orbin/proto/trace_event.pb.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/stack_state.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/logging.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// Marks, for its scope, a call that Python makes to an operation of
// `provider` through the bound base method: the running stack's.
class CalledByPython {
 public:
  explicit CalledByPython(const InstrumentationProvider& provider)
      : previous_(std::exchange(RunningStack().provider_called_by_python, &provider)) {}
  ~CalledByPython() { RunningStack().provider_called_by_python = previous_; }
  CalledByPython(const CalledByPython&) = delete;
  CalledByPython& operator=(const CalledByPython&) = delete;

 private:
  const void* const previous_;
};

bool PythonCalls(const InstrumentationProvider* provider) {
  return RunningStack().provider_called_by_python == provider;
}

// Calls `operation` of `provider` in Python, with the arguments `make_args`
// gives. What it raises goes back as it is to Python calling the operation.
// The logger and the tracer catch what a provider throws without the
// interpreter lock, so no Python error may reach them: a stop (a
// KeyboardInterrupt or SystemExit, a GreenletExit or gevent's Timeout
// thrown into a provider that waits) is handled as a callback's (the line
// or event is given up), anything else is thrown as a std::runtime_error
// with the error's text.
// REQUIRES: the interpreter lock is held.
// While a stop thrown into the stack is on its way to the host
// (KeepsThrownStop), only an operation Python itself calls reaches the
// provider.
template <typename MakeArgs>
void CallProvider(const InstrumentationProvider* provider, const char* operation,
                  MakeArgs&& make_args) {
  // Only the operation Python called: not a line logged while it runs.
  const bool for_python =
      std::exchange(RunningStack().provider_called_by_python, nullptr) == provider;
  if (!for_python && KeepsThrownStop()) return;
  PythonOverride override;
  PythonError error = CatchPythonError([&] {
    override = FindPureOverride<InstrumentationProvider>(provider, "InstrumentationProvider",
                                                         operation);
    CallPythonWithArgs(override, make_args());
  });
  if (!error) return;
  if (for_python) error.Throw();
  if (error.IsInterrupt()) {
    HandleCallbackError(std::move(error), override.callable());
    return;
  }
  throw std::runtime_error(error.Text());
}

// The logger's "delivering" guard, as a value each stack keeps.
void* ExchangeLoggerDelivering(void* delivering) {
  const bool was = orbin::Logger::ExchangeDelivering(delivering != nullptr);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(was));
}

// Forwards every operation to the Python subclass's method of the same name.
class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    // The event dies when this call returns, so Python gets its own copy;
    // casting the reference itself could hand back an object that already
    // wraps it.
    CallProvider(this, "RecordTraceEvent", [&] { return py::make_tuple(TraceEvent(event)); });
  }

  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallProvider(this, "BeginFieldEvent", [&] { return py::make_tuple(event, py::int_(id)); });
  }

  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallProvider(this, "EndFieldEvent", [&] {
      return py::make_tuple(event, py::bool_(cancelled), py::int_(id));
    });
  }

  void Log(LogLevel level, std::unique_ptr<char[]> line, size_t size) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    // The logger's own guard is set aside while the override runs, so a
    // line that this override's own work logs is told apart here, and goes
    // where the logger sends such lines: handing it over again could
    // recurse. That work includes greenlets a provider's Log started, and
    // waits for or left running, for as long as that Log runs. So does a
    // line logged while a stop thrown into the stack is on its way to the
    // host. The override's own base call is Python's, not a line.
    if (!PythonCalls(this) &&
        (KeepsThrownStop() || OverrideRunsOnThisStack<InstrumentationProvider>(this, "Log") ||
         StartedByADelivery())) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(size), line.get());
      std::fflush(stderr);
      return;
    }
    const ScopedDelivery delivery;
    CallProvider(this, "Log", [&] { return py::make_tuple(level, py::bytes(line.get(), size)); });
  }
};

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_instrumentation(const py::module_& module) {
  using orbin::FieldEvent;
  using orbin::InstrumentationProvider;
  using orbin::LogLevel;
  using orbin::TraceEvent;
  using orbin::bindings::CalledByPython;
  module.doc() = "instrumentation bindings.";
  orbin::bindings::SwitchWithTheStack(&orbin::bindings::ExchangeLoggerDelivering);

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
      .def(
          "RecordTraceEvent",
          [](InstrumentationProvider& self, const TraceEvent& event) {
            const CalledByPython call(self);
            self.RecordTraceEvent(event);
          },
          py::arg("event"), "Called to record a low level trace event.")
      .def(
          "BeginFieldEvent",
          [](InstrumentationProvider& self, FieldEvent event, uint64_t id) {
            const CalledByPython call(self);
            self.BeginFieldEvent(event, id);
          },
          py::arg("event"), py::arg("id"),
          "In case field event recording is enabled, this is called when the "
          "event identified by |event| begins.")
      .def(
          "EndFieldEvent",
          [](InstrumentationProvider& self, FieldEvent event, bool cancelled, uint64_t id) {
            const CalledByPython call(self);
            self.EndFieldEvent(event, cancelled, id);
          },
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
            const CalledByPython call(self);
            self.Log(log_level, std::move(buffer), static_cast<size_t>(size));
          },
          py::arg("log_level"), py::arg("line"), "Low level log recording.");
}
