/*
 * One table of names and values drives both halves of this code: the Python enum is filled from
 * it, and StatusForPython searches it, so a row added there changes both together.
 */
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/status_for_python.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

struct Member {
  const char* name;
  vessa::lx::Status status;
};

// In the order they are added.
constexpr Member kMembers[] = {
    {"SUCCESS", vessa::lx::SUCCESS},
    {"UNAVAILABLE_WHILE_OFFLINE", vessa::lx::UNAVAILABLE_WHILE_OFFLINE},
    {"AUTH_ERROR", vessa::lx::AUTH_ERROR},
    {"CANCELLED", vessa::lx::CANCELLED},
    {"TEMPORARILY_UNAVAILABLE", vessa::lx::TEMPORARILY_UNAVAILABLE},
    {"INVALID_ARGUMENT", vessa::lx::INVALID_ARGUMENT},
    {"NETWORK_TRANSPORT_ERROR", vessa::lx::NETWORK_TRANSPORT_ERROR},
    {"TIMEOUT_EXCEEDED", vessa::lx::TIMEOUT_EXCEEDED},
};

}  // namespace

vessa::lx::Status StatusForPython(vessa::lx::Status status) {
  for (const Member& member : kMembers) {
    if (member.status == status) return status;
  }
  // The fallback has to stay a row of kMembers itself, or the result could again be a number
  // without a name in Python.
  return vessa::lx::TEMPORARILY_UNAVAILABLE;
}

}  // namespace bindings
}  // namespace orbin

void init_status_proto(const py::module_& module) {
  module.doc() = "status.proto bindings.";
  py::enum_<vessa::lx::Status> status(module, "Status",
                                      "Defines the enum for response status.");
  for (const orbin::bindings::Member& member : orbin::bindings::kMembers) {
    // Names must be unique, since pybind11 throws on a repeated one. Without export_values(),
    // members are reached through the enum, as Status.SUCCESS, not as module attributes.
    status.value(member.name, member.status);
  }
}
