#include "port/device_watch.h"

#include <poll.h>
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

// What names the file system of `mount` while it is mounted, where its
// source may change meanwhile; else its source. `known` keeps the answers of
// one reading by source: its mounts of one file system (binds) share them.
std::string FileSystemIdentity(const VolumeSources& sources, const MountInfoEntry& mount,
                               std::unordered_map<std::string, std::string>* known) {
  if (!SitsOnItsSourceDevice(mount.fs_type)) return "source:" + mount.source;
  const auto kept = known->find(mount.source);
  if (kept != known->end()) return kept->second;
  std::string identity = "source:" + mount.source;
  BlockDevice device;
  if (FindBlockDevice(sources, mount, &device)) {
    const std::string folder = BtrfsFolderOfDevice(sources.sys, device.name);
    if (!folder.empty()) identity = BtrfsMountedIdentity(folder);
  }
  known->emplace(mount.source, identity);
  return identity;
}

// What tells one mount from another across two readings. The mount ID names
// a mount while it exists, but like the device number it may be handed to a
// new mount as soon as the old one is gone; the rest of the key, what the
// verdict on the mount was drawn from, tells such a newcomer apart. For that
// the file system names itself: where the kernel opens it on devices that
// may change while it stays mounted (btrfs shows one of its current devices
// as the source), by what names it for as long as it is mounted, else by its
// source.
std::string MountKey(const VolumeSources& sources, const MountInfoEntry& mount,
                     std::unordered_map<std::string, std::string>* known) {
  std::string key = std::to_string(mount.mount_id) + ":" + std::to_string(DeviceNumberOf(mount));
  for (const std::string* field : {&mount.mount_point, &mount.fs_type}) {
    key.push_back('\0');
    key += *field;
  }
  key.push_back('\0');
  key += FileSystemIdentity(sources, mount, known);
  return key;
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
  if (wake_fd_ >= 0) close(wake_fd_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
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
  std::vector<SeenMount> seen;
  seen.reserve(mounts.size());
  std::unordered_map<std::string, std::string> known;
  for (const MountInfoEntry& mount : mounts) {
    std::string key = MountKey(sources_, mount, &known);
    const bool is_volume = volume_mounts_.count(key) != 0 ||
                           (other_mounts_.count(key) == 0 && IsVolumeMount(sources_, mount));
    (is_volume ? volume_mounts : other_mounts)->insert(key);
    seen.push_back({std::move(key), mount.mount_point});
  }
  return seen;
}

int DeviceWatch::Wait() {
  pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
  if (reader_.is_kernel_table()) {
    watched[1] = {reader_.fd(), POLLPRI, 0};
  } else {
    watched[1] = {inotify_fd_, POLLIN, 0};
  }
  for (;;) {
    if (poll(watched, 2, -1) >= 0) break;
    if (errno != EINTR) return errno;
  }
  if (watched[0].revents != 0) Drain(wake_fd_);
  if (watched[1].revents != 0 && inotify_fd_ >= 0) Drain(inotify_fd_);
  return 0;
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
