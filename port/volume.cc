#include "port/volume.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace orbin {
namespace port {

struct VolumeQueries::Volume {
  std::string name;
  uint64_t device_number = 0;
  std::vector<std::string> mount_points;  // table order
  std::string fs_type;                    // as the mount table names it
  bool has_device = false;                // false for network file systems
  BlockDevice device;
};

struct VolumeQueries::Snapshot {
  std::vector<MountInfoEntry> mounts;
  std::vector<Volume> volumes;
  std::unordered_map<std::string, size_t> by_name;  // the first volume of a name
  std::unordered_map<uint64_t, size_t> by_device;
};

namespace {

constexpr char kVolumeNamePrefix[] = "\\\\?\\Volume{";

std::string StableUuidOf(uint32_t major, uint32_t minor) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-%04x-%012x", major & 0xffffu, minor);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsPathPrefix(const std::string& mount_point, const std::string& path) {
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The mount a path lies on: the longest mount point that is a prefix of its
// real path; of equal ones the last, which covers the others.
const MountInfoEntry* MountOfPath(const std::vector<MountInfoEntry>& mounts,
                                  const std::string& real_path) {
  const MountInfoEntry* best = nullptr;
  for (const MountInfoEntry& mount : mounts) {
    if (!IsPathPrefix(mount.mount_point, real_path)) continue;
    if (best == nullptr || mount.mount_point.size() >= best->mount_point.size()) best = &mount;
  }
  return best;
}

int RealPathOf(const std::string& path, std::string* real) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return errno;
  *real = resolved;
  return 0;
}

void FillFromStatvfs(const struct statvfs& fs, VolumeInformation* info) {
  info->max_component_length = static_cast<uint32_t>(fs.f_namemax);
  info->flags = static_cast<uint32_t>(fs.f_flag);
}

}  // namespace

bool IsVolumeName(std::string_view path) {
  return path.compare(0, sizeof kVolumeNamePrefix - 1, kVolumeNamePrefix) == 0;
}

std::string FileSystemName(const FileSystemProbe& probe, std::string_view mount_type) {
  const std::string type = probe.readable ? probe.type : ToLower(mount_type);
  if (type == "vfat" || type == "msdos" || type == "fat") {
    // Without the super-block the variant is unknown; FAT claims the least.
    return probe.readable && probe.version == "FAT32" ? "FAT32" : "FAT";
  }
  if (type == "exfat") return "exFAT";
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  return type;
}

VolumeQueries::VolumeQueries(VolumeSources sources) : sources_(std::move(sources)) {}

VolumeQueries::~VolumeQueries() = default;

void VolumeQueries::SetSources(VolumeSources sources) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_ = std::move(sources);
  reader_.reset();
  snapshot_.reset();
}

int VolumeQueries::Current(std::shared_ptr<const Snapshot>* current) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reader_) reader_ = std::make_unique<MountTableReader>(sources_.mountinfo);
  if (snapshot_ && !reader_->MaybeChanged()) {
    *current = snapshot_;
    return 0;
  }
  auto snapshot = std::make_shared<Snapshot>();
  if (const int error = reader_->Read(&snapshot->mounts); error != 0) {
    snapshot_.reset();
    return error;
  }
  std::map<std::string, std::string> link_uuids;
  bool links_read = false;
  std::unordered_set<uint64_t> not_volumes;
  for (const MountInfoEntry& mount : snapshot->mounts) {
    const uint64_t number = DeviceNumberOf(mount);
    if (const auto known = snapshot->by_device.find(number); known != snapshot->by_device.end()) {
      snapshot->volumes[known->second].mount_points.push_back(mount.mount_point);
      continue;
    }
    if (not_volumes.count(number) != 0) continue;
    Volume volume;
    volume.device_number = number;
    volume.fs_type = mount.fs_type;
    volume.has_device = FindBlockDevice(sources_, mount, &volume.device);
    if (!volume.has_device && !IsRemoteFileSystem(mount.fs_type)) {
      not_volumes.insert(number);
      continue;
    }
    std::string uuid;
    if (volume.has_device) {
      uuid = ProbeFileSystem(volume.device.node).uuid;
      if (uuid.empty()) {
        if (!links_read) link_uuids = UuidsFromDiskLinks(sources_);
        links_read = true;
        if (const auto link = link_uuids.find(volume.device.name); link != link_uuids.end()) {
          uuid = link->second;
        }
      }
    }
    if (uuid.empty()) uuid = StableUuidOf(mount.major, mount.minor);
    volume.name = kVolumeNamePrefix + uuid + "}\\";
    volume.mount_points.push_back(mount.mount_point);
    snapshot->by_name.emplace(volume.name, snapshot->volumes.size());
    snapshot->by_device.emplace(number, snapshot->volumes.size());
    snapshot->volumes.push_back(std::move(volume));
  }
  snapshot_ = std::move(snapshot);
  *current = snapshot_;
  return 0;
}

int VolumeQueries::FindVolume(std::string_view name, std::shared_ptr<const Snapshot>* snapshot,
                              const Volume** volume) {
  if (const int error = Current(snapshot); error != 0) return error;
  const auto found = (*snapshot)->by_name.find(std::string(name));
  if (found == (*snapshot)->by_name.end()) return ENOENT;
  *volume = &(*snapshot)->volumes[found->second];
  return 0;
}

