// What a mounted file system is called and what it is (label, type, FAT
// variant, UUID), learnt first from what every user may read, so that an
// ordinary user and root see the same answers:
//   1. udev's database record of the device;
//   2. the /dev/disk/by-label and by-uuid links;
//   3. the super-block through libblkid, where the device node is readable
//      (raw block devices usually are for root only);
//   4. statfs of the mounted file system: for FAT its cluster count tells
//      FAT32 from FAT12 and FAT16.
// The UUID comes from the first two only: volume names are made from it and
// must not change with the caller's privileges.

#ifndef ORBIN_PORT_VOLUME_IDENTITY_H_
#define ORBIN_PORT_VOLUME_IDENTITY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "port/block_device.h"
#include "port/mount_table.h"

namespace orbin {
namespace port {

// What statfs tells of a mounted file system.
struct MountedStats {
  int64_t magic = 0;    // f_type; 0 when unknown
  uint64_t blocks = 0;  // for FAT: its data clusters
  uint64_t block_size = 0;
  uint32_t max_component_length = 0;
  uint32_t flags = 0;  // ST_RDONLY, ST_NOSUID, ...
};

// statfs of a path, or of an open file (the caller's descriptor). Returns 0
// or an errno value. Path-based, so no descriptor on a mount point outlives
// the call and a user's umount is never kept busy by it.
int StatMountedPath(const std::string& path, MountedStats* stats);
int StatOpenFile(int fd, MountedStats* stats);

struct FileSystemIdentity {
  std::string label;    // up to its first NUL
  std::string type;     // libblkid's name (vfat, exfat, ext4, ...); empty when unknown
  std::string version;  // FAT12, FAT16 or FAT32 for FAT
  std::string uuid;     // from udev's record or the by-uuid links only
};

// udev's record of a device as ParseUdevProperties gives it: KEY to value.
using UdevProperties = std::map<std::string, std::string>;

// The record udev keeps of `device` in `udev_data`; empty when it keeps none.
UdevProperties ReadUdevProperties(const std::string& udev_data, const BlockDevice& device);

// The file system on `device`, of which udev's record is `udev`, mounted
// where `stats` were taken. The links and the super-block are read only when
// the record does not answer.
FileSystemIdentity IdentifyFileSystem(const UdevProperties& udev, const DiskLinks& links,
                                      const BlockDevice& device, const MountedStats& stats);

// The UUID that udev gives the file system on `device`: its record's, else
// its by-uuid link's. Empty when udev knows none.
std::string SharedUuidOf(const UdevProperties& udev, const DiskLinks& links,
                         const BlockDevice& device);

// The FAT variant that a FAT file system of `clusters` data clusters is.
std::string FatVariantOfClusters(uint64_t clusters);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_IDENTITY_H_
