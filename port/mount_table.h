// Reading the mount table and telling when it changed.
//
// Every source the volume layer reads is a path, so tests can point it at a
// fixture tree: a mountinfo file, a /sys tree, a /dev tree whose device
// nodes may be image files, and a udev database.

#ifndef ORBIN_PORT_MOUNT_TABLE_H_
#define ORBIN_PORT_MOUNT_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/mountinfo.h"

namespace orbin {
namespace port {

struct VolumeSources {
  VolumeSources() = default;
  VolumeSources(std::string mountinfo, std::string sys, std::string dev,
                std::string udev_data = "/run/udev/data")
      : mountinfo(std::move(mountinfo)),
        sys(std::move(sys)),
        dev(std::move(dev)),
        udev_data(std::move(udev_data)) {}

  std::string mountinfo = "/proc/self/mountinfo";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string udev_data = "/run/udev/data";
  // Scripted volume names, listed in place of the table's: tests of a system
  // that misbehaves (repeating a name) set them.
  std::optional<std::vector<std::string>> volume_names;
};

// The device number a stat of a file on the mount gives in st_dev.
uint64_t DeviceNumberOf(const MountInfoEntry& mount);
uint64_t MakeDeviceNumber(uint32_t major, uint32_t minor);
// A number the kernel hands out to a file system without a device of its
// own (major 0), and to the next one as soon as it is freed.
bool IsAnonymousDeviceNumber(uint64_t device_number);

// Network file systems count as volumes although no block device backs them.
bool IsRemoteFileSystem(std::string_view fs_type);

// Reads one mount-table file, keeping it open to learn cheaply whether it
// changed: the kernel flags its own mount tables (POLLPRI), and a fixture
// file is compared by inode, size and change time. Not thread-safe.
class MountTableReader {
 public:
  explicit MountTableReader(std::string path);
  ~MountTableReader();
  MountTableReader(const MountTableReader&) = delete;
  MountTableReader& operator=(const MountTableReader&) = delete;

  // True when the table may differ from the last successful Read (always
  // before the first). Consumes the kernel's change flag, so call it before
  // reading, never after.
  bool MaybeChanged();

  // Reads and parses the whole table. Returns 0 or an errno value (EINVAL
  // for a malformed table).
  int Read(std::vector<MountInfoEntry>* mounts);

  // The descriptor to poll for changes, or -1 before the first Read.
  int fd() const { return fd_; }
  // True when the source is a kernel mount table (changes show as POLLPRI).
  bool is_kernel_table() const { return kernel_table_; }
  const std::string& path() const { return path_; }

 private:
  int Open();

  const std::string path_;
  int fd_ = -1;
  bool kernel_table_ = false;
  bool read_once_ = false;
  // Fixture files: what the file looked like at the last Read.
  uint64_t inode_ = 0;
  int64_t size_ = -1;
  int64_t change_time_ns_ = 0;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_MOUNT_TABLE_H_
