#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/bindings/binders.h"

namespace py = pybind11;

void init_status_proto(const py::module_& module) {
  module.doc() = "status.proto bindings.";
  py::enum_<vessa::lx::Status>(module, "Status",
                               "Defines the enum for response status.")
      .value("SUCCESS", vessa::lx::SUCCESS)
      .value("UNAVAILABLE_WHILE_OFFLINE", vessa::lx::UNAVAILABLE_WHILE_OFFLINE)
      .value("AUTH_ERROR", vessa::lx::AUTH_ERROR)
      .value("CANCELLED", vessa::lx::CANCELLED)
      .value("TEMPORARILY_UNAVAILABLE", vessa::lx::TEMPORARILY_UNAVAILABLE)
      .value("INVALID_ARGUMENT", vessa::lx::INVALID_ARGUMENT)
      .value("NETWORK_TRANSPORT_ERROR", vessa::lx::NETWORK_TRANSPORT_ERROR)
      .value("TIMEOUT_EXCEEDED", vessa::lx::TIMEOUT_EXCEEDED);
}
