// Mount and unmount notices for volumes, from watching the mount table.
//
// The kernel flags its mount table (POLLPRI) whenever a mount comes or goes;
// a fixture table is watched through inotify on its directory. Each wake-up
// is answered by re-reading the table and comparing it with the last one:
// every volume mount added or removed is one change, carrying its mount
// point. Mounts of pseudo and memory file systems give none. Whether a mount
// is a volume is decided once, when a reading first shows it, and kept with
// the mount (its key, MountKey), never with its device number: the kernel
// hands an anonymous number freed by an unmount to the next mount at once.
// The key is what names the mount while it is mounted: its mount ID, device
// number, mount point and type, and its file system's own name (btrfs's, as
// sysfs gives it, not the device that the table shows, which changes as the
// file system's devices are replaced or removed), else its source.
// Nothing between two readings is seen: a mount made and removed again in
// between gives no change, nor does one replaced by a mount of the same key.

#ifndef ORBIN_PORT_DEVICE_WATCH_H_
#define ORBIN_PORT_DEVICE_WATCH_H_

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "port/mount_table.h"

namespace orbin {
namespace port {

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
  // clears both signals. Uses no CPU while it waits.
  int Wait();

  // Reads the table again and appends what changed since the last call:
  // removals in the old table's order, then additions in the new one's.
  int TakeChanges(std::vector<MountChange>* changes);

  // Ends the current or next Wait. Safe from any thread.
  void Wake();

  // The descriptor that Wake writes to.
  int wake_fd() const { return wake_fd_; }

 private:
  explicit DeviceWatch(const VolumeSources& sources);
  int Start();
  // A mount of a reading, by the key it had then: what names its file
  // system may be gone by the time its removal is seen.
  struct SeenMount {
    std::string key;
    std::string mount_point;
  };

  // Keys a table's mounts and sorts the keys into those of volumes and the
  // others, deciding only for mounts that the last reading lacked.
  std::vector<SeenMount> SortMounts(const std::vector<MountInfoEntry>& mounts,
                                    std::unordered_set<std::string>* volume_mounts,
                                    std::unordered_set<std::string>* other_mounts) const;

  VolumeSources sources_;
  MountTableReader reader_;
  int wake_fd_ = -1;
  int inotify_fd_ = -1;
  std::vector<SeenMount> mounts_;
  // Of the last reading, by MountKey: a removed mount's device may be gone
  // by the time its removal is seen, so its verdict is kept from before.
  std::unordered_set<std::string> volume_mounts_;
  std::unordered_set<std::string> other_mounts_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_DEVICE_WATCH_H_
