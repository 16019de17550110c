// windows.plugwatch: volume arrivals and removals as calls of Python
// callables, from a monitor thread that watches the mount table.
//
// The monitor thread may still be waking when the host's interpreter exits,
// so it takes the interpreter lock and calls Python only through
// interpreter_lock.h (host_calls.h's Log included).

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orbin/bindings/interpreter_lock.h"
#include "port/c_locale.h"
#include "port/device_watch.h"
#include "windows/host_calls.h"

namespace py = pybind11;

namespace orbin {
namespace windows {
namespace {

using bindings::CallPython;
using bindings::CatchPythonError;
using bindings::PythonError;
using bindings::RunPython;
using bindings::ScopedHandledError;
using bindings::ScopedInterpreterLock;
using bindings::ScopedInterpreterUnlock;

constexpr char kModuleDoc[] =
    "Volume arrival and removal notices for the client.\n\n"
    "The monitor reads the mount table again each time the system flags a change\n"
    "and compares it with its previous reading, a mount being its mount ID, device\n"
    "and mount point: a volume mount that a reading shows and the one before did\n"
    "not is an arrival, the reverse a removal. What happens between two readings\n"
    "is not seen: a mount made and removed again in between gives no event, nor\n"
    "does one replaced in between by a mount with the same ID, device and mount\n"
    "point. A burst of short-lived mounts gives fewer events than mounts.";
constexpr char kStateDoc[] =
    "Manages the lifecycle of our window instance and related things.\n\n"
    "dll_window: the mount-table watch that stands in for the hidden window.\n"
    "notify_handle: its registration for mount and unmount notices.\n"
    "arrive_callback: called with the mount point of each volume mounted.\n"
    "remove_callback: called with the mount point of each volume unmounted.\n"
    "stop_callback: called without arguments to end the monitor thread.";
constexpr char kConfigureDoc[] = "Creates the window, notification handle, and sets callbacks.";
constexpr char kRegisterDoc[] = "Registers the plugwatch window class for use, if not already.";
constexpr char kPlugwatchDoc[] =
    "Runs the event loop necessary to receive device events.\n\n"
    "Its primary job is to create the plugwatch window and pump messages for it;\n"
    "device events are routed through callbacks on the class.";
constexpr char kPickleError[] =
    "self.dll_window,self.notify_handle cannot be converted to a Python object for pickling";
constexpr char kUnraisableContext[] = "windows.plugwatch.HandleEvent";
constexpr char kNotConfiguredError[] =
    "the monitor's PlugwatchState has no mount watch: its Configure did not call "
    "PlugwatchState.Configure";

struct ModuleState {
  PyObject* module = nullptr;
  PyObject* raise_windows_error = nullptr;
  PyObject* base_class = nullptr;
  port::VolumeSources sources;
};
ModuleState state;

py::module_ Module() { return py::reinterpret_borrow<py::module_>(state.module); }

// The monitor's end of the mount-table watch and the three callbacks, kept
// as given: an event for a callback given as None fails as the call would.
struct PlugwatchState {
  // Shared so a running monitor keeps its watch through a second Configure.
  std::shared_ptr<port::DeviceWatch> watch;
  py::object arrive_callback = py::none();
  py::object remove_callback = py::none();
  py::object stop_callback = py::none();
};

// Stores `value` in `field`; the value it held is dropped guarded, since
// freeing an old callback may run Python code.
void Replace(py::object& field, py::object value) {
  std::swap(field, value);
  Discard(std::move(value));
}

void Configure(PlugwatchState& self, py::object arrive, py::object remove, py::object stop) {
  Discard(CallPython(GetAttr(Module(), "_RegisterPlugwatchWindowClass")));
  const port::VolumeSources sources = state.sources;
  std::unique_ptr<port::DeviceWatch> watch;
  int error = 0;
  {
    // Reading the mount table and the devices may block.
    const ScopedInterpreterUnlock unlocked;
    error = port::DeviceWatch::Open(sources, &watch);
  }
  if (error != 0) {
    RaiseWindowsError(py::reinterpret_borrow<py::object>(state.raise_windows_error), error);
  }
  self.watch = std::move(watch);
  Replace(self.arrive_callback, std::move(arrive));
  Replace(self.remove_callback, std::move(remove));
  Replace(self.stop_callback, std::move(stop));
}

// What follows runs on the monitor thread, which the exiting interpreter may
// end inside any call into Python. No catch handler calls Python: each takes
// the error out (CatchPythonError), and the code after it reports it.

// Prints what escaped the event's handling, then reports it as unraisable.
void ReportUnraisable(PythonError& error) {
  RunPython([&] { PyErr_Display(error.type().ptr(), error.value().ptr(), error.trace().ptr()); });
  error.WriteUnraisable(py::str(kUnraisableContext));
}

void StopAfterFatalFailure(const py::module_& module, py::handle stop) {
  Log(module, "error", "Failure was fatal, ending monitor.");
  if (!TruthOf(stop)) {
    Log(module, "warning", "No stop callback was defined.");
    return;
  }
  PythonError failure = CatchPythonError([&] { Discard(CallPython(stop)); });
  if (!failure) return;
  {
    const ScopedHandledError handled(failure);
    Log(module, "exception", "Error while trying to stop monitor.");
  }
  failure.Throw();
}

// Logs the failure of an event's callback with its traceback and, when the
// host judges it fatal, stops the monitor. Throws what fails on the way.
void ReportCallbackFailure(const PlugwatchState& self, const port::MountChange& change,
                           const py::str& path, const PythonError& failure) {
  const py::module_ module = Module();
  const ScopedHandledError handled(failure);
  const OwnedObject info(CallPython(GetAttr(GetAttr(module, "sys"), "exc_info")));
  const OwnedObject value(RunPython([&] { return py::object(info[py::int_(1)]); }));
  Log(module, "exception", "Volume %s callback for %s failed.",
      change.added ? "arrival" : "removal", path);
  const OwnedObject fatal(
      CallPython(GetAttr(GetAttr(module, "fatal_exceptions"), "IsFatal"), value));
  if (TruthOf(fatal)) {
    const OwnedObject stop(self.stop_callback);
    StopAfterFatalFailure(module, stop);
  }
}

// One mount or unmount: calls its callback under the interpreter lock.
// Raises nothing; what cannot be handled is reported as unraisable. Returns
// a stop (KeyboardInterrupt, SystemExit, GreenletExit, a framework's
// Timeout) raised on the way, unreported: it is no failure of the callback,
// and ends the monitor's run. Drops the event once the interpreter is
// finalising.
PythonError HandleEvent(PlugwatchState& self, const port::MountChange& change) {
  const ScopedInterpreterLock lock;
  if (!lock.held()) return PythonError();
  PythonError stop;
  PythonError escaped = CatchPythonError([&] {
    // A callback that configures the state again drops the state's own
    // reference to it, leaving this one the last.
    const OwnedObject callback(change.added ? self.arrive_callback : self.remove_callback);
    const py::str path = FsDecode(change.mount_point);
    PythonError failure = CatchPythonError([&] { Discard(CallPython(callback, path)); });
    if (failure.IsInterrupt()) {
      stop = std::move(failure);
    } else if (failure) {
      ReportCallbackFailure(self, change, path, failure);
    }
  });
  if (escaped.IsInterrupt()) return escaped;
  if (escaped) ReportUnraisable(escaped);
  return stop;
}

// Reads the table again and hands each change to HandleEvent, until one
// returns a stop, left in `stop`. Runs without the interpreter lock; returns
// 0 or an errno value.
int DispatchChanges(PlugwatchState& self, port::DeviceWatch& watch, PythonError* stop) {
  std::vector<port::MountChange> changes;
  const int error = watch.TakeChanges(&changes);
  for (const port::MountChange& change : changes) {
    *stop = HandleEvent(self, change);
    if (*stop) break;
  }
  return error;
}

// Whether `frame` runs the code of `function`.
bool Runs(PyFrameObject* frame, py::handle function) {
  const OwnedObject code(GetAttr(function, "__code__"));
  PyCodeObject* const running = PyFrame_GetCode(frame);
  const bool same = code.ptr() == reinterpret_cast<PyObject*>(running);
  Py_DECREF(running);
  return same;
}

// Whether nothing but a thread's bootstrap lies beneath the running Run, so
// that no code of the host's could take a stop that leaves it: Run is
// called by the base class's own run() on the thread start() made for the
// monitor, is the target of a threading.Thread, or is the function a thread
// of the system runs (no Python frame beneath it, off the main thread, in
// its thread's first greenlet). Anywhere else the host's code (its own try,
// a subclass's own run(), an executor's worker, a greenlet's run) gets the
// stop as Run raises it.
bool OnlyABootstrapBeneath() {
  PyFrameObject* const caller = PyEval_GetFrame();
  if (caller == nullptr) {
    if (_PyOS_IsMainThread()) return false;
    const OwnedObject modules(GetAttr(GetAttr(Module(), "sys"), "modules"));
    const OwnedObject greenlet(RunPython([&] { return modules.attr("get")("greenlet"); }));
    return greenlet.is_none() ||
           OwnedObject(GetAttr(OwnedObject(CallPython(GetAttr(greenlet, "getcurrent"))),
                               "parent"))
               .is_none();
  }
  const OwnedObject threading(
      RunPython([] { return py::object(py::module_::import("threading")); }));
  const OwnedObject thread_class(GetAttr(threading, "Thread"));
  if (!Runs(caller, OwnedObject(GetAttr(thread_class, "run"))) &&
      !Runs(caller, OwnedObject(GetAttr(state.base_class, "run")))) {
    return false;
  }
  PyFrameObject* const bootstrap = PyFrame_GetBack(caller);
  const bool from_bootstrap =
      bootstrap != nullptr && Runs(bootstrap, OwnedObject(GetAttr(thread_class, "_bootstrap_inner")));
  Py_XDECREF(bootstrap);
  return from_bootstrap;
}

// A KeyboardInterrupt or SystemExit that ends Run where only a thread's
// bootstrap lies beneath it (OnlyABootstrapBeneath), which would drop a
// SystemExit without a word and report a KeyboardInterrupt again after
// any report of ours: reported here, once, and then the thread ends
// quietly. Under gevent's patched threading that thread is a greenlet of
// the hub's thread, where a signal lands in whichever greenlet runs: the
// stop is the main greenlet's, raised there as gevent raises one from a
// greenlet of its own, once the main greenlet waits again. On a thread of
// the system it is logged. Returns whether it was reported; a stop that
// leaves Run to the host's code is not. `reporting` is set once nothing but
// the report itself is left to run: a stop raised before that left the
// first unreported.
bool ReportStopOfTheThread(const PythonError& stop, bool* reporting) {
  if (!stop.Matches(py::make_tuple(py::handle(PyExc_KeyboardInterrupt),
                                   py::handle(PyExc_SystemExit))) ||
      !OnlyABootstrapBeneath()) {
    return false;
  }
  const py::module_ module = Module();
  const OwnedObject modules(GetAttr(GetAttr(module, "sys"), "modules"));
  const OwnedObject monkey(RunPython([&] { return modules.attr("get")("gevent.monkey"); }));
  if (!monkey.is_none() &&
      TruthOf(OwnedObject(CallPython(GetAttr(monkey, "is_module_patched"), "threading")))) {
    const OwnedObject greenlet(RunPython([&] { return modules.attr("get")("greenlet"); }));
    const OwnedObject current(CallPython(GetAttr(greenlet, "getcurrent")));
    if (!OwnedObject(GetAttr(current, "parent")).is_none()) {
      const OwnedObject gevent(RunPython([&] { return py::object(modules["gevent"]); }));
      const OwnedObject hub(CallPython(GetAttr(gevent, "get_hub")));
      const OwnedObject handle_system_error(GetAttr(hub, "handle_system_error"));
      *reporting = true;
      Discard(CallPython(handle_system_error, stop.type(), stop.value(),
                         stop.trace() ? stop.trace() : py::none()));
      return true;
    }
  }
  const ScopedHandledError handled(stop);
  const OwnedObject name(GetAttr(stop.type(), "__name__"));
  *reporting = true;
  Log(module, "exception", "Monitor stopped by %s.", name);
  return true;
}

void RegisterPlugwatchWindowClass() {}

// ---------------------------------------------------------------------------
// The monitor thread class.

void PlugwatchInit(py::object self, py::args args, py::kwargs kwargs) {
  self.attr("handler") = kwargs.attr("pop")("handler");
  self.attr("_state") = py::none();
  py::list base_args;
  base_args.append(self);
  base_args.append("Plugwatch");
  for (py::handle arg : args) base_args.append(arg);
  py::reinterpret_borrow<py::object>(state.base_class)
      .attr("__init__")(*py::tuple(base_args), **kwargs);
}

// Pushes the event built by volume_handler.`event_class` from `path` to the
// thread's handler.
void PushEvent(py::handle self, const char* event_class, py::handle path) {
  const OwnedObject event(
      CallPython(GetAttr(GetAttr(Module(), "volume_handler"), event_class), path));
  Discard(CallPython(GetAttr(GetAttr(self, "handler"), "Push"), event));
}

void Arrived(py::object self, py::object driveletter) {
  PushEvent(self, "MountEvent", driveletter);
}

void Removed(py::object self, py::object driveletter) {
  PushEvent(self, "UnmountEvent", driveletter);
}

// The watches that monitors' runs wait on, by monitor object: Stop wakes
// its monitor's run whatever the host did with _state since (configured it
// again, replaced it, set it to None). An entry lives while its Run does,
// and Run holds the monitor, so no other object takes its address
// meanwhile.
class RunningWatches {
 public:
  void Add(const PyObject* monitor, port::DeviceWatch* watch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    watches_.emplace(monitor, watch);
  }

