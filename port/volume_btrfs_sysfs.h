// What sysfs tells every user of a mounted btrfs file system: each one has a
// folder /sys/fs/btrfs/<fsid> whose devices/ lists its current devices by
// kernel name, whose bdi link names its backing-device info ("btrfs-<n>",
// numbered from a counter that never hands a number out twice; listed in
// /sys/class/bdi while the file system is mounted), whose commit_stats
// counts its transaction commits, and whose generation is the last
// transaction it started.

#ifndef ORBIN_PORT_VOLUME_BTRFS_SYSFS_H_
#define ORBIN_PORT_VOLUME_BTRFS_SYSFS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace orbin {
namespace port {

// The folder of the mounted btrfs file system that `device_name` (such as
// loop0 or dm-1) is a device of now, under the sysfs root `sys`; empty where
// none is.
std::string BtrfsFolderOfDevice(const std::string& sys, const std::string& device_name);

// Whether `device_name` is a device of the file system of `folder` now: one
// look, where a folder found before is checked.
bool BtrfsFolderHasDevice(const std::string& folder, const std::string& device_name);

// What names the file system of `folder` for as long as it is mounted,
// whichever devices it moves to: its backing-device-info name, else (an
// older kernel) its fsid.
std::string BtrfsMountedIdentity(const std::string& folder);

// The backing-device-info names of the btrfs file systems mounted now
// (each mount of a file system not mounted before adds a new one), under
// the sysfs root `sys`; none where sysfs does not list them.
std::optional<std::unordered_set<std::string>> BtrfsBackingDevices(const std::string& sys);

// How many transactions the file system of `folder` committed since it was
// mounted; none where the kernel does not say.
std::optional<uint64_t> BtrfsCommitCount(const std::string& folder);

// The last transaction the file system of `folder` started; none where the
// kernel does not say.
std::optional<uint64_t> BtrfsGeneration(const std::string& folder);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_BTRFS_SYSFS_H_