int VolumeQueries::ListVolumeNames(std::vector<std::string>* names) {
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  if (snapshot->volumes.empty()) return ENOENT;
  names->clear();
  for (const Volume& volume : snapshot->volumes) names->push_back(volume.name);
  return 0;
}

int VolumeQueries::GetVolumePathNames(std::string_view volume_name, char* buffer, size_t size,
                                      size_t* length) {
  std::shared_ptr<const Snapshot> snapshot;
  const Volume* volume = nullptr;
  if (const int error = FindVolume(volume_name, &snapshot, &volume); error != 0) {
    *length = 0;
    return error;
  }
  size_t needed = 1;
  for (const std::string& path : volume->mount_points) needed += path.size() + 1;
  *length = needed;
  if (size < needed) return kMoreData;
  char* out = buffer;
  for (const std::string& path : volume->mount_points) {
    std::memcpy(out, path.c_str(), path.size() + 1);
    out += path.size() + 1;
  }
  *out = '\0';
  return 0;
}

int VolumeQueries::GetVolumeInformation(std::string_view path_or_name, VolumeInformation* info) {
  std::shared_ptr<const Snapshot> snapshot;
  if (IsVolumeName(path_or_name)) {
    const Volume* volume = nullptr;
    if (const int error = FindVolume(path_or_name, &snapshot, &volume); error != 0) return error;
    // Any mount point of the volume answers; some may be hidden from us.
    int error = ENOENT;
    struct statvfs fs;
    for (const std::string& mount_point : volume->mount_points) {
      error = statvfs(mount_point.c_str(), &fs) == 0 ? 0 : errno;
      if (error == 0) break;
    }
    if (error != 0) return error;
    const FileSystemProbe probe =
        volume->has_device ? ProbeFileSystem(volume->device.node) : FileSystemProbe();
    info->label = probe.label;
    info->serial_number = volume->device_number;
    info->filesystem = FileSystemName(probe, volume->fs_type);
    FillFromStatvfs(fs, info);
    return 0;
  }
  std::string real_path;
  if (const int error = RealPathOf(std::string(path_or_name), &real_path); error != 0) {
    return error;
  }
  struct statvfs fs;
  if (statvfs(real_path.c_str(), &fs) != 0) return errno;
  if (const int error = Current(&snapshot); error != 0) return error;
  const MountInfoEntry* mount = MountOfPath(snapshot->mounts, real_path);
  if (mount == nullptr) return ENOENT;
  info->serial_number = DeviceNumberOf(*mount);
  FileSystemProbe probe;
  if (const auto volume = snapshot->by_device.find(info->serial_number);
      volume != snapshot->by_device.end() && snapshot->volumes[volume->second].has_device) {
    probe = ProbeFileSystem(snapshot->volumes[volume->second].device.node);
  }
  info->label = probe.label;
  info->filesystem = FileSystemName(probe, mount->fs_type);
  FillFromStatvfs(fs, info);
  return 0;
}

int VolumeQueries::GetVolumeInformationByFd(int fd, VolumeInformation* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0) return errno;
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  const MountInfoEntry* mount = nullptr;
  for (const MountInfoEntry& candidate : snapshot->mounts) {
    if (DeviceNumberOf(candidate) == st.st_dev) mount = &candidate;
  }
  if (mount == nullptr) {
    // Sub-volumes report a device number of their own: go by the file's path.
    std::string real_path;
    if (RealPathOf("/proc/self/fd/" + std::to_string(fd), &real_path) == 0) {
      mount = MountOfPath(snapshot->mounts, real_path);
    }
  }
  if (mount == nullptr) return ENODEV;
  FileSystemProbe probe;
  if (const auto volume = snapshot->by_device.find(DeviceNumberOf(*mount));
      volume != snapshot->by_device.end() && snapshot->volumes[volume->second].has_device) {
    probe = ProbeFileSystem(snapshot->volumes[volume->second].device.node);
  }
  info->label = probe.label;
  info->serial_number = st.st_dev;
  info->filesystem = FileSystemName(probe, mount->fs_type);
  FillFromStatvfs(fs, info);
  return 0;
}

DriveType VolumeQueries::GetDriveType(std::string_view volume_name) {
  std::shared_ptr<const Snapshot> snapshot;
  const Volume* volume = nullptr;
  if (FindVolume(volume_name, &snapshot, &volume) != 0) return DriveType::kNoRootDir;
  return volume->has_device ? DriveTypeOf(volume->device) : DriveType::kRemote;
}

int VolumeQueries::GetTotalBytes(std::string_view volume_name, uint64_t* bytes) {
  std::shared_ptr<const Snapshot> snapshot;
  const Volume* volume = nullptr;
  if (const int error = FindVolume(volume_name, &snapshot, &volume); error != 0) return error;
  int error = ENOENT;
  for (const std::string& mount_point : volume->mount_points) {
    struct statvfs fs;
    if (statvfs(mount_point.c_str(), &fs) == 0) {
      *bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
      return 0;
    }
    error = errno;
  }
  return error;
}

}  // namespace port
}  // namespace orbin
