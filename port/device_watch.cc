#include "port/device_watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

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
// device; else, where that does not tell, its source.
std::string BtrfsIdentity(const VolumeSources& sources, const MountInfoEntry& mount) {
  BlockDevice device;
  if (FindBlockDevice(sources, mount, &device)) {
    const std::string folder = BtrfsFolderOfDevice(sources.sys, device.name);
    if (!folder.empty()) return BtrfsMountedIdentity(folder);
  }
  return "source:" + mount.source;
}

// What makes a mount of one reading the mount of the reading before that
// had the same: its mount ID, device number, mount point and type, and its
// source where the kernel shows it as it was given for as long as the file
// system is mounted (all but btrfs, which shows one of its current devices).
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

// The key of a mount new to a reading: its sameness and, for btrfs, the
// file system's own name, worked out this once (the mount keeps its key
// while later readings show it). `known` keeps the names of one reading by
// source: its mounts of one file system (binds) share them.
std::string NewMountKey(const VolumeSources& sources, const MountInfoEntry& mount,
                        const std::string& sameness,
                        std::unordered_map<std::string, std::string>* known) {
  if (!SitsOnItsSourceDevice(mount.fs_type)) return sameness;
  auto named = known->find(mount.source);
  if (named == known->end()) {
    named = known->emplace(mount.source, BtrfsIdentity(sources, mount)).first;
  }
  return sameness + '\0' + named->second;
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
  mounts_ = SortMounts(mounts, &volumes, &others);
  volume_mounts_ = std::move(volumes);
  other_mounts_ = std::move(others);
  return 0;
}

std::vector<DeviceWatch::SeenMount> DeviceWatch::SortMounts(
    const std::vector<MountInfoEntry>& mounts, std::unordered_set<std::string>* volume_mounts,
    std::unordered_set<std::string>* other_mounts) const {
  std::unordered_map<std::string, const std::string*> kept_keys;
  for (const SeenMount& mount : mounts_) kept_keys.emplace(mount.sameness, &mount.key);
  std::vector<SeenMount> seen;
  seen.reserve(mounts.size());
  std::unordered_map<std::string, std::string> known;
  for (const MountInfoEntry& mount : mounts) {
    std::string sameness = MountSameness(mount);
    const auto kept = kept_keys.find(sameness);
    std::string key = kept != kept_keys.end() ? *kept->second
                                              : NewMountKey(sources_, mount, sameness, &known);
    const bool is_volume = volume_mounts_.count(key) != 0 ||
                           (other_mounts_.count(key) == 0 && IsVolumeMount(sources_, mount));
    (is_volume ? volume_mounts : other_mounts)->insert(key);
    seen.push_back({std::move(sameness), std::move(key), mount.mount_point});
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
  if (const int error = reader_.Read(&mounts); error != 0) return error;
  std::unordered_set<std::string> volumes;
  std::unordered_set<std::string> others;
  std::vector<SeenMount> seen = SortMounts(mounts, &volumes, &others);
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
