// Python view of the push options record and of the push notification
// manager.
//
// The manager calls its four host objects by plain pointer, so the Python
// object keeps them alive for as long as it exists, and refuses None for
// them: the native constructor calls the network delegate at once. Each
// step of the manager holds the Python object, so that a host dropping it
// inside a call the step makes (or a collection that frees it there) frees
// the manager and its host objects only once the step has ended. Once
// Python deallocates that object (before it clears a subclass's
// attributes, whose __del__ may complete a request or run a task), every
// way in does nothing. While a garbage collection has found the object
// unreachable and runs finalisers, whichever order it takes, a call or
// request operation waits: it runs once the collection has ended if a
// __del__ kept the manager (on the manager's thread: after a collection
// that ended on another, at the end of one on its thread or at its next
// way in), and goes with the manager otherwise; a way in that cannot wait
// (a question the host asks) does nothing. The manager leaves the live
// managers as its destruction begins, so a collection that its freeing
// runs finds nothing to run on it. While a step
// runs in one greenlet, a way in from another greenlet of the thread is
// refused as one from another thread. Of two exceptions the host raised in
// one step, a KeyboardInterrupt or SystemExit is the one raised.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "absl/time/time.h"
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/byte_text.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/py_object_handle.h"
#include "orbin/bindings/python_callback.h"
#include "orbin/bindings/status_for_python.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/push_notification_manager.h"
#include "orbin/invalidations/push_notification_manager_options.h"
#include "orbin/invalidations/tellan_auth_data.h"
#include "orbin/threading/task_executor.h"
#include "orbin/transport/http_client.h"
#include "orbin/util/steps.h"

// The collector's marks on the objects it examines.
#undef _PyGC_FINALIZED  // defined again, the same way, by the collector's header
#define Py_BUILD_CORE 1
#include "internal/pycore_gc.h"
#undef Py_BUILD_CORE

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

using invalidations::PushNotificationManagerOptions;

// Text fields read strictly as UTF-8 and take str (stored UTF-8 encoded) or
// bytes (stored as given).
template <std::string PushNotificationManagerOptions::*field>
void DefText(py::class_<PushNotificationManagerOptions>& options, const char* name) {
  options.def_property(
      name,
      [](const PushNotificationManagerOptions& self) -> const std::string& {
        return self.*field;
      },
      [](PushNotificationManagerOptions& self, ByteText text) {
        self.*field = std::string(text.view);
      });
}

// Durations cross as whole units, truncated toward zero.
template <absl::Duration PushNotificationManagerOptions::*field,
          int64_t (*to_units)(absl::Duration), absl::Duration (*from_units)(int64_t)>
void DefDuration(py::class_<PushNotificationManagerOptions>& options, const char* name) {
  options.def_property(
      name, [](const PushNotificationManagerOptions& self) { return to_units(self.*field); },
      [](PushNotificationManagerOptions& self, int64_t units) {
        self.*field = from_units(units);
      });
}

absl::Duration FromSeconds(int64_t seconds) { return absl::Seconds(seconds); }
absl::Duration FromMilliseconds(int64_t milliseconds) {
  return absl::Milliseconds(milliseconds);
}

// A Python callback that receives every status as one its Status enum
// names; empty when `callback` is.
template <typename... Rest>
std::function<void(vessa::lx::Status, Rest...)> NamingStatus(
    std::function<void(vessa::lx::Status, Rest...)> callback) {
  if (!callback) return callback;
  return [callback = std::move(callback)](vessa::lx::Status status, Rest... rest) {
    callback(StatusForPython(status), std::forward<Rest>(rest)...);
  };
}

// The managers alive, by their native objects. Guarded by the interpreter
// lock, as everything below is.
std::unordered_set<const invalidations::PushNotificationManager*>& LiveManagers() {
  static auto* const managers =
      new std::unordered_set<const invalidations::PushNotificationManager*>();
  return *managers;
}

// The managers that held calls while a collection decided whether they
// are freed; their calls run once it has ended.
std::unordered_set<invalidations::PushNotificationManager*>& ManagersInDoubt() {
  static auto* const managers = new std::unordered_set<invalidations::PushNotificationManager*>();
  return *managers;
}

// Keeps `manager` among the live managers while a copy of the result lives.
// The manager lets go of it as its destruction begins (the keep-alive holds
// it), so that no collection's end runs work on it from then on.
std::shared_ptr<const void> RegisterLiveManager(invalidations::PushNotificationManager* manager) {
  LiveManagers().insert(manager);
  return std::shared_ptr<const void>(manager, [](const void* registered) {
    auto* const going = static_cast<invalidations::PushNotificationManager*>(
        const_cast<void*>(registered));
    LiveManagers().erase(going);
    ManagersInDoubt().erase(going);
  });
}

