/*
 * Wraps the Linux mount calls so that a failure comes back as an errno value. Enter saves
 * descriptors for the current namespace and working directory before it unshares, and Leave, also
 * run by the destructor, uses them to go back. A left_ of -1 means there is nothing to go back to.
 */
#include "port/mount_control.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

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

PrivateMountNamespace::~PrivateMountNamespace() { Leave(); }

int PrivateMountNamespace::Enter() {
  if (left_ >= 0) return EBUSY;
  left_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (left_ < 0) return errno;
  // Going back sets the working directory to the root: it is restored.
  working_ = open(".", O_PATH | O_CLOEXEC);
  if (unshare(CLONE_NEWNS) != 0) {
    // Saved first, since the close calls in Close may overwrite errno.
    const int error = errno;
    Close();
    return error;
  }
  // The copied mounts keep their shared propagation until this makes the whole tree private.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const int error = errno;
    Leave();
    return error;
  }
  return 0;
}

void PrivateMountNamespace::Leave() {
  if (left_ < 0) return;
  setns(left_, CLONE_NEWNS);
  if (working_ >= 0) {
    [[maybe_unused]] const int returned = fchdir(working_);
  }
  Close();
}

void PrivateMountNamespace::Close() {
  if (working_ >= 0) close(working_);
  if (left_ >= 0) close(left_);
  working_ = left_ = -1;
}

}  // namespace port
}  // namespace orbin
