// Mounting and unmounting file systems, for tests and benchmarks that make
// real mounts (they need root and a kernel that permits it).

#ifndef ORBIN_PORT_MOUNT_CONTROL_H_
#define ORBIN_PORT_MOUNT_CONTROL_H_

#include <string>

namespace orbin {
namespace port {

// Returns 0 or an errno value.
int MountFileSystem(const std::string& source, const std::string& target,
                    const std::string& fs_type);
// `lazy` detaches the mount now and frees it once it is no longer busy.
int UnmountFileSystem(const std::string& target, bool lazy);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_MOUNT_CONTROL_H_
