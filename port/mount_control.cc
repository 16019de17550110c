#include "port/mount_control.h"

#include <sys/mount.h>

#include <cerrno>

namespace orbin {
namespace port {

int MountFileSystem(const std::string& source, const std::string& target,
                    const std::string& fs_type) {
  return mount(source.c_str(), target.c_str(), fs_type.c_str(), 0, nullptr) == 0 ? 0 : errno;
}

int UnmountFileSystem(const std::string& target, bool lazy) {
  return umount2(target.c_str(), lazy ? MNT_DETACH : 0) == 0 ? 0 : errno;
}

}  // namespace port
}  // namespace orbin
