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

// Moves the process into a mount namespace of its own, a copy of the one it
// was in from which no mount spreads back, until the object is destroyed;
// the mounts made there then go with it. REQUIRES: the process has no other
// thread (the kernel refuses to move one thread alone).
class PrivateMountNamespace {
 public:
  PrivateMountNamespace() = default;
  ~PrivateMountNamespace();
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

  // Returns 0 or an errno value; on failure the process stays where it was.
  int Enter();

 private:
  void Leave();
  void Close();

  int left_ = -1;     // the namespace it came from
  int working_ = -1;  // the working directory there
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_MOUNT_CONTROL_H_
