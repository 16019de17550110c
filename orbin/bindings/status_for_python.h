// The statuses that Python's Status enum names.
//
// The enum has a member for a few statuses only; any other number reaches
// Python as a Status whose name is "???". The push road hands its statuses
// through StatusForPython, so that each one reads as a member name.

#ifndef ORBIN_BINDINGS_STATUS_FOR_PYTHON_H_
#define ORBIN_BINDINGS_STATUS_FOR_PYTHON_H_

#include "apps/vessa/ulmarek/proto/status.pb.h"

namespace orbin {
namespace bindings {

// `status` when the enum has a member for it, else TEMPORARILY_UNAVAILABLE.
// On the push road every status without a member (a stream cut for its
// bytes, one that ended without a response code, a host transport's own
// number) is a failure that is retried, which that member says.
vessa::lx::Status StatusForPython(vessa::lx::Status status);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_STATUS_FOR_PYTHON_H_