// The Python object that owns `manager`, or none.
py::handle OwnerOf(const invalidations::PushNotificationManager* manager) {
  return py::detail::get_object_handle(
      manager, py::detail::get_type_info(typeid(invalidations::PushNotificationManager)));
}

// The Python exception `raised` holds (a copy), or none when it is native.
// REQUIRES: the interpreter lock is held.
PythonError PythonErrorIn(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const py::error_already_set& error) {
    return PythonError::CopyOf(error);
  } catch (...) {
  }
  return PythonError();
}

// The list the collector calls at each collection's start and end: the one
// gc.callbacks named when the module was imported, which the collector
// keeps whatever the name is bound to later.
PyObject* CollectorCallbacks() {
  static PyObject* const callbacks = [] {
    PyObject* const gc = PyImport_ImportModule("gc");
    PyObject* const list = gc != nullptr ? PyObject_GetAttrString(gc, "callbacks") : nullptr;
    Py_XDECREF(gc);
    PyErr_Clear();
    return list != nullptr && PyList_Check(list) ? list : nullptr;
  }();
  return callbacks;
}

PyObject* AtCollectionPhase(PyObject* self, PyObject* const* args, Py_ssize_t count);

// The collector's entry that runs held calls; kept for the life of the
// process.
PyObject* CollectionEntry() {
  static PyMethodDef definition = {
      "push_road_calls_held_through_the_collection",
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(AtCollectionPhase)),
      METH_FASTCALL, nullptr};
  static PyObject* const entry = PyCFunction_New(&definition, nullptr);
  return entry;
}

// Runs the calls held by the managers the collection that ended kept.
void RunCallsHeldThroughTheCollection() {
  std::unordered_set<invalidations::PushNotificationManager*> in_doubt;
  in_doubt.swap(ManagersInDoubt());
  for (invalidations::PushNotificationManager* manager : in_doubt) {
    // Calls run so far may have let go of it.
    if (LiveManagers().count(manager) == 0) continue;
    // Named should its calls raise; they may let go of it meanwhile.
    const py::object owner = py::reinterpret_borrow<py::object>(OwnerOf(manager));
    std::exception_ptr thrown;
    try {
      manager->RunHeldCalls();
    } catch (const std::exception&) {
      thrown = std::current_exception();
    }
    // A collection that ended on another thread than the manager's cannot
    // run its calls: they wait for one that ends on its thread (or for its
    // next way in), rather than for nothing.
    if (LiveManagers().count(manager) != 0 && manager->has_held_calls()) {
      ManagersInDoubt().insert(manager);
    }
    if (!thrown) continue;
    // No caller to raise it to: the collection runs inside whatever the
    // thread was doing.
    PythonError error = PythonErrorIn(thrown);
    if (error) {
      HandleCallbackError(std::move(error), owner);
    } else {
      ORBIN_LOG(kError) << "A call held through a collection failed: "
                        << orbin::Steps::DescribeForLog(orbin::Steps::kNativeRaises, thrown);
    }
  }
}