  void Remove(const PyObject* monitor, const port::DeviceWatch* watch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto [first, last] = watches_.equal_range(monitor);
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second == watch) {
        watches_.erase(entry);
        return;
      }
    }
  }

  bool Has(const PyObject* monitor) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return watches_.count(monitor) != 0;
  }

  // Wakes every run of `monitor`.
  void Wake(const PyObject* monitor) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto [first, last] = watches_.equal_range(monitor);
    for (auto entry = first; entry != last; ++entry) entry->second->Wake();
  }

 private:
  std::mutex mutex_;
  std::unordered_multimap<const PyObject*, port::DeviceWatch*> watches_;
};

RunningWatches& Running() {
  static RunningWatches* const running = new RunningWatches();
  return *running;
}

// Makes `watch` the one Stop wakes for `monitor` while Run runs, however
// Run ends.
class RunningWatch {
 public:
  RunningWatch(py::handle monitor, port::DeviceWatch* watch)
      : monitor_(monitor.ptr()), watch_(watch) {
    Running().Add(monitor_, watch_);
  }
  ~RunningWatch() { Running().Remove(monitor_, watch_); }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

 private:
  const PyObject* const monitor_;
  port::DeviceWatch* const watch_;
};

bool ShouldStop(py::handle self) {
  const OwnedObject should_stop(CallPython(GetAttr(self, "ShouldStop")));
  return TruthOf(should_stop);
}

