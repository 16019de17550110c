// The block device under a mount: where sysfs describes it, its device node,
// its drive type, what libblkid reads from its super-block and what udev's
// /dev/disk links call it. Each reads as few files as it can: a table
// reading asks this of every volume.

#ifndef ORBIN_PORT_BLOCK_DEVICE_H_
#define ORBIN_PORT_BLOCK_DEVICE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "port/mount_table.h"
#include "port/mountinfo.h"

namespace orbin {
namespace port {

// The drive kinds a volume can be, numbered as the host's drive-type table
// expects them.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

struct BlockDevice {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string name;      // kernel name, such as sda1 or loop0
  std::string node;      // its device node under the dev root
  std::string sys_dir;   // its sysfs directory
};

// Finds the block device behind a mount: by the mount's device number, else
// (file systems such as btrfs report an anonymous number) by the kernel name
// of its source. False when none is found: the mount is no block device.
bool FindBlockDevice(const VolumeSources& sources, const MountInfoEntry& mount,
                     BlockDevice* device);

// Removable, CD-ROM, RAM disk or fixed, from the whole disk's sysfs
// attributes.
DriveType DriveTypeOf(const BlockDevice& device);

// What the file system's super-block says. `readable` is false when the
// device could not be opened or holds no recognised file system.
struct FileSystemProbe {
  bool readable = false;
  std::string type;     // libblkid's name, such as ext4 or vfat
  std::string version;  // such as FAT32
  std::string label;
  std::string uuid;
};
FileSystemProbe ProbeFileSystem(const std::string& node);

// The names of udev's links under <dev>/disk/<kind> (by-label, by-uuid),
// decoded, keyed by the kernel name each link points to. Empty without udev.
std::map<std::string, std::string> DiskLinkNames(const VolumeSources& sources,
                                                 const std::string& kind);

// The by-label and by-uuid link names, each directory read on first use and
// then shared: by all volumes of one table reading, from any thread.
class DiskLinks {
 public:
  explicit DiskLinks(VolumeSources sources) : sources_(std::move(sources)) {}
  DiskLinks(const DiskLinks&) = delete;
  DiskLinks& operator=(const DiskLinks&) = delete;

  const std::map<std::string, std::string>& by_label() const;
  const std::map<std::string, std::string>& by_uuid() const;

 private:
  const VolumeSources sources_;
  mutable std::once_flag label_once_;
  mutable std::once_flag uuid_once_;
  mutable std::map<std::string, std::string> by_label_;
  mutable std::map<std::string, std::string> by_uuid_;
};

// Reads a small file whole (sysfs attributes, udev records). False when it
// cannot be opened or read.
bool ReadSmallFile(const std::string& path, std::string* text);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_BLOCK_DEVICE_H_
