// The subvolumes of a mounted btrfs file system, by the device numbers their
// files carry.
//
// btrfs gives every subvolume, its top level too, an anonymous device number
// of its own, which a stat of any file in it reports as st_dev, while the
// mount table shows the file system's own number, which no file carries.
// Which volume such a number belongs to can only be learnt by looking at the
// subvolumes through a mount: the kernel lists a subvolume's children and
// where they lie to every user (since Linux 4.18), as far as the user may
// read the folders on the way.

#ifndef ORBIN_PORT_VOLUME_SUBVOLUMES_H_
#define ORBIN_PORT_VOLUME_SUBVOLUMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orbin {
namespace port {

// A subvolume as a mount shows it.
struct Subvolume {
  uint64_t device_number = 0;  // what its files carry as st_dev
  std::string path;            // of its top folder
};

// The subvolume that the mount `mount_id` shows at `mount_point` and every
// subvolume below it there, as far as this process may look (one whose
// folder lies deeper than the kernel's lookup can name is looked for folder
// by folder through its parent subvolume): a subvolume
// whose top folder it may pass through but not read is found (the mount's
// own too), those below it are not, nor those below another folder it may
// not read. Empty when the path no longer shows that mount (covered since,
// or unmounted).
std::vector<Subvolume> FindSubvolumes(const std::string& mount_point, uint64_t mount_id);

// The mount and device number of the folder at `path`, however long the
// path (one longer than the kernel takes in one call is followed a part at
// a time, as a subvolume deep below its mount may need). False where it
// cannot be looked at.
bool SubvolumeAt(const std::string& path, uint64_t* mount_id, uint64_t* device_number);

// The device node that the btrfs file system holding the folder `path` was
// opened on (its first device), as a mount table names it; empty where the
// folder is on another file system or cannot be opened. Every user may ask.
std::string BtrfsSourceOf(const std::string& path);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_SUBVOLUMES_H_