// The run's hold on its watch, let go when Run ends however it ends, the
// state's own hold included: the watch's descriptors close then, not when
// the collector frees the state (which its callbacks, the monitor's own
// methods, keep in a reference cycle with the monitor).
class WatchOfRun {
 public:
  explicit WatchOfRun(PlugwatchState& state) : state_(state), watch_(state.watch) {}
  ~WatchOfRun() {
    // A state configured again meanwhile holds another watch: the host's.
    if (state_.watch == watch_) state_.watch.reset();
  }
  WatchOfRun(const WatchOfRun&) = delete;
  WatchOfRun& operator=(const WatchOfRun&) = delete;

  port::DeviceWatch* get() const { return watch_.get(); }

 private:
  PlugwatchState& state_;
  const std::shared_ptr<port::DeviceWatch> watch_;
};

// Waits for the watch's descriptor to become readable. A run that shares
// its OS thread with other code of the host (a greenlet, gevent's
// monkey.patch_all making the monitor's thread one, or a run on the main
// thread) waits through the host's own select.poll, looked up when the run
// starts: cooperative where the host made it so, so its other greenlets run
// meanwhile; otherwise the system's poll, which lets the interpreter lock go
// and lets the main thread's signal handlers run. A host whose select has no
// poll (green select modules drop it) is waited on through its
// select.select, cooperative there in the same way. A run on a thread of
// its own waits in the watch itself with the lock released: the host's
// cooperative poll would make that thread a scheduler of its own, which
// outlives the thread.
class MonitorWait {
 public:
  explicit MonitorWait(port::DeviceWatch& watch) : MonitorWait(watch, Made(watch.ready_fd())) {}

