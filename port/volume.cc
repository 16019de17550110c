#include "port/volume.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  std::vector<std::string> mount_points;  // root mounts first, then binds
  size_t root_mounts = 0;
  std::string fs_type;                    // as the mount table names it
  bool has_device = false;                // false for network file systems
  BlockDevice device;
  UdevProperties udev;                    // read once per table reading
};

struct VolumeQueries::Snapshot {
  explicit Snapshot(const VolumeSources& sources) : sources(sources), links(sources) {}

  const VolumeSources sources;
  const DiskLinks links;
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

// The last mount of a device number: the one that covers the others.
const MountInfoEntry* MountOfDevice(const std::vector<MountInfoEntry>& mounts, uint64_t number) {
  const MountInfoEntry* found = nullptr;
  for (const MountInfoEntry& mount : mounts) {
    if (DeviceNumberOf(mount) == number) found = &mount;
  }
  return found;
}

int RealPathOf(const std::string& path, std::string* real) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return errno;
  *real = resolved;
  return 0;
}

// The name a volume takes when another mounted volume shares its UUID.
std::string FoldedUuid(const std::string& uuid, uint32_t major, uint32_t minor) {
  return uuid + "-" + std::to_string(major) + "-" + std::to_string(minor);
}

// Volume names from the volumes' UUIDs (`uuids[i]` of `mounts[i]`), each
// distinct: a UUID that several volumes share is folded with each one's
// device number, and so is a UUID that happens to spell another volume's
// folded name. Folded names cannot meet each other, device numbers being
// distinct.
std::vector<std::string> DistinctVolumeUuids(const std::vector<std::string>& uuids,
                                             const std::vector<const MountInfoEntry*>& mounts) {
  std::unordered_map<std::string, int> uses;
  for (const std::string& uuid : uuids) ++uses[uuid];
  std::vector<bool> folded(uuids.size());
  for (size_t i = 0; i < uuids.size(); ++i) folded[i] = uses[uuids[i]] > 1;
  for (bool changed = true; changed;) {
    changed = false;
    std::unordered_set<std::string> folded_names;
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (folded[i]) folded_names.insert(FoldedUuid(uuids[i], mounts[i]->major, mounts[i]->minor));
    }
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (!folded[i] && folded_names.count(uuids[i]) != 0) folded[i] = changed = true;
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < uuids.size(); ++i) {
    names.push_back(folded[i] ? FoldedUuid(uuids[i], mounts[i]->major, mounts[i]->minor)
                              : uuids[i]);
  }
  return names;
}

void FillFromStats(const MountedStats& stats, VolumeInformation* info) {
  info->max_component_length = stats.max_component_length;
  info->flags = stats.flags;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A mount of the file system's own root, not a bind of one of its folders.
bool IsRootMount(const MountInfoEntry& mount) { return mount.root == "/"; }

void AddMountPoint(const MountInfoEntry& mount, std::vector<std::string>* mount_points,
                   size_t* root_mounts) {
  if (!IsRootMount(mount)) {
    mount_points->push_back(mount.mount_point);
    return;
  }
  mount_points->insert(mount_points->begin() + static_cast<std::ptrdiff_t>(*root_mounts),
                       mount.mount_point);
  ++*root_mounts;
}

}  // namespace

bool IsVolumeName(std::string_view path) {
  return path.compare(0, sizeof kVolumeNamePrefix - 1, kVolumeNamePrefix) == 0;
}