// A gc.callbacks entry, there only while calls are held or until the
// collector's list lets it go: at a collection's end it runs the calls
// held through it. A C function, so the collector's call costs little.
PyObject* AtCollectionPhase(PyObject* /*self*/, PyObject* const* args, Py_ssize_t count) {
  if (count < 1 || !PyUnicode_Check(args[0]) ||
      PyUnicode_CompareWithASCIIString(args[0], "stop") != 0) {
    Py_RETURN_NONE;
  }
  RunCallsHeldThroughTheCollection();
  // The collector walks its list by index while calling it: an entry taken
  // out before the end would make it pass over the next one. The last one
  // may go.
  PyObject* const callbacks = CollectorCallbacks();
  if (ManagersInDoubt().empty() && callbacks != nullptr) {
    const Py_ssize_t size = PyList_GET_SIZE(callbacks);
    if (size > 0 && PyList_GET_ITEM(callbacks, size - 1) == CollectionEntry()) {
      PyList_SetSlice(callbacks, size - 1, size, nullptr);
    }
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

// Adds the entry to the collector's list unless it is there (the host may
// have cleared the list).
void RunHeldCallsAtTheCollectionsEnd() {
  PyObject* const entry = CollectionEntry();
  PyObject* const callbacks = CollectorCallbacks();
  if (entry == nullptr || callbacks == nullptr) return;
  if (PySequence_Contains(callbacks, entry) == 0) PyList_Append(callbacks, entry);
  PyErr_Clear();
}

// Whether the collection under way found `owner` unreachable: it is
// running finalisers (or clearing what they did not keep), and whether the
// owner is freed depends on what they do. The collector marks such objects
// from the moment it found them until it either frees them or sees that a
// finaliser kept them, whatever order it finalises them in, and whatever
// the host's gc.callbacks hold.
// REQUIRES: the interpreter lock is held.
bool AmongTheCollectionsGarbage(const py::handle owner) {
  return PyObject_IS_GC(owner.ptr()) &&
         (_Py_AS_GC(owner.ptr())->_gc_prev & _PyGC_PREV_MASK_COLLECTING) != 0;
}

// What a way into `manager` finds of the Python object that owns it: a
// strong reference held until the step ends (let go of under the
// interpreter lock; null once there is no owner, or while the interpreter
// is finalising); going once it is being deallocated (a hold would bring it
// back to life); in doubt while a collection has found it unreachable,
// when calls wait to see whether it lives on.
orbin::Steps::OwnerHold HoldPythonOwner(invalidations::PushNotificationManager* manager) {
  using Fate = orbin::Steps::OwnerHold::Fate;
  ScopedInterpreterLock lock;
  if (!lock.held()) return {};
  const py::handle owner = OwnerOf(manager);
  if (!owner) return {};
  if (Py_REFCNT(owner.ptr()) == 0) return {Fate::kGoing, nullptr};
  if (AmongTheCollectionsGarbage(owner)) {
    ManagersInDoubt().insert(manager);
    RunHeldCallsAtTheCollectionsEnd();
    return {Fate::kInDoubt, nullptr};
  }
  return {Fate::kLives,
          std::make_shared<const PyObjectHandle>(py::reinterpret_borrow<py::object>(owner))};
}

// The greenlet running on the calling thread, when the host has imported
// greenlet and runs another than the thread's main one; else 0, as a host
// without greenlets has one stack per thread. (A greenlet is alive while it
// runs, so no other has its address then.)
uintptr_t CurrentGreenlet() {
  ScopedInterpreterLock lock;
  if (!lock.held()) return 0;
  // Saved and restored: a step may begin while an error is being handled.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  uintptr_t identity = 0;
  // Kept for the life of the process, as interned names are.
  static PyObject* const name = PyUnicode_InternFromString("greenlet");
  if (PyObject* const module = name != nullptr ? PyImport_GetModule(name) : nullptr) {
    PyObject* const current = PyObject_CallMethod(module, "getcurrent", nullptr);
    PyObject* const parent =
        current != nullptr ? PyObject_GetAttrString(current, "parent") : nullptr;
    if (parent != nullptr && parent != Py_None) identity = reinterpret_cast<uintptr_t>(current);
    Py_XDECREF(parent);
    Py_XDECREF(current);
    Py_DECREF(module);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return identity;
}

// How the manager's steps tell the host's raises apart: a KeyboardInterrupt
// or SystemExit stops the host and outranks any other raise.
bool StopsTheHost(const std::exception_ptr& raised) {
  ScopedInterpreterLock lock;
  return lock.held() && PythonErrorIn(raised).IsInterrupt();
}

std::string DescribeRaise(const std::exception_ptr& raised) {
  ScopedInterpreterLock lock;
  if (!lock.held()) return "an exception (the interpreter is finalising)";
  const PythonError error = PythonErrorIn(raised);
  return error ? error.Text() : orbin::Steps::kNativeRaises.describe(raised);
}

constexpr orbin::Steps::RaiseClassifier kPythonRaises = {StopsTheHost, DescribeRaise};

void BindOptions(const py::module_& module) {
  using Options = PushNotificationManagerOptions;
  py::class_<Options> options(module, "PushNotificationManagerOptions",
                              "Push notification manager options.");
  options.def(py::init<>(), "Constructor.");
  DefText<&Options::tellan_web_api_key>(options, "tellan_web_api_key");
  DefText<&Options::app_identifier>(options, "app_identifier");
  DefText<&Options::ostrel_stream_base_uri>(options, "ostrel_stream_base_uri");
  DefText<&Options::ostrel_connection_base_uri>(options, "ostrel_connection_base_uri");
  DefText<&Options::device_checkin_base_uri>(options, "device_checkin_base_uri");
  DefText<&Options::device_registration_base_uri>(options, "device_registration_base_uri");
  DefDuration<&Options::tellan_token_ttl, absl::ToInt64Seconds, FromSeconds>(
      options, "tellan_token_ttl_secs");
  DefDuration<&Options::ostrel_stream_max_idle, absl::ToInt64Seconds, FromSeconds>(
      options, "ostrel_stream_max_idle_secs");
  DefDuration<&Options::ostrel_connection_max_idle, absl::ToInt64Seconds, FromSeconds>(
      options, "ostrel_connection_max_idle_secs");
  DefText<&Options::quadrel_base_uri>(options, "quadrel_base_uri");
  DefDuration<&Options::exponential_backoff_start, absl::ToInt64Milliseconds,
              FromMilliseconds>(options, "exponential_backoff_start_ms");
  DefDuration<&Options::exponential_backoff_limit, absl::ToInt64Milliseconds,
              FromMilliseconds>(options, "exponential_backoff_limit_ms");
  options.def_readwrite("exponential_backoff_multiplier",
                        &Options::exponential_backoff_multiplier);
}

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_push_notification_manager(const py::module_& module) {
  using orbin::HttpClient;
  using orbin::MetricsDelegate;
  using orbin::TaskExecutor;
  using orbin::bindings::ByteText;
  using orbin::bindings::CallbackArg;
  using orbin::bindings::NamingStatus;
  using orbin::invalidations::NetworkDelegate;
  using orbin::invalidations::PushNotificationManager;
  using orbin::invalidations::PushNotificationManagerOptions;
  using orbin::invalidations::TellanAuthData;
  using Status = vessa::lx::Status;

  module.doc() = "push_notification_manager bindings.";
  orbin::bindings::BindOptions(module);
  // Found now: the host may bind the name to another list later.
  orbin::bindings::CollectorCallbacks();

  // The host objects are taken by reference so that None is refused with
  // TypeError, and kept alive (keep_alive) until the manager is freed.
  py::class_<PushNotificationManager>(
      module, "PushNotificationManager", "Push notification manager.")
      .def(py::init([](const PushNotificationManagerOptions& options,
                       NetworkDelegate& network_delegate, MetricsDelegate& metrics_delegate,
                       TaskExecutor& task_executor, HttpClient& http_client) {
             auto manager = std::make_unique<PushNotificationManager>(
                 options, &network_delegate, &metrics_delegate, &task_executor, &http_client);
             manager->SetKeepAlive(
                 [raw = manager.get(),
                  registered = orbin::bindings::RegisterLiveManager(manager.get())] {
                   return orbin::bindings::HoldPythonOwner(raw);
                 });
             manager->SetRaiseClassifier(orbin::bindings::kPythonRaises);
             manager->SetStackIdentity(orbin::bindings::CurrentGreenlet);
             return manager;
           }),
           "Constructor.", py::arg("options"), py::arg("network_delegate"),
           py::arg("metrics_delegate"), py::arg("task_executor"), py::arg("http_client"),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::keep_alive<1, 6>())
      .def(
          "Start",
          [](PushNotificationManager& self, const TellanAuthData& auth_data,
             int64_t max_retries,
             CallbackArg<Status, const TellanAuthData&> on_connection_callback,
             CallbackArg<const std::string&, int64_t> notification_callback,
             CallbackArg<Status> failure_callback) {
            self.Start(auth_data, max_retries,
                       NamingStatus(std::move(on_connection_callback.function)),
                       std::move(notification_callback.function),
                       NamingStatus(std::move(failure_callback.function)));
          },
          "Starts push notification manager.", py::arg("auth_data"),
          py::arg("max_retries"),
          py::arg("on_connection_callback"), py::arg("notification_callback"),
          py::arg("failure_callback"))
      .def("Restart", &PushNotificationManager::Restart,
           "Restarts a running push manager forcing a re-request of Ostrel token.")
      .def(
          "SubscribeToMyVessa",
          [](PushNotificationManager& self, ByteText access_token, ByteText subscriber_token,
             CallbackArg<Status> callback) {
            self.SubscribeToMyVessa(std::string(access_token.view),
                                    std::string(subscriber_token.view),
                                    NamingStatus(std::move(callback.function)));
          },
          "Listens to changes for the user's My Vessa.", py::arg("access_token"),
          py::arg("subscriber_token"), py::arg("callback"))
      .def(
          "PurgeAuthData",
          [](PushNotificationManager& self, const TellanAuthData& auth_data,
             int64_t max_retries, CallbackArg<Status> callback) {
            self.PurgeAuthData(auth_data, max_retries,
                               NamingStatus(std::move(callback.function)));
          },
          "Purges Tellan auth data from Ostrel servers.  Note it will disconnect if manager is "
          "currently connected.",
          py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"));
}
