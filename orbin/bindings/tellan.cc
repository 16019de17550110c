// Python view of the push client's auth data, and the trampoline through
// which the push road reaches a network delegate written in Python.

#include <cstdint>
#include <functional>

#include "orbin/bindings/binders.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/python_callback.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/tellan_auth_data.h"
#include "pybind11/operators.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

using invalidations::NetworkDelegate;
using invalidations::TellanAuthData;

class PyNetworkDelegate : public NetworkDelegate {
 public:
  bool IsOnline() override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return false;  // the host is exiting
    return IsTrue(CallPython(Lookup("IsOnline")));
  }

  void RecordBrasmoHttpError(int32_t http_code) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("RecordBrasmoHttpError"), py::int_(http_code));
  }

  void RecordBrasmoConnectionTimeout() override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    CallPython(Lookup("RecordBrasmoConnectionTimeout"));
  }

  void ListenForNetworkStatusChange(const std::function<void(bool)>& callback) override {
    ScopedInterpreterLock lock;
    if (!lock.held()) return;
    PythonOverride override = Lookup("ListenForNetworkStatusChange");
    // The callable owns a copy, so the host may keep it and call it later.
    CallPython(override, ToPythonCallable(callback));
  }

 private:
  // REQUIRES: the interpreter lock is held.
  PythonOverride Lookup(const char* operation) const {
    return FindPureOverride<NetworkDelegate>(this, "NetworkDelegate", operation);
  }
};

}  // namespace
}  // namespace bindings
}  // namespace orbin

void init_tellan(const py::module_& module) {
  using orbin::TellanCredentials;
  using orbin::TellanToken;
  using orbin::bindings::CallbackArg;
  using orbin::bindings::PyNetworkDelegate;
  using orbin::invalidations::NetworkDelegate;
  using orbin::invalidations::TellanAuthData;

  module.doc() = "tellan bindings.";

  // The fields are views into the record (they keep it alive), so Python
  // fills a record in place through the messages' ParseFromString. Writing
  // copies (CopyFrom, which keeps a message assigned onto itself).
  py::class_<TellanAuthData>(module, "TellanAuthData", "Tellan auth data.")
      .def(py::init<>(), "Constructor.")
      .def_property(
          "credentials",
          [](TellanAuthData& data) -> TellanCredentials& { return data.credentials; },
          [](TellanAuthData& data, const TellanCredentials& credentials) {
            data.credentials.CopyFrom(credentials);
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "token", [](TellanAuthData& data) -> TellanToken& { return data.token; },
          [](TellanAuthData& data, const TellanToken& token) { data.token.CopyFrom(token); },
          py::return_value_policy::reference_internal)
      .def(py::self == py::self)
      .def(py::self != py::self);

  py::class_<NetworkDelegate, PyNetworkDelegate>(
      module, "NetworkDelegate",
      "This abstract class implements a basic interface for network connectivity.  Clients "
      "should subclass this and implement its methods.")
      .def(py::init<>(), "Constructor.")
      .def("IsOnline", &NetworkDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("RecordBrasmoHttpError", &NetworkDelegate::RecordBrasmoHttpError,
           "Called when a HTTP Brasmo error occurs.", py::arg("http_code"))
      .def("RecordBrasmoConnectionTimeout", &NetworkDelegate::RecordBrasmoConnectionTimeout,
           "Called when a Brasmo connection times out.")
      .def(
          "ListenForNetworkStatusChange",
          [](NetworkDelegate& self, CallbackArg<bool> callback) {
            self.ListenForNetworkStatusChange(callback.function);
          },
          "Notifies every time there is a newtork status change.  Important: Must run the "
          "callback once when called to notify of initial connectivity state (in addition to "
          "every time connectivity changes).",
          py::arg("callback"));
}