std::string FileSystemName(const FileSystemIdentity& identity, std::string_view mount_type) {
  const std::string type = !identity.type.empty() ? identity.type : ToLower(mount_type);
  if (type == "vfat" || type == "msdos" || type == "fat") {
    // An unknown variant claims the least.
    return identity.version == "FAT32" ? "FAT32" : "FAT";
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
  auto snapshot = std::make_shared<Snapshot>(sources_);
  if (const int error = reader_->Read(&snapshot->mounts); error != 0) {
    snapshot_.reset();
    return error;
  }
  // Without a udev database no device has a record: not one open a volume.
  const bool has_udev = IsDirectory(sources_.udev_data);
  std::unordered_set<uint64_t> not_volumes;
  std::vector<std::string> uuids;
  std::vector<const MountInfoEntry*> first_mounts;
  for (const MountInfoEntry& mount : snapshot->mounts) {
    const uint64_t number = DeviceNumberOf(mount);
    if (const auto known = snapshot->by_device.find(number); known != snapshot->by_device.end()) {
      Volume& volume = snapshot->volumes[known->second];
      AddMountPoint(mount, &volume.mount_points, &volume.root_mounts);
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
      if (has_udev) volume.udev = ReadUdevProperties(sources_.udev_data, volume.device);
      uuid = SharedUuidOf(volume.udev, snapshot->links, volume.device);
    }
    uuids.push_back(uuid.empty() ? StableUuidOf(mount.major, mount.minor) : uuid);
    first_mounts.push_back(&mount);
    AddMountPoint(mount, &volume.mount_points, &volume.root_mounts);
    snapshot->by_device.emplace(number, snapshot->volumes.size());
    snapshot->volumes.push_back(std::move(volume));
  }
  const std::vector<std::string> names = DistinctVolumeUuids(uuids, first_mounts);
  for (size_t i = 0; i < names.size(); ++i) {
    snapshot->volumes[i].name = kVolumeNamePrefix + names[i] + "}\\";
    snapshot->by_name.emplace(snapshot->volumes[i].name, i);
  }
  snapshot_ = std::move(snapshot);
  *current = snapshot_;
  return 0;
}

int VolumeQueries::FindVolume(std::string_view name, std::shared_ptr<const Snapshot>* snapshot,
                              const Volume** volume) {
  if (const int error = Current(snapshot); error != 0) return error;
  const auto found = (*snapshot)->by_name.find(std::string(name));
  if (found == (*snapshot)->by_name.end()) return kUnknownVolume;
  *volume = &(*snapshot)->volumes[found->second];
  return 0;
}

int VolumeQueries::ListVolumeNames(std::vector<std::string>* names) {
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  if (snapshot->sources.volume_names) {
    *names = *snapshot->sources.volume_names;
    return names->empty() ? ENOENT : 0;
  }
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

// What a volume reports of itself, its file system mounted where `stats`
// were taken.
void VolumeQueries::Describe(const Snapshot& snapshot, const MountInfoEntry& mount,
                             const MountedStats& stats, VolumeInformation* info) {
  FileSystemIdentity identity;
  if (const auto found = snapshot.by_device.find(DeviceNumberOf(mount));
      found != snapshot.by_device.end() && snapshot.volumes[found->second].has_device) {
    const Volume& volume = snapshot.volumes[found->second];
    identity = IdentifyFileSystem(volume.udev, snapshot.links, volume.device, stats);
  }
  info->label = identity.label;
  info->filesystem = FileSystemName(identity, mount.fs_type);
  FillFromStats(stats, info);
}

int VolumeQueries::GetVolumeInformation(std::string_view path_or_name, VolumeInformation* info) {
  std::shared_ptr<const Snapshot> snapshot;
  if (IsVolumeName(path_or_name)) {
    const Volume* volume = nullptr;
    if (const int error = FindVolume(path_or_name, &snapshot, &volume); error != 0) return error;
    MountedStats stats;
    if (const int error = StatVolume(*volume, &stats); error != 0) return error;
    const MountInfoEntry* mount = MountOfDevice(snapshot->mounts, volume->device_number);
    Describe(*snapshot, *mount, stats, info);
    info->serial_number = volume->device_number;
    return 0;
  }
  std::string real_path;
  if (const int error = RealPathOf(std::string(path_or_name), &real_path); error != 0) {
    return error;
  }
  MountedStats stats;
  if (const int error = StatMountedPath(real_path, &stats); error != 0) return error;
  if (const int error = Current(&snapshot); error != 0) return error;
  const MountInfoEntry* mount = MountOfPath(snapshot->mounts, real_path);
  if (mount == nullptr) return ENOENT;
  Describe(*snapshot, *mount, stats, info);
  info->serial_number = DeviceNumberOf(*mount);
  return 0;
}

int VolumeQueries::GetVolumeInformationByFd(int fd, VolumeInformation* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  MountedStats stats;
  if (const int error = StatOpenFile(fd, &stats); error != 0) return error;
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  const MountInfoEntry* mount = MountOfDevice(snapshot->mounts, st.st_dev);
  if (mount == nullptr) {
    // Sub-volumes report a device number of their own: go by the file's path.
    std::string real_path;
    if (RealPathOf("/proc/self/fd/" + std::to_string(fd), &real_path) == 0) {
      mount = MountOfPath(snapshot->mounts, real_path);
    }
  }
  if (mount == nullptr) return ENODEV;
  Describe(*snapshot, *mount, stats, info);
  info->serial_number = st.st_dev;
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
  MountedStats stats;
  if (const int error = StatVolume(*volume, &stats); error != 0) return error;
  *bytes = stats.blocks * stats.block_size;
  return 0;
}

int VolumeQueries::StatVolume(const Volume& volume, MountedStats* stats) {
  // Any mount point of the volume answers; some may be hidden from us.
  int error = ENOENT;
  for (const std::string& mount_point : volume.mount_points) {
    error = StatMountedPath(mount_point, stats);
    if (error == 0) break;
  }
  return error;
}

int VolumeQueries::ReportVolume(std::string_view volume_name, VolumeReport* report) {
  std::shared_ptr<const Snapshot> snapshot;
  const Volume* volume = nullptr;
  if (const int error = FindVolume(volume_name, &snapshot, &volume); error != 0) return error;
  report->mount_points = volume->mount_points;
  report->root_mounts = volume->root_mounts;
  report->drive_type = volume->has_device ? DriveTypeOf(volume->device) : DriveType::kRemote;
  MountedStats stats;
  report->information_error = StatVolume(*volume, &stats);
  if (report->information_error != 0) {
    // Unmounted since the table was read: gone, not failing.
    std::shared_ptr<const Snapshot> now;
    const Volume* still = nullptr;
    if (FindVolume(volume_name, &now, &still) != 0 ||
        still->device_number != volume->device_number) {
      return kUnknownVolume;
    }
    return 0;
  }
  const MountInfoEntry* mount = MountOfDevice(snapshot->mounts, volume->device_number);
  Describe(*snapshot, *mount, stats, &report->information);
  report->information.serial_number = volume->device_number;
  report->total_bytes = stats.blocks * stats.block_size;
  return 0;
}

}  // namespace port
}  // namespace orbin