  void Wait() const {
    if (!wait_.is_none()) {
      Discard(bindings::CallPythonWithArgs(wait_, arguments_));
      watch_.Clear();
      return;
    }
    int error = 0;
    {
      const ScopedInterpreterUnlock unlocked;
      error = watch_.Wait();
    }
    if (error != 0) {
      RaiseWindowsError(py::reinterpret_borrow<py::object>(state.raise_windows_error), error);
    }
  }

 private:
  MonitorWait(port::DeviceWatch& watch, std::pair<py::object, py::object> made)
      : watch_(watch), wait_(std::move(made.first)), arguments_(std::move(made.second)) {}

  // What to call, and with what; None where the watch waits itself.
  static std::pair<py::object, py::object> Made(int fd) {
    if (!SharesItsThread()) return {py::none(), py::tuple()};
    const OwnedObject select(RunPython([] { return py::object(py::module_::import("select")); }));
    if (!RunPython([&] { return py::hasattr(select, "poll"); })) {
      return {GetAttr(select, "select"),
              py::make_tuple(py::make_tuple(fd), py::tuple(), py::tuple())};
    }
    const OwnedObject poller(CallPython(GetAttr(select, "poll")));
    const OwnedObject readable(GetAttr(select, "POLLIN"));
    Discard(CallPython(GetAttr(poller, "register"), fd, readable));
    return {GetAttr(poller, "poll"), py::tuple()};
  }

