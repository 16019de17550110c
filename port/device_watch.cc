#include "port/device_watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "port/block_device.h"
#include "port/volume_btrfs_sysfs.h"

namespace orbin {
namespace port {
namespace {

// What names the btrfs file system of `mount` while it is mounted, whichever
// devices it moves to: what sysfs names it by, found through its source
// device; else, where that does not tell, nothing.
BtrfsName BtrfsNameOf(const VolumeSources& sources, const MountInfoEntry& mount) {
  BtrfsName name;
  BlockDevice device;
  if (!FindBlockDevice(sources, mount, &device)) return name;
  name.folder = BtrfsFolderOfDevice(sources.sys, device.name);
  if (name.folder.empty()) return name;
  name.device = device.name;
  name.identity = BtrfsMountedIdentity(name.folder);
  return name;
}

// BtrfsNameOf where the table shows the source `kept` was read through:
// while that device is still one of the folder's file system, two looks.
BtrfsName BtrfsNameNow(const VolumeSources& sources, const MountInfoEntry& mount,
                       const BtrfsName& kept, const std::string& kept_source) {
  if (!kept.folder.empty() && mount.source == kept_source &&
      BtrfsFolderHasDevice(kept.folder, kept.device)) {
    BtrfsName name = kept;
    name.identity = BtrfsMountedIdentity(kept.folder);
    return name;
  }
  return BtrfsNameOf(sources, mount);
}

// Whether the file system named `now` is another than the one named `then`:
// only names that hold for as long as a file system is mounted tell (an
// older kernel's fsid changes when a seed device sprouts).
bool AnotherFileSystem(const std::string& then, const std::string& now) {
  constexpr char kLasting[] = "bdi:";
  const auto lasting = [&](const std::string& name) {
    return name.compare(0, sizeof kLasting - 1, kLasting) == 0;
  };
  return lasting(then) && lasting(now) && then != now;
}

// What makes a mount of one reading the mount of the reading before that
// had the same: its mount ID, device number, mount point and type, and its
// source where the kernel shows it as it was given for as long as the file
// system is mounted (all but btrfs, which shows one of its current devices;
// for btrfs the file system's own name is compared at each reading too).
// A mount ID and an anonymous number are handed to a new mount as soon as
// the old one is gone, so these also tell such a newcomer apart where they
// can; a source that stops resolving (a link removed, a device-mapper name
// renamed) changes none of them.
std::string MountSameness(const MountInfoEntry& mount) {
  std::string sameness =
      std::to_string(mount.mount_id) + ":" + std::to_string(DeviceNumberOf(mount));
  for (const std::string* field : {&mount.mount_point, &mount.fs_type}) {
    sameness.push_back('\0');
    sameness += *field;
  }
  if (!SitsOnItsSourceDevice(mount.fs_type)) {
    sameness.push_back('\0');
    sameness += mount.source;
  }
  return sameness;
}

bool IsVolumeMount(const VolumeSources& sources, const MountInfoEntry& mount) {
  BlockDevice device;
  return FindBlockDevice(sources, mount, &device) || IsRemoteFileSystem(mount.fs_type);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void Drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

DeviceWatch::DeviceWatch(const VolumeSources& sources)
    : sources_(sources), reader_(sources.mountinfo) {}

DeviceWatch::~DeviceWatch() {
  for (const int fd : {ready_fd_, wake_fd_, inotify_fd_}) {
    if (fd >= 0) close(fd);
  }
}

int DeviceWatch::Open(const VolumeSources& sources, std::unique_ptr<DeviceWatch>* watch) {
  std::unique_ptr<DeviceWatch> opened(new DeviceWatch(sources));
  if (const int error = opened->Start(); error != 0) return error;
  *watch = std::move(opened);
  return 0;
}

int DeviceWatch::Start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return errno;
  std::vector<MountInfoEntry> mounts;
  BtrfsNamesHold();
  if (const int error = reader_.Read(&mounts); error != 0) return error;
  if (!reader_.is_kernel_table()) {
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) return errno;
    if (inotify_add_watch(inotify_fd_, DirectoryOf(reader_.path()).c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY) < 0) {
      return errno;
    }
  }
  // The kernel's flag on its table is POLLPRI, which waiters that poll only
  // for reading (an event loop's) cannot see: an epoll instance that holds
  // it is readable while it is up.
  ready_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (ready_fd_ < 0) return errno;
  epoll_event woken = {};
  woken.events = EPOLLIN;
  epoll_event changed = {};
  changed.events = reader_.is_kernel_table() ? EPOLLPRI : EPOLLIN;
  const int table_fd = reader_.is_kernel_table() ? reader_.fd() : inotify_fd_;
  if (epoll_ctl(ready_fd_, EPOLL_CTL_ADD, wake_fd_, &woken) != 0 ||
      epoll_ctl(ready_fd_, EPOLL_CTL_ADD, table_fd, &changed) != 0) {
    return errno;
  }
  std::unordered_set<std::string> volumes;
  std::unordered_set<std::string> others;
  mounts_ = SortMounts(mounts, /*names_hold=*/false, &volumes, &others);
  volume_mounts_ = std::move(volumes);
  other_mounts_ = std::move(others);
  return 0;
}

bool DeviceWatch::BtrfsNamesHold() {
  std::optional<std::unordered_set<std::string>> listed = BtrfsBackingDevices(sources_.sys);
  bool hold = listed.has_value() && btrfs_backing_devices_.has_value();
  if (hold) {
    for (const std::string& name : *listed) {
      if (btrfs_backing_devices_->count(name) == 0) {
        hold = false;
        break;
      }
    }
  }
  btrfs_backing_devices_ = std::move(listed);
  return hold;
}

std::vector<DeviceWatch::SeenMount> DeviceWatch::SortMounts(
    const std::vector<MountInfoEntry>& mounts, bool names_hold,
    std::unordered_set<std::string>* volume_mounts,
    std::unordered_set<std::string>* other_mounts) const {
  std::unordered_map<std::string, const SeenMount*> kept_mounts;
  for (const SeenMount& mount : mounts_) kept_mounts.emplace(mount.sameness, &mount);
  std::vector<SeenMount> seen;
  seen.reserve(mounts.size());
  // The names of this reading's btrfs file systems by source: its mounts of
  // one file system (binds) share them.
  std::unordered_map<std::string, BtrfsName> named;
  for (const MountInfoEntry& mount : mounts) {
    SeenMount now;
    now.sameness = MountSameness(mount);
    now.mount_point = mount.mount_point;
    const auto found = kept_mounts.find(now.sameness);
    const SeenMount* kept = found != kept_mounts.end() ? found->second : nullptr;
    if (SitsOnItsSourceDevice(mount.fs_type)) {
      // The kernel hands the freed mount ID and number to the next mount at
      // once: a file system swapped for another at the same mount point
      // looks the same but by its own name, read again at each reading
      // where sysfs lists a btrfs mounted since the reading before.
      auto name = named.find(mount.source);
      if (name == named.end() && kept != nullptr && names_hold &&
          !kept->btrfs.identity.empty()) {
        // No file system mounted since that could have taken its place.
        name = named.emplace(mount.source, kept->btrfs).first;
      }
      if (name == named.end()) {
        name = named.emplace(mount.source,
                             kept != nullptr ? BtrfsNameNow(sources_, mount, kept->btrfs,
                                                            kept->source)
                                             : BtrfsNameOf(sources_, mount))
                   .first;
      }
      now.btrfs = name->second;
      now.source = mount.source;
      if (kept != nullptr && AnotherFileSystem(kept->btrfs.identity, now.btrfs.identity)) {
        kept = nullptr;
      }
      if (kept != nullptr) {
        now.key = kept->key;
        // A name sysfs does not tell now (hidden, the source's node gone)
        // leaves the mount as it was.
        if (now.btrfs.identity.empty()) now.btrfs = kept->btrfs;
      } else {
        now.key = now.sameness + '\0' +
                  (now.btrfs.identity.empty() ? "source:" + mount.source : now.btrfs.identity);
      }
    } else {
      now.key = kept != nullptr ? kept->key : now.sameness;
    }
    const bool is_volume = volume_mounts_.count(now.key) != 0 ||
                           (other_mounts_.count(now.key) == 0 && IsVolumeMount(sources_, mount));
    (is_volume ? volume_mounts : other_mounts)->insert(now.key);
    seen.push_back(std::move(now));
  }
  return seen;
}

int DeviceWatch::Wait() {
  pollfd ready = {ready_fd_, POLLIN, 0};
  while (poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  Clear();
  return 0;
}

void DeviceWatch::Clear() {
  Drain(wake_fd_);
  if (inotify_fd_ >= 0) Drain(inotify_fd_);
  // Takes the table's flag down, if it is still up.
  epoll_event events[2];
  [[maybe_unused]] const int pending = epoll_wait(ready_fd_, events, 2, 0);
}

int DeviceWatch::TakeChanges(std::vector<MountChange>* changes) {
  std::vector<MountInfoEntry> mounts;
  // Listed before the table is read: a file system that a mount of the
  // table shows was mounted, and its backing device listed, before then.
  bool names_hold = BtrfsNamesHold();
  if (const int error = reader_.Read(&mounts); error != 0) {
    // What was listed went with no reading: the next one looks again.
    btrfs_backing_devices_.reset();
    return error;
  }
  // A listing with no btrfs while the table shows btrfs mounts is not the
  // kernel's (something mounted over it, say): it tells nothing.
  if (names_hold && btrfs_backing_devices_->empty() &&
      std::any_of(mounts.begin(), mounts.end(), [](const MountInfoEntry& mount) {
        return SitsOnItsSourceDevice(mount.fs_type);
      })) {
    names_hold = false;
  }
  std::unordered_set<std::string> volumes;
  std::unordered_set<std::string> others;
  std::vector<SeenMount> seen = SortMounts(mounts, names_hold, &volumes, &others);
  for (const SeenMount& mount : mounts_) {
    if (volume_mounts_.count(mount.key) != 0 && volumes.count(mount.key) == 0) {
      changes->push_back({false, mount.mount_point});
    }
  }
  for (const SeenMount& mount : seen) {
    if (volumes.count(mount.key) != 0 && volume_mounts_.count(mount.key) == 0) {
      changes->push_back({true, mount.mount_point});
    }
  }
  mounts_ = std::move(seen);
  volume_mounts_ = std::move(volumes);
  other_mounts_ = std::move(others);
  return 0;
}

void DeviceWatch::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the waiter.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

}  // namespace port
}  // namespace orbin
