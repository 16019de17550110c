// The block device under a mount: where sysfs describes it, its device node,
// its drive type, what libblkid reads from its super-block and what udev's
// /dev/disk links call it. Each reads as few files as it can: a table
// reading asks this of every volume.

#ifndef ORBIN_PORT_BLOCK_DEVICE_H_
#define ORBIN_PORT_BLOCK_DEVICE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "port/mount_table.h"
#include "port/mountinfo.h"
#include "port/volume_file_stamp.h"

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

// Finds the block device behind a mount: by the mount's device number, else,
// for a file system that sits on a block device yet reports an anonymous
// number (btrfs), by its source: the device number of the source's node, or
// where that is no device node, the kernel name the source's links lead to
// (/dev/mapper/<name> -> ../dm-0). Any other anonymous-number mount (tmpfs,
// FUSE) is no block device whatever its source names, since whoever mounts
// it may name any device there. False when none is found.
bool FindBlockDevice(const VolumeSources& sources, const MountInfoEntry& mount,
                     BlockDevice* device);

// File systems that sit on the block device their source names yet give
// their mounts an anonymous device number (btrfs: its files carry yet other
// numbers, one for each subvolume).
bool SitsOnItsSourceDevice(std::string_view fs_type);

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

// Link names of one /dev/disk directory, decoded, keyed by the kernel name
// of the device each link points to.
using LinkNames = std::map<std::string, std::string>;

// The names of udev's links under <dev>/disk/by-label and by-uuid (empty
// without udev), shared by all volumes and kept across table readings; safe
// from any thread. Each directory is listed again only when its stamp
// changed: udev makes, removes and retargets a link by renaming it into the
// directory, which moves the directory's modification time (and its inode,
// where udev removed the emptied directory and made it again); a link
// itself cannot change in place.
class DiskLinks {
 public:
  explicit DiskLinks(const VolumeSources& sources);
  DiskLinks(const DiskLinks&) = delete;
  DiskLinks& operator=(const DiskLinks&) = delete;

  std::shared_ptr<const LinkNames> by_label() const;
  std::shared_ptr<const LinkNames> by_uuid() const;

 private:
  const std::string by_label_dir_;
  const std::string by_uuid_dir_;
  mutable KeptReading<LinkNames> by_label_;
  mutable KeptReading<LinkNames> by_uuid_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_BLOCK_DEVICE_H_