  static bool SharesItsThread() {
    const OwnedObject threading(
        RunPython([] { return py::object(py::module_::import("threading")); }));
    const OwnedObject current(CallPython(GetAttr(threading, "current_thread")));
    const OwnedObject main(CallPython(GetAttr(threading, "main_thread")));
    if (current.is(main)) return true;
    // A greenlet other than its thread's first one.
    const OwnedObject modules(GetAttr(GetAttr(Module(), "sys"), "modules"));
    const OwnedObject greenlet(RunPython([&] { return modules.attr("get")("greenlet"); }));
    if (greenlet.is_none()) return false;
    const OwnedObject running(CallPython(GetAttr(greenlet, "getcurrent")));
    return !OwnedObject(GetAttr(running, "parent")).is_none();
  }

  port::DeviceWatch& watch_;
  const OwnedObject wait_;
  const OwnedObject arguments_;
};

// The monitor's run, which Run wraps.
void RunEventLoop(py::object self) {
  const py::module_ module = Module();
  // The host may replace _state meanwhile; this frame then holds the last
  // reference.
  const OwnedObject state_object(CallPython(GetAttr(module, "PlugwatchState")));
  SetAttr(self, "_state", state_object);
  Discard(CallPython(GetAttr(state_object, "Configure"), GetAttr(self, "Arrived"),
                     GetAttr(self, "Removed"), GetAttr(self, "Stop")));
  PlugwatchState& plugwatch = state_object.cast<PlugwatchState&>();
  const WatchOfRun watch(plugwatch);
  if (watch.get() == nullptr) throw std::runtime_error(kNotConfiguredError);
  // Before the first ShouldStop: a Stop that finds no run yet has already
  // made it true.
  const RunningWatch running(self, watch.get());
  SetAttr(self, "_window_handle", py::int_(watch.get()->ready_fd()));
  const MonitorWait ready(*watch.get());
  for (;;) {
    if (ShouldStop(self)) break;
    ready.Wait();
    if (ShouldStop(self)) break;
    int error = 0;
    PythonError stop;
    {
      const ScopedInterpreterUnlock unlocked;
      error = DispatchChanges(plugwatch, *watch.get(), &stop);
    }
    if (stop) stop.Throw();
    if (error != 0) {
      Log(module, "error", "Could not read the mount table: %s",
          port::CLocaleStrerror(error).c_str());
    }
  }
  Log(module, "debug", "Done with event loop.");
}

