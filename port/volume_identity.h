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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "port/block_device.h"
#include "port/mount_table.h"
#include "port/volume_file_stamp.h"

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

// What the kernel still tells of a file system where neither a device nor a
// mount of the table does (a folder of a chroot, a file of a detached
// mount): its type by the statfs magic number, named as the mount table
// names it (ext4 for the ext family, whose drivers share one number; fuse,
// or fuseblk `on_block_device`, without the subtype that only the table
// gives), and for FAT its variant by the cluster count. Empty for an
// unknown number.
FileSystemIdentity IdentifyFromStats(const MountedStats& stats, bool on_block_device);

// udev's record of a device as ParseUdevProperties gives it: KEY to value.
using UdevProperties = std::map<std::string, std::string>;

// The records udev keeps of block devices in its database directory, each
// kept while its file keeps its stamp: udev replaces a record by renaming a
// new file into place (a new inode) when it learns more of a device (a
// relabel, a change event, a record written after the mount), and a writer
// in place moves its size or times. Safe from any thread.
class UdevRecords {
 public:
  explicit UdevRecords(std::string udev_data) : udev_data_(std::move(udev_data)) {}
  UdevRecords(const UdevRecords&) = delete;
  UdevRecords& operator=(const UdevRecords&) = delete;

  // The record of `device` as its file is now; empty when udev keeps none.
  std::shared_ptr<const UdevProperties> Of(const BlockDevice& device);

  // Forgets the records of devices other than these (device numbers,
  // sorted).
  void KeepOnly(const std::vector<uint64_t>& devices);

 private:
  struct Record {
    explicit Record(std::string path) : path(std::move(path)) {}
    const std::string path;
    KeptReading<UdevProperties> reading;
  };

  const std::string udev_data_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<Record>> records_;  // by device number
};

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
