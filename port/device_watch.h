// Mount and unmount notices for volumes, from watching the mount table.
//
// The kernel flags its mount table (POLLPRI) whenever a mount comes or goes;
// a fixture table is watched through inotify on its directory. Both, and a
// wake-up, are gathered into one descriptor that is readable (POLLIN) while
// any of them is pending, so that a waiter may wait in its own way (a
// cooperative poll that must not hold its thread) as well as with Wait.
// Each wake-up is answered by re-reading the table and comparing it with the
// last one: every volume mount added or removed is one change, carrying its
// mount point. Mounts of pseudo and memory file systems give none. Whether a
// mount is a volume is decided once, when a reading first shows it, and kept
// with the mount (its key), never with its device number: the
// kernel hands an anonymous number freed by an unmount to the next mount at
// once. A mount of a reading is the mount of the reading before that had the
// same mount ID, device number, mount point and type (and source, for file
// systems whose source the kernel never changes while they are mounted), and
// keeps its key from then; a mount new to a reading is keyed by those and its
// file system's own name: btrfs's, as sysfs gives it (not the device that the
// table shows, which changes as the file system's devices are replaced or
// removed), else, where sysfs does not tell, its source. A btrfs file system
// swapped for another at one mount point takes the freed mount ID and number
// and looks the same in the table, so its name is read again (two looks at
// sysfs while the table shows the same source) at each reading where a btrfs
// file system may have been mounted since the reading before: where sysfs
// lists a btrfs backing device that it did not list then (the new file
// system's, listed before the table is read, is new to the list, since the
// swapped one's number was not free while that was read), or cannot list
// them, or lists none while the table shows btrfs mounts (a listing that is
// not the kernel's). Another name there is an unmount and a mount; where sysfs does not
// tell now, the mount is taken as it was. Nothing between two readings is seen: a mount made and
// removed again in between gives no change, nor does a mount of another file
// system replaced by one that the reading takes for it (the same source, for
// file systems that the table shows by it).

#ifndef ORBIN_PORT_DEVICE_WATCH_H_
#define ORBIN_PORT_DEVICE_WATCH_H_

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "port/mount_table.h"

namespace orbin {
namespace port {

// What sysfs names a mounted btrfs file system by (its identity; empty
// where sysfs does not tell), and the folder and device it was read
// through.
struct BtrfsName {
  std::string identity;
  std::string folder;
  std::string device;
};

struct MountChange {
  bool added = false;  // false: removed
  std::string mount_point;
};

class DeviceWatch {
 public:
  // Starts watching; the volume mounts present now give no change.
  // Returns 0 or an errno value.
  static int Open(const VolumeSources& sources, std::unique_ptr<DeviceWatch>* watch);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Blocks until the table may have changed or Wake was called, then
  // clears both signals (Clear). Uses no CPU while it waits.
  int Wait();

  // Readable while the table may have changed or Wake was called, until
  // Clear: for a waiter that polls it in its own way.
  int ready_fd() const { return ready_fd_; }
  // Clears both signals; a change or Wake from then on makes ready_fd
  // readable again.
  void Clear();

  // Reads the table again and appends what changed since the last call:
  // removals in the old table's order, then additions in the new one's.
  int TakeChanges(std::vector<MountChange>* changes);

  // Ends the current or next Wait, and makes ready_fd readable. Safe from
  // any thread.
  void Wake();

 private:
  explicit DeviceWatch(const VolumeSources& sources);
  int Start();
  // A mount of a reading, by the key it had then: what names its file
  // system may be gone by the time its removal is seen.
  struct SeenMount {
    std::string sameness;  // see MountSameness
    std::string key;
    std::string mount_point;
    // Of btrfs: the source the table showed and what sysfs named the file
    // system by, through it.
    std::string source;
    BtrfsName btrfs;
  };

  // Keys a table's mounts and sorts the keys into those of volumes and the
  // others: a mount of the last reading keeps its key and verdict; only a
  // mount new to this reading is named and judged. `names_hold`: no btrfs
  // file system was mounted since the last reading, so a btrfs mount of it
  // keeps the name it had.
  std::vector<SeenMount> SortMounts(const std::vector<MountInfoEntry>& mounts,
                                    bool names_hold,
                                    std::unordered_set<std::string>* volume_mounts,
                                    std::unordered_set<std::string>* other_mounts) const;
  // Lists the btrfs backing devices before a reading of the table: whether
  // none is new since the last listing.
  bool BtrfsNamesHold();

  VolumeSources sources_;
  MountTableReader reader_;
  int wake_fd_ = -1;
  int inotify_fd_ = -1;
  int ready_fd_ = -1;  // an epoll instance over the others
  std::vector<SeenMount> mounts_;
  // The btrfs backing devices listed before the last reading, where sysfs
  // lists them.
  std::optional<std::unordered_set<std::string>> btrfs_backing_devices_;
  // Of the last reading, by key: a removed mount's device may be gone
  // by the time its removal is seen, so its verdict is kept from before.
  std::unordered_set<std::string> volume_mounts_;
  std::unordered_set<std::string> other_mounts_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_DEVICE_WATCH_H_