// A stop ends the run wherever it lands (a callback, the host's ShouldStop,
// a cooperative wait), and is reported once the run has ended whole, or
// leaves Run to the host's code.
void Run(py::object self) {
  PythonError stop = CatchPythonError([&] { RunEventLoop(self); });
  // A stop raised meanwhile (a second SIGINT, a kill while the main
  // greenlet runs) leaves in its place. One raised before the report itself
  // began is reported in its place: the thread's bootstrap would swallow
  // both. A stop whose report failed leaves Run all the same.
  while (stop.IsInterrupt()) {
    bool reporting = false;
    bool reported = false;
    PythonError failed =
        CatchPythonError([&] { reported = ReportStopOfTheThread(stop, &reporting); });
    if (failed.IsInterrupt()) {
      stop = std::move(failed);
      if (!reporting) continue;
    } else if (failed) {
      failed.WriteUnraisable(py::str(kUnraisableContext));
    } else if (reported) {
      return;
    }
    break;
  }
  if (stop) stop.Throw();
}

void Stop(py::object self) {
  Discard(CallPython(GetAttr(state.base_class, "Stop"), self));
  const OwnedObject state_object(GetAttr(self, "_state"));
  if (!TruthOf(state_object) && !Running().Has(self.ptr())) {
    Log(Module(), "info", "Window not found, not notifying it.");
    return;
  }
  Log(Module(), "info", "Posting stop message to window message queue.");
  Running().Wake(self.ptr());
}


py::object MakePlugwatchClass(const py::object& base) {
  py::dict body;
  body["__module__"] = "windows.plugwatch";
  body["__doc__"] = kPlugwatchDoc;
  const py::object type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type("Plugwatch", py::make_tuple(base), body);
  cls.attr("__init__") =
      ForwardingFunction("windows.plugwatch", "Plugwatch.__init__", "__init__",
                         py::cpp_function(&PlugwatchInit, py::name("_PlugwatchInit")));
  AddMethod(cls, "Arrived", &Arrived, py::arg("driveletter"));
  AddMethod(cls, "Removed", &Removed, py::arg("driveletter"));
  AddMethod(cls, "Run", &Run);
  AddMethod(cls, "Stop", &Stop);
  AddMethod(cls, "Pause", [](py::object) {});
  AddMethod(cls, "Resume", [](py::object) {});
  return cls;
}

// ---------------------------------------------------------------------------
// PlugwatchState's callbacks are owned references the cycle collector sees.

int TraverseState(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().holder_constructed()) {
    return 0;
  }
  PlugwatchState& plugwatch = py::cast<PlugwatchState&>(py::handle(self));
  Py_VISIT(plugwatch.arrive_callback.ptr());
  Py_VISIT(plugwatch.remove_callback.ptr());
  Py_VISIT(plugwatch.stop_callback.ptr());
  return 0;
}

int ClearState(PyObject* self) {
  if (!reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().holder_constructed()) {
    return 0;
  }
  PlugwatchState& plugwatch = py::cast<PlugwatchState&>(py::handle(self));
  plugwatch.arrive_callback = py::none();
  plugwatch.remove_callback = py::none();
  plugwatch.stop_callback = py::none();
  return 0;
}

void SetupStateType(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = &TraverseState;
  type->tp_clear = &ClearState;
}

void SetVolumeSources(std::string mountinfo, std::string sys, std::string dev) {
  state.sources = {std::move(mountinfo), std::move(sys), std::move(dev)};
}

// The type PlugwatchState, made by the first import that gets this far.
// pybind11 registers a C++ type once per process, so an import after a
// failed one takes the type made then, while it lives.
py::object StateType(py::module_& module) {
  if (const py::detail::type_info* made = py::detail::get_type_info(typeid(PlugwatchState))) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(made->type));
  }
  py::class_<PlugwatchState> state_class(module, "PlugwatchState",
                                         py::custom_type_setup(&SetupStateType), kStateDoc);
  state_class.def(py::init<>())
      .def("Configure", &Configure, py::arg("arrive"), py::arg("remove"), py::arg("stop"),
           kConfigureDoc)
      .def("__reduce__", [](py::object) -> py::object { throw py::type_error(kPickleError); });
  state_class.attr("__setstate__") = ForwardingFunction(
      "windows.plugwatch", "PlugwatchState.__setstate__", "__setstate__",
      py::cpp_function([](py::object, py::object) { throw py::type_error(kPickleError); },
                       py::name("_RefuseSetState")));
  return std::move(state_class);
}

void InitPlugwatch(py::module_& module) {
  state.module = module.ptr();
  module.attr("PlugwatchState") = StateType(module);
  state.raise_windows_error = BindRaiseWindowsError().release().ptr();
  module.attr("logging") = py::module_::import("logging");
  module.attr("sys") = py::module_::import("sys");
  module.attr("fatal_exceptions") = py::module_::import("common.fatal_exceptions");
  module.attr("sync_client_thread") = py::module_::import("common.sync_client_thread");
  module.attr("volume_handler") = py::module_::import("common.volume_handler");
  module.attr("LOGGER") = module.attr("logging").attr("getLogger")("plugwatch");
  const py::object base = module.attr("sync_client_thread").attr("SyncClientThread");
  state.base_class = base.inc_ref().ptr();
  module.attr("Plugwatch") = MakePlugwatchClass(base);
  module.def("_RegisterPlugwatchWindowClass", &RegisterPlugwatchWindowClass, kRegisterDoc);
  module.attr("__test__") = py::dict();
  module.def("_SetVolumeSources", &SetVolumeSources, py::arg("mountinfo"), py::arg("sys"),
             py::arg("dev"),
             "Watches the mount table at other paths (fixture trees) from the next Configure.");
}

PyModuleDef module_def;

}  // namespace
}  // namespace windows
}  // namespace orbin

extern "C" PYBIND11_EXPORT PyObject* PyInit_plugwatch() {
  return orbin::windows::MakeModule("plugwatch", orbin::windows::kModuleDoc,
                                    &orbin::windows::module_def, &orbin::windows::InitPlugwatch,
                                    [] { orbin::windows::state = {}; });
}
