#include "port/volume.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "port/volume_btrfs_sysfs.h"
#include "port/volume_subvolumes.h"

namespace orbin {
namespace port {

// udev's records and links of one set of sources, kept across table
// readings; each answers as its file is now (see UdevRecords, DiskLinks).
struct VolumeQueries::Readings {
  explicit Readings(const VolumeSources& sources) : records(sources.udev_data), links(sources) {}

  UdevRecords records;
  DiskLinks links;
};

// The btrfs volume each subvolume's device number belongs to, as far as the
// volumes' mounts were searched since the table was read. A subvolume's
// number is freed when it is deleted, and handed out again at once, so each
// answer is looked at again (its top folder still there, with that number)
// before it is given. A search looks at every subvolume, so a number it did
// not find (a file on a covered or detached mount, an overlay's own) was no
// subvolume's when it began, and answers as itself, unsearched, while no
// btrfs volume has started or committed a transaction since: for a file
// whose status changed before the search began, any such number (a number
// taken since by a new subvolume is only on files changed after that, a
// subvolume's new files, or on a snapshot's, and a snapshot commits a
// transaction); where no file time is known, one that was asked for and
// not found, as a new subvolume may have taken a number nobody asked for
// yet within the transaction under way. A search that could not read or
// pass a folder saw what a thread with its ids sees, no more: it answers
// only threads with the same ids, and keeps its misses only where what it
// could not see cannot move into sight unwatched (see SearchBlinds). One
// that left part of the tree to the next search (a walk going on) answers
// no miss. A new table drops it all.
struct VolumeQueries::TransactionProgress {
  std::optional<uint64_t> commits;     // transactions committed
  std::optional<uint64_t> generation;  // the last transaction started
};

struct VolumeQueries::FoundSubvolume {
  uint64_t serial;
  uint64_t mount_id;
  std::string path;
};

// Whom a thread's file access acts for: what decides which folders it may
// read. A server acting for its users switches these per thread.
struct VolumeQueries::Asker {
  uid_t user = 0;
  gid_t group = 0;
  uid_t file_user = 0;
  gid_t file_group = 0;
  std::vector<gid_t> groups;
  uint64_t capabilities = 0;  // effective

  static Asker OfThisThread();
  bool operator==(const Asker& other) const {
    return user == other.user && group == other.group && file_user == other.file_user &&
           file_group == other.file_group && groups == other.groups &&
           capabilities == other.capabilities;
  }
};

VolumeQueries::Asker VolumeQueries::Asker::OfThisThread() {
  Asker asker;
  asker.user = geteuid();
  asker.group = getegid();
  // An id no one has changes nothing and tells the one in force.
  asker.file_user = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
  asker.file_group = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    asker.groups.resize(static_cast<size_t>(count));
    asker.groups.resize(static_cast<size_t>(std::max(0, getgroups(count, asker.groups.data()))));
    std::sort(asker.groups.begin(), asker.groups.end());
  }
  asker.capabilities = EffectiveCapabilities();
  return asker;
}

struct VolumeQueries::Subvolumes {
  // The last search that looked at every part of the tree it could see (it
  // left no walk to go on), what it began with and what it could not see.
  struct Search {
    uint64_t number;  // of the searches begun on the table
    int64_t began_ns;
    std::vector<TransactionProgress> progress;
    SearchBlinds blinds;
    // Whom it acted for, where it could not read or pass a folder: it
    // answers threads acting for the same.
    std::optional<Asker> asker;
    // Whether its misses answer asks that began before it too.
    bool keeps_misses;
  };
  static constexpr size_t kMostAskedMisses = 1024;

  std::mutex mutex;
  std::unordered_map<uint64_t, FoundSubvolume> by_number;
  std::shared_ptr<const Search> last_search;
  // Numbers asked for that the last search did not find, the latest first.
  std::deque<uint64_t> asked_misses;
  // Searches begun on this table.
  uint64_t searches = 0;
  // The sysfs folder of each btrfs device's file system, looked at again
  // (the device still in it) at each use.
  std::unordered_map<std::string, std::string> folder_of_device;
};

struct VolumeQueries::Volume {
  std::string name;
  std::string uuid;                       // what the name was made from
  uint64_t device_number = 0;
  uint32_t major = 0;                     // of the mount table
  uint32_t minor = 0;
  std::vector<std::string> mount_points;  // root mounts first, then binds
  std::vector<uint64_t> mount_ids;        // of each mount point
  size_t root_mounts = 0;
  std::string fs_type;                    // as the mount table names it
  bool has_device = false;                // false for network file systems
  BlockDevice device;
};

// One reading of the mount table, and the names its volumes go by.
struct VolumeQueries::Snapshot {
  Snapshot(const VolumeSources& sources, std::shared_ptr<Readings> readings)
      : sources(sources), readings(std::move(readings)) {}

  const VolumeSources sources;
  const std::shared_ptr<Readings> readings;
  // Which reading of the table it is: a new number for every reading.
  uint64_t reading = 0;
  // The kernel's table of this process: its paths are where the mounts show.
  bool paths_are_mounts = false;
  // Those of its mounts that their paths show, when the table tells.
  bool knows_shown_mounts = false;
  std::unordered_set<uint64_t> shown_mounts;
  std::vector<MountInfoEntry> mounts;
  // Of the kernel's table: the index in `mounts` of each mount ID.
  std::unordered_map<uint64_t, size_t> mount_by_id;
  std::vector<Volume> volumes;
  std::unordered_map<std::string, size_t> by_name;  // the first volume of a name
  std::unordered_map<uint64_t, size_t> by_device;
  std::unordered_set<uint64_t> other_devices;       // of mounts that are no volume
  // Shared by the copies that rename the volumes: the same table.
  std::shared_ptr<Subvolumes> subvolumes = std::make_shared<Subvolumes>();
};

struct VolumeQueries::MountPoints {
  std::vector<std::string> paths;  // root mounts first
  size_t root_mounts = 0;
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
// real path; of equal ones the last, which covers the others. Where the
// table tells which mounts their paths show, only those count: a mount over
// the process's root, or one covered since, holds no path.
template <typename Snapshot>
const MountInfoEntry* MountOfPath(const Snapshot& snapshot, const std::string& real_path) {
  const MountInfoEntry* best = nullptr;
  for (const MountInfoEntry& mount : snapshot.mounts) {
    if (!IsPathPrefix(mount.mount_point, real_path)) continue;
    if (snapshot.knows_shown_mounts && snapshot.shown_mounts.count(mount.mount_id) == 0) continue;
    if (best == nullptr || mount.mount_point.size() >= best->mount_point.size()) best = &mount;
  }
  return best;
}

// Where the kernel says a path or an open file lies.
struct FileSite {
  bool knows_mount = false;  // false before Linux 5.8
  uint64_t mount_id = 0;
  uint64_t device_number = 0;  // its st_dev
};

// statx of `path` under `folder` with `flags` (AT_EMPTY_PATH: of `folder`
// itself, an open file). An automount point is entered, as statfs does.
int SiteOf(int folder, const char* path, int flags, FileSite* site) {
  struct statx st;
  if (statx(folder, path, flags, STATX_MNT_ID, &st) != 0) return errno;
  site->knows_mount = (st.stx_mask & STATX_MNT_ID) != 0;
  site->mount_id = st.stx_mnt_id;
  site->device_number = MakeDeviceNumber(st.stx_dev_major, st.stx_dev_minor);
  return 0;
}

// In a chroot whose root is a folder of a mount, the kernel leaves that
// mount out of the process's table: its mount point lies outside the root.
// The root then stands in for it, a mount of the root's own device at "/",
// hanging from itself, of a folder not known (so not a mount of the file
// system's root), named by the mount ID the mounts below it hang from.
// On btrfs the root's number is its subvolume's, which names no device: the
// stand-in takes the file system's type and device from the file system
// itself, and the table's number where the table shows it mounted
// elsewhere, so that it joins that volume.
void StandInForAHiddenRoot(std::vector<MountInfoEntry>* mounts) {
  FileSite root;
  if (SiteOf(AT_FDCWD, "/", 0, &root) != 0 || !root.knows_mount) return;
  for (const MountInfoEntry& mount : *mounts) {
    if (mount.mount_id == root.mount_id) return;
  }
  MountInfoEntry stand_in;
  stand_in.mount_id = root.mount_id;
  stand_in.parent_id = root.mount_id;
  stand_in.major = major(root.device_number);
  stand_in.minor = minor(root.device_number);
  stand_in.mount_point = "/";
  if (IsAnonymousDeviceNumber(root.device_number)) stand_in.source = BtrfsSourceOf("/");
  if (!stand_in.source.empty()) {
    stand_in.fs_type = "btrfs";
    for (const MountInfoEntry& mount : *mounts) {
      if (mount.fs_type == stand_in.fs_type && mount.source == stand_in.source) {
        stand_in.major = mount.major;
        stand_in.minor = mount.minor;
        break;
      }
    }
  }
  mounts->insert(mounts->begin(), std::move(stand_in));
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

struct MajorMinor {
  uint32_t major;
  uint32_t minor;
};

// Volume names from the volumes' UUIDs (`uuids[i]` of the volume whose
// mount-table device number is `numbers[i]`), each distinct: a UUID that
// several volumes share is folded with each one's device number, and so is a
// UUID that happens to spell another volume's folded name. Folded names
// cannot meet each other, device numbers being distinct.
std::vector<std::string> DistinctVolumeUuids(const std::vector<std::string>& uuids,
                                             const std::vector<MajorMinor>& numbers) {
  std::unordered_map<std::string, int> uses;
  for (const std::string& uuid : uuids) ++uses[uuid];
  std::vector<bool> folded(uuids.size());
  for (size_t i = 0; i < uuids.size(); ++i) folded[i] = uses[uuids[i]] > 1;
  for (bool changed = true; changed;) {
    changed = false;
    std::unordered_set<std::string> folded_names;
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (folded[i]) folded_names.insert(FoldedUuid(uuids[i], numbers[i].major, numbers[i].minor));
    }
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (!folded[i] && folded_names.count(uuids[i]) != 0) folded[i] = changed = true;
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < uuids.size(); ++i) {
    names.push_back(folded[i] ? FoldedUuid(uuids[i], numbers[i].major, numbers[i].minor)
                              : uuids[i]);
  }
  return names;
}

void FillFromStats(const MountedStats& stats, VolumeInformation* info) {
  info->max_component_length = stats.max_component_length;
  info->flags = stats.flags;
}

// A mount of the file system's own root, not a bind of one of its folders.
bool IsRootMount(const MountInfoEntry& mount) { return mount.root == "/"; }

template <typename Volume>
void AddMountPoint(const MountInfoEntry& mount, Volume* volume) {
  if (!IsRootMount(mount)) {
    volume->mount_points.push_back(mount.mount_point);
    volume->mount_ids.push_back(mount.mount_id);
    return;
  }
  const auto at = static_cast<std::ptrdiff_t>(volume->root_mounts);
  volume->mount_points.insert(volume->mount_points.begin() + at, mount.mount_point);
  volume->mount_ids.insert(volume->mount_ids.begin() + at, mount.mount_id);
  ++volume->root_mounts;
}

// Whether `path` still shows the mount `mount_id` of a volume, as far as
// this process can look: not a mount over it or over a folder above it,
// which leaves no such path or another mount there. Where the kernel does
// not say which mount a path lies on (before Linux 5.8), the device number
// tells, unless the volume's number is an anonymous one (btrfs gives its
// subvolumes numbers of their own). A path that is there but cannot be
// looked at stays a candidate: asking its file system then tells what is
// wrong.
bool PathShowsMount(const std::string& path, uint64_t mount_id, uint32_t major,
                    uint64_t device_number) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &st) != 0) {
    return errno != ENOENT && errno != ENOTDIR;
  }
  if ((st.stx_mask & STATX_MNT_ID) != 0) return st.stx_mnt_id == mount_id;
  return major == 0 || MakeDeviceNumber(st.stx_dev_major, st.stx_dev_minor) == device_number;
}

// Whether the `i`th mount point of `volume` shows its own mount: as the
// table tells where it can, else as the path does; every path of a table
// that is not this process's own counts.
template <typename Snapshot, typename Volume>
bool ShowsMount(const Snapshot& snapshot, const Volume& volume, size_t i) {
  if (!snapshot.paths_are_mounts) return true;
  if (snapshot.knows_shown_mounts) return snapshot.shown_mounts.count(volume.mount_ids[i]) != 0;
  return PathShowsMount(volume.mount_points[i], volume.mount_ids[i], volume.major,
                        volume.device_number);
}

// statfs of `paths` in order, up to the first that answers.
int StatFirstAnswering(const std::vector<std::string>& paths, MountedStats* stats) {
  // Some may be hidden from us.
  int error = ENOENT;
  for (const std::string& path : paths) {
    error = StatMountedPath(path, stats);
    if (error == 0) break;
  }
  return error;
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

namespace {

// The UUIDs the volumes go by, from their records and links as they are now;
// made from the device number where udev knows none.
template <typename Snapshot>
std::vector<std::string> CurrentUuids(const Snapshot& snapshot) {
  std::vector<std::string> uuids;
  for (const auto& volume : snapshot.volumes) {
    std::string uuid;
    if (volume.has_device) {
      uuid = SharedUuidOf(*snapshot.readings->records.Of(volume.device), snapshot.readings->links,
                          volume.device);
    }
    uuids.push_back(uuid.empty() ? StableUuidOf(volume.major, volume.minor) : std::move(uuid));
  }
  return uuids;
}

template <typename Snapshot>
void NameVolumes(std::vector<std::string> uuids, Snapshot* snapshot) {
  std::vector<MajorMinor> numbers;
  for (const auto& volume : snapshot->volumes) numbers.push_back({volume.major, volume.minor});
  const std::vector<std::string> names = DistinctVolumeUuids(uuids, numbers);
  snapshot->by_name.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    snapshot->volumes[i].uuid = std::move(uuids[i]);
    snapshot->volumes[i].name = kVolumeNamePrefix + names[i] + "}\\";
    snapshot->by_name.emplace(snapshot->volumes[i].name, i);
  }
}

// The volume of a device number of the table, or null when it is none.
template <typename Snapshot>
const auto* VolumeWithNumber(const Snapshot& snapshot, uint64_t device_number) {
  const auto found = snapshot.by_device.find(device_number);
  return found == snapshot.by_device.end() ? nullptr : &snapshot.volumes[found->second];
}

// The volume of a mount, or null when the mount is none.
template <typename Snapshot>
const auto* VolumeOfMount(const Snapshot& snapshot, const MountInfoEntry& mount) {
  return VolumeWithNumber(snapshot, DeviceNumberOf(mount));
}

// The block device `volume` sits on; null for none, or for no volume.
template <typename Volume>
const BlockDevice* DeviceOf(const Volume* volume) {
  return volume != nullptr && volume->has_device ? &volume->device : nullptr;
}

// The mount of the kernel's table that has `mount_id`, or null.
template <typename Snapshot>
const MountInfoEntry* MountWithId(const Snapshot& snapshot, uint64_t mount_id) {
  const auto found = snapshot.mount_by_id.find(mount_id);
  return found == snapshot.mount_by_id.end() ? nullptr : &snapshot.mounts[found->second];
}

}  // namespace

VolumeQueries::VolumeQueries(VolumeSources sources)
    : sources_(std::move(sources)),
      readings_(std::make_shared<Readings>(sources_)),
      finder_(std::make_unique<SubvolumeFinder>()) {}

VolumeQueries::~VolumeQueries() = default;

void VolumeQueries::SetSources(VolumeSources sources) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_ = std::move(sources);
  readings_ = std::make_shared<Readings>(sources_);
  reader_.reset();
  snapshot_.reset();
}

int VolumeQueries::Current(std::shared_ptr<const Snapshot>* current, bool* read_now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_now != nullptr) *read_now = false;
  if (!reader_) reader_ = std::make_unique<MountTableReader>(sources_.mountinfo);
  if (snapshot_ && !reader_->MaybeChanged()) {
    *current = snapshot_;
    return 0;
  }
  auto snapshot = std::make_shared<Snapshot>(sources_, readings_);
  if (const int error = reader_->Read(&snapshot->mounts); error != 0) {
    snapshot_.reset();
    return error;
  }
  snapshot->reading = ++readings_made_;
  snapshot->paths_are_mounts = reader_->is_kernel_table();
  if (snapshot->paths_are_mounts) {
    StandInForAHiddenRoot(&snapshot->mounts);
    for (size_t i = 0; i < snapshot->mounts.size(); ++i) {
      snapshot->mount_by_id.emplace(snapshot->mounts[i].mount_id, i);
    }
  }
  snapshot->knows_shown_mounts =
      snapshot->paths_are_mounts && FindShownMounts(snapshot->mounts, &snapshot->shown_mounts);
  std::unordered_set<uint64_t>& not_volumes = snapshot->other_devices;
  std::vector<uint64_t> devices;
  devices.reserve(snapshot->mounts.size());
  for (const MountInfoEntry& mount : snapshot->mounts) {
    const uint64_t number = DeviceNumberOf(mount);
    if (const auto known = snapshot->by_device.find(number); known != snapshot->by_device.end()) {
      AddMountPoint(mount, &snapshot->volumes[known->second]);
      continue;
    }
    if (not_volumes.count(number) != 0) continue;
    Volume volume;
    volume.device_number = number;
    volume.major = mount.major;
    volume.minor = mount.minor;
    volume.fs_type = mount.fs_type;
    volume.has_device = FindBlockDevice(sources_, mount, &volume.device);
    if (!volume.has_device && !IsRemoteFileSystem(mount.fs_type)) {
      not_volumes.insert(number);
      continue;
    }
    if (volume.has_device) {
      devices.push_back(MakeDeviceNumber(volume.device.major, volume.device.minor));
    }
    AddMountPoint(mount, &volume);
    snapshot->by_device.emplace(number, snapshot->volumes.size());
    snapshot->volumes.push_back(std::move(volume));
  }
  std::sort(devices.begin(), devices.end());
  readings_->records.KeepOnly(devices);
  NameVolumes(CurrentUuids(*snapshot), snapshot.get());
  snapshot_ = std::move(snapshot);
  *current = snapshot_;
  if (read_now != nullptr) *read_now = true;
  return 0;
}

std::shared_ptr<const VolumeQueries::Snapshot> VolumeQueries::Renamed(
    std::shared_ptr<const Snapshot> snapshot) {
  std::vector<std::string> uuids = CurrentUuids(*snapshot);
  bool changed = false;
  for (size_t i = 0; i < uuids.size() && !changed; ++i) {
    changed = uuids[i] != snapshot->volumes[i].uuid;
  }
  if (!changed) return snapshot;
  auto renamed = std::make_shared<Snapshot>(*snapshot);
  NameVolumes(std::move(uuids), renamed.get());
  std::lock_guard<std::mutex> lock(mutex_);
  // A table read meanwhile was named as it was read.
  if (snapshot_ == snapshot) snapshot_ = renamed;
  return renamed;
}

const VolumeQueries::Volume* VolumeQueries::VolumeNamed(const Snapshot& snapshot,
                                                        std::string_view name) {
  const auto found = snapshot.by_name.find(std::string(name));
  return found == snapshot.by_name.end() ? nullptr : &snapshot.volumes[found->second];
}

int VolumeQueries::FindVolume(std::string_view name, std::shared_ptr<const Snapshot>* snapshot,
                              const Volume** volume) {
  if (const int error = Current(snapshot); error != 0) return error;
  *volume = VolumeNamed(**snapshot, name);
  return *volume == nullptr ? kUnknownVolume : 0;
}

int VolumeQueries::ListVolumeNames(std::vector<std::string>* names) {
  std::shared_ptr<const Snapshot> snapshot;
  bool read_now = false;
  if (const int error = Current(&snapshot, &read_now); error != 0) return error;
  if (snapshot->sources.volume_names) {
    *names = *snapshot->sources.volume_names;
    return names->empty() ? ENOENT : 0;
  }
  if (!read_now) snapshot = Renamed(std::move(snapshot));
  if (snapshot->volumes.empty()) return ENOENT;
  names->clear();
  for (const Volume& volume : snapshot->volumes) names->push_back(volume.name);
  return 0;
}

VolumeQueries::MountPoints VolumeQueries::ShownMountPoints(const Snapshot& snapshot,
                                                          const Volume& volume) {
  MountPoints shown;
  for (size_t i = 0; i < volume.mount_points.size(); ++i) {
    if (!ShowsMount(snapshot, volume, i)) continue;
    shown.paths.push_back(volume.mount_points[i]);
    if (i < volume.root_mounts) ++shown.root_mounts;
  }
  return shown;
}

int VolumeQueries::GetVolumePathNames(std::string_view volume_name, char* buffer, size_t size,
                                      size_t* length) {
  std::shared_ptr<const Snapshot> snapshot;
  const Volume* volume = nullptr;
  if (const int error = FindVolume(volume_name, &snapshot, &volume); error != 0) {
    *length = 0;
    return error;
  }
  const MountPoints shown = ShownMountPoints(*snapshot, *volume);
  size_t needed = 1;
  for (const std::string& path : shown.paths) needed += path.size() + 1;
  *length = needed;
  if (size < needed) return kMoreData;
  char* out = buffer;
  for (const std::string& path : shown.paths) {
    std::memcpy(out, path.c_str(), path.size() + 1);
    out += path.size() + 1;
  }
  *out = '\0';
  return 0;
}

void VolumeQueries::Describe(const Snapshot& snapshot, const BlockDevice* device,
                             std::string_view fs_type, const MountedStats& stats,
                             VolumeInformation* info) {
  FileSystemIdentity identity;
  if (device != nullptr) {
    identity = IdentifyFileSystem(*snapshot.readings->records.Of(*device),
                                  snapshot.readings->links, *device, stats);
  }
  if (identity.type.empty() && fs_type.empty()) {
    // Neither its device nor a mount of the table tells (a chroot's root, a
    // file of a detached mount): the kernel still knows the file system.
    const FileSystemIdentity known = IdentifyFromStats(stats, device != nullptr);
    identity.type = known.type;
    identity.version = known.version;
  }
  info->label = identity.label;
  info->filesystem = FileSystemName(identity, fs_type);
  FillFromStats(stats, info);
}

int VolumeQueries::GetVolumeInformation(std::string_view path_or_name, VolumeInformation* info) {
  std::shared_ptr<const Snapshot> snapshot;
  if (IsVolumeName(path_or_name)) {
    const Volume* volume = nullptr;
    if (const int error = FindVolume(path_or_name, &snapshot, &volume); error != 0) return error;
    MountedStats stats;
    if (const int error = StatFirstAnswering(ShownMountPoints(*snapshot, *volume).paths, &stats);
        error != 0) {
      return error;
    }
    Describe(*snapshot, DeviceOf(volume), volume->fs_type, stats, info);
    info->serial_number = volume->device_number;
    return 0;
  }
  const std::string path(path_or_name);
  MountedStats stats;
  if (const int error = StatMountedPath(path, &stats); error != 0) return error;
  FileSite site;
  if (const int error = SiteOf(AT_FDCWD, path.c_str(), 0, &site); error != 0) return error;
  if (const int error = Current(&snapshot); error != 0) return error;
  if (snapshot->paths_are_mounts && site.knows_mount) {
    DescribeFile(*snapshot, MountWithId(*snapshot, site.mount_id), site.device_number, stats,
                 info);
    return 0;
  }
  std::string real_path;
  if (const int error = RealPathOf(path, &real_path); error != 0) return error;
  DescribeFile(*snapshot, MountOfPath(*snapshot, real_path), site.device_number, stats, info);
  return 0;
}

int VolumeQueries::GetVolumeInformationByFd(int fd, VolumeInformation* info) {
  MountedStats stats;
  if (const int error = StatOpenFile(fd, &stats); error != 0) return error;
  FileSite site;
  if (const int error = SiteOf(fd, "", AT_EMPTY_PATH, &site); error != 0) return error;
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  const MountInfoEntry* mount = nullptr;
  if (snapshot->paths_are_mounts && site.knows_mount) {
    mount = MountWithId(*snapshot, site.mount_id);
  } else if (VolumeWithNumber(*snapshot, site.device_number) == nullptr) {
    // Not a volume's own number: go by where the file lies now.
    std::string real_path;
    if (RealPathOf("/proc/self/fd/" + std::to_string(fd), &real_path) == 0) {
      mount = MountOfPath(*snapshot, real_path);
    }
  }
  DescribeFile(*snapshot, mount, site.device_number, stats, info);
  return 0;
}

void VolumeQueries::DescribeFile(const Snapshot& snapshot, const MountInfoEntry* mount,
                                 uint64_t device_number, const MountedStats& stats,
                                 VolumeInformation* info) {
  if (mount != nullptr) {
    Describe(snapshot, DeviceOf(VolumeOfMount(snapshot, *mount)), mount->fs_type, stats, info);
    info->serial_number = DeviceNumberOf(*mount);
    return;
  }
  // Its own device tells: a volume's number, or one that is none.
  const Volume* volume = VolumeWithNumber(snapshot, device_number);
  if (volume != nullptr) {
    Describe(snapshot, DeviceOf(volume), volume->fs_type, stats, info);
  } else {
    // A file of a mount the table lacks (a chroot's, a detached one) whose
    // number is a block device's: that device names its file system, as
    // for a volume; statfs alone cannot tell ext2 from ext4.
    MountInfoEntry own;
    own.major = major(device_number);
    own.minor = minor(device_number);
    BlockDevice device;
    const bool has_device =
        own.major != 0 && FindBlockDevice(snapshot.sources, own, &device);
    Describe(snapshot, has_device ? &device : nullptr, std::string(), stats, info);
  }
  info->serial_number = device_number;
}

uint64_t VolumeQueries::SerialOfDevice(uint64_t device_number,
                                      std::optional<int64_t> status_changed_ns) {
  // Only btrfs gives files other numbers than its mounts', anonymous ones.
  if (!IsAnonymousDeviceNumber(device_number)) return device_number;
  std::shared_ptr<const Snapshot> snapshot;
  if (Current(&snapshot) != 0 || snapshot->by_device.count(device_number) != 0 ||
      snapshot->other_devices.count(device_number) != 0) {
    return device_number;
  }
  const uint64_t searches = SearchesBegun(*snapshot);
  if (const std::optional<uint64_t> serial = KnownSerial(*snapshot, device_number)) return *serial;
  const KeptMiss kept = IsKeptMiss(*snapshot, device_number, status_changed_ns);
  if (kept == KeptMiss::kHolds) return device_number;
  // One search at a time: threads that ask at once wait for the one under
  // way, which may answer them too; but a miss only due to be looked at
  // again answers while another thread looks.
  std::unique_lock<std::mutex> searching(search_mutex_, std::defer_lock);
  if (kept == KeptMiss::kDue) {
    if (!searching.try_lock()) return device_number;
  } else {
    searching.lock();
  }
  if (const std::optional<uint64_t> serial = KnownSerial(*snapshot, device_number)) return *serial;
  // One that began after this ask looked for the number as this thread
  // would, where it could read every folder or acted for the same; one that
  // took what was kept of deep subvolumes did not look.
  if (SearchedSince(*snapshot, searches)) return device_number;
  if (IsKeptMiss(*snapshot, device_number, status_changed_ns) == KeptMiss::kHolds) {
    return device_number;
  }
  // Found, but not there now: what was kept of deep subvolumes may be out
  // of date too.
  const bool found_before = WasFound(*snapshot, device_number);
  LearnSubvolumes(*snapshot, device_number, found_before, finder_.get());
  return KnownSerial(*snapshot, device_number).value_or(device_number);
}

uint64_t VolumeQueries::SearchesBegun(const Snapshot& snapshot) {
  std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
  return snapshot.subvolumes->searches;
}

bool VolumeQueries::SearchedSince(const Snapshot& snapshot, uint64_t searches) {
  std::shared_ptr<const Subvolumes::Search> search;
  {
    std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
    search = snapshot.subvolumes->last_search;
  }
  return search && search->number > searches &&
         (!search->asker || *search->asker == Asker::OfThisThread());
}

std::optional<uint64_t> VolumeQueries::KnownSerial(const Snapshot& snapshot,
                                                   uint64_t device_number) {
  std::optional<FoundSubvolume> found;
  {
    std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
    const auto at = snapshot.subvolumes->by_number.find(device_number);
    if (at != snapshot.subvolumes->by_number.end()) found = at->second;
  }
  if (!found || !StillThere(*found, device_number)) return std::nullopt;
  return found->serial;
}

bool VolumeQueries::StillThere(const FoundSubvolume& found, uint64_t device_number) {
  uint64_t mount_id = 0;
  uint64_t number = 0;
  return SubvolumeAt(found.path, &mount_id, &number) && mount_id == found.mount_id &&
         number == device_number;
}

bool VolumeQueries::WasFound(const Snapshot& snapshot, uint64_t device_number) {
  std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
  return snapshot.subvolumes->by_number.count(device_number) != 0;
}

VolumeQueries::KeptMiss VolumeQueries::IsKeptMiss(const Snapshot& snapshot,
                                                  uint64_t device_number,
                                                  std::optional<int64_t> status_changed_ns) {
  std::shared_ptr<const Subvolumes::Search> search;
  {
    std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
    const Subvolumes& subvolumes = *snapshot.subvolumes;
    // Found, but no longer there: its number may be another subvolume's now.
    if (subvolumes.by_number.count(device_number) != 0) return KeptMiss::kNo;
    if (!status_changed_ns &&
        std::find(subvolumes.asked_misses.begin(), subvolumes.asked_misses.end(),
                  device_number) == subvolumes.asked_misses.end()) {
      return KeptMiss::kNo;
    }
    search = subvolumes.last_search;
  }
  if (!search || !search->keeps_misses ||
      (status_changed_ns && *status_changed_ns >= search->began_ns) ||
      (search->asker && !(*search->asker == Asker::OfThisThread()))) {
    return KeptMiss::kNo;
  }
  // Without a file time, a subvolume made since may have taken the number
  // without a commit yet: it started a transaction, unless one was under way.
  const bool generations = !status_changed_ns;
  if (!NoTransactionSince(search->progress, BtrfsProgress(snapshot, generations), generations) ||
      !search->blinds.FoldersHold()) {
    return KeptMiss::kNo;
  }
  return search->blinds.Due() ? KeptMiss::kDue : KeptMiss::kHolds;
}

std::vector<VolumeQueries::TransactionProgress> VolumeQueries::BtrfsProgress(
    const Snapshot& snapshot, bool generations) {
  std::vector<TransactionProgress> progress;
  for (const Volume& volume : snapshot.volumes) {
    if (!SitsOnItsSourceDevice(volume.fs_type)) continue;
    const std::string folder = volume.has_device ? BtrfsFolderOf(snapshot, volume.device.name)
                                                 : std::string();
    TransactionProgress& told = progress.emplace_back();
    if (!folder.empty()) told.commits = BtrfsCommitCount(folder);
    if (!generations && told.commits) continue;
    if (!folder.empty()) told.generation = BtrfsGeneration(folder);
    if (told.generation) continue;
    // Where sysfs does not tell (hidden, or an older kernel), the file
    // system itself does, through a folder of it.
    for (const std::string& path : ShownMountPoints(snapshot, volume).paths) {
      told.generation = BtrfsGenerationThroughFolder(path);
      if (told.generation) break;
    }
  }
  return progress;
}

bool VolumeQueries::NoTransactionSince(const std::vector<TransactionProgress>& then,
                                       const std::vector<TransactionProgress>& now,
                                       bool generations) {
  if (then.size() != now.size()) return false;
  for (size_t i = 0; i < then.size(); ++i) {
    const bool commits_told = then[i].commits && now[i].commits;
    if (commits_told && *then[i].commits != *now[i].commits) return false;
    if (commits_told && !generations) continue;
    if (!then[i].generation || !now[i].generation || *then[i].generation != *now[i].generation) {
      return false;
    }
  }
  return true;
}

std::string VolumeQueries::BtrfsFolderOf(const Snapshot& snapshot,
                                         const std::string& device_name) {
  Subvolumes& subvolumes = *snapshot.subvolumes;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(subvolumes.mutex);
    const auto kept = subvolumes.folder_of_device.find(device_name);
    if (kept != subvolumes.folder_of_device.end()) folder = kept->second;
  }
  if (!folder.empty() && BtrfsFolderHasDevice(folder, device_name)) return folder;
  folder = BtrfsFolderOfDevice(snapshot.sources.sys, device_name);
  std::lock_guard<std::mutex> lock(subvolumes.mutex);
  subvolumes.folder_of_device[device_name] = folder;
  return folder;
}

void VolumeQueries::LearnSubvolumes(const Snapshot& snapshot, uint64_t wanted,
                                    bool look_at_every_one, SubvolumeFinder* finder) {
  // A fixture's mount points are folders of another file system.
  if (!snapshot.paths_are_mounts) return;
  // Files changed from here on may carry a number taken after the search
  // looked; the kernel stamps them from its coarse clock.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t search_began_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  std::vector<TransactionProgress> progress = BtrfsProgress(snapshot, /*generations=*/true);
  uint64_t search = 0;
  {
    std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
    search = ++snapshot.subvolumes->searches;
  }
  std::unordered_map<uint64_t, FoundSubvolume> by_number;
  bool looked_at_all = SearchMounts(snapshot, look_at_every_one, finder, &by_number);
  searches_made_.fetch_add(1, std::memory_order_relaxed);
  // What earlier searches kept of deep subvolumes did not hold the number,
  // or held it where it is no more (a folder on the way renamed, the
  // subvolume replaced and the number taken by another): a subvolume below
  // one of them may hold it now. What was kept is checked here, before the
  // answer, not at the next ask. (A search left short by its walking budget
  // or by a folder it could not see goes on at the next ask.)
  const auto wanted_found = by_number.find(wanted);
  if (finder->TookKept() &&
      (wanted_found == by_number.end() || !StillThere(wanted_found->second, wanted))) {
    by_number.clear();
    looked_at_all = SearchMounts(snapshot, /*look_at_every_one=*/true, finder, &by_number);
    searches_made_.fetch_add(1, std::memory_order_relaxed);
  }
  entries_walked_.store(finder->EntriesWalked(), std::memory_order_relaxed);
  const SearchBlinds& blinds = finder->Blinds();
  std::lock_guard<std::mutex> lock(snapshot.subvolumes->mutex);
  Subvolumes& subvolumes = *snapshot.subvolumes;
  std::deque<uint64_t> asked_misses;
  if (by_number.count(wanted) == 0) asked_misses.push_back(wanted);
  for (const uint64_t miss : subvolumes.asked_misses) {
    if (asked_misses.size() == Subvolumes::kMostAskedMisses) break;
    if (miss != wanted && by_number.count(miss) == 0) asked_misses.push_back(miss);
  }
  subvolumes.asked_misses = std::move(asked_misses);
  subvolumes.by_number = std::move(by_number);
  subvolumes.last_search.reset();
  if (looked_at_all || !blinds.incomplete) {
    std::optional<Asker> asker;
    if (blinds.blind()) asker = Asker::OfThisThread();
    subvolumes.last_search = std::make_shared<const Subvolumes::Search>(
        Subvolumes::Search{search, search_began_ns, std::move(progress), blinds, std::move(asker),
                           /*keeps_misses=*/!blinds.partly});
  }
}

bool VolumeQueries::SearchMounts(const Snapshot& snapshot, bool look_at_every_one,
                                 SubvolumeFinder* finder,
                                 std::unordered_map<uint64_t, FoundSubvolume>* by_number) {
  // A mount with another on it may hide subvolumes below that one.
  std::unordered_set<uint64_t> covered_in_part;
  for (const MountInfoEntry& mount : snapshot.mounts) covered_in_part.insert(mount.parent_id);
  // Numbers only an earlier search's findings gave: what is looked at now
  // goes before them.
  std::unordered_set<uint64_t> only_kept;
  finder->BeginSearch(look_at_every_one, snapshot.reading);
  for (const Volume& volume : snapshot.volumes) {
    if (!SitsOnItsSourceDevice(volume.fs_type)) continue;
    finder->NextFileSystem();
    // Every whole mount of one folder of the file system (binds of it)
    // shows the same subvolumes: each such folder is searched once.
    std::unordered_set<std::string> searched_roots;
    for (size_t i = 0; i < volume.mount_points.size(); ++i) {
      if (!ShowsMount(snapshot, volume, i)) continue;
      const MountInfoEntry* mount = MountWithId(snapshot, volume.mount_ids[i]);
      if (mount != nullptr && searched_roots.count(mount->root) != 0) continue;
      std::vector<Subvolume> found =
          finder->FindSubvolumes(volume.mount_points[i], volume.mount_ids[i]);
      // A mount covered or gone since leaves its folder to the next one.
      if (mount != nullptr && !found.empty() && covered_in_part.count(mount->mount_id) == 0) {
        searched_roots.insert(mount->root);
      }
      for (Subvolume& subvolume : found) {
        FoundSubvolume entry{volume.device_number, volume.mount_ids[i], std::move(subvolume.path)};
        if (only_kept.erase(subvolume.device_number) != 0 && !subvolume.kept) {
          (*by_number)[subvolume.device_number] = std::move(entry);
        } else if (by_number->emplace(subvolume.device_number, std::move(entry)).second &&
                   subvolume.kept) {
          only_kept.insert(subvolume.device_number);
        }
      }
    }
  }
  return finder->EndSearch();
}

VolumeQueries::SearchCounts VolumeQueries::Counts() const {
  SearchCounts counts;
  counts.searches = searches_made_.load(std::memory_order_relaxed);
  counts.entries_walked = entries_walked_.load(std::memory_order_relaxed);
  return counts;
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
  if (const int error = StatFirstAnswering(ShownMountPoints(*snapshot, *volume).paths, &stats);
      error != 0) {
    return error;
  }
  *bytes = stats.blocks * stats.block_size;
  return 0;
}

std::vector<VolumeReport> VolumeQueries::ReportVolumes(
    const std::vector<std::string>& volume_names) {
  std::vector<VolumeReport> reports(volume_names.size());
  // One look at the table for the whole refresh, not one a volume...
  std::shared_ptr<const Snapshot> snapshot;
  const int error = Current(&snapshot);
  for (size_t i = 0; i < volume_names.size(); ++i) {
    reports[i].error = error != 0 ? error : Report(*snapshot, volume_names[i], &reports[i]);
  }
  // ...and one after it: a volume asked after the table changed may have
  // moved, gone or been covered, its old mount point still answering. Only
  // the same table, read again, confirms the reports; else each volume is
  // asked again from the table as it is at its turn.
  std::shared_ptr<const Snapshot> after;
  if (error != 0 || (Current(&after) == 0 && after == snapshot)) return reports;
  for (size_t i = 0; i < volume_names.size(); ++i) {
    reports[i] = VolumeReport();
    reports[i].error = ReportFromCurrentTable(volume_names[i], &reports[i]);
  }
  return reports;
}

int VolumeQueries::ReportFromCurrentTable(std::string_view volume_name, VolumeReport* report) {
  std::shared_ptr<const Snapshot> snapshot;
  if (const int error = Current(&snapshot); error != 0) return error;
  return Report(*snapshot, volume_name, report);
}

int VolumeQueries::Report(const Snapshot& snapshot, std::string_view volume_name,
                          VolumeReport* report) {
  const Volume* volume = VolumeNamed(snapshot, volume_name);
  if (volume == nullptr) return kUnknownVolume;
  MountPoints shown = ShownMountPoints(snapshot, *volume);
  report->mount_points = std::move(shown.paths);
  report->root_mounts = shown.root_mounts;
  report->drive_type = volume->has_device ? DriveTypeOf(volume->device) : DriveType::kRemote;
  MountedStats stats;
  report->information_error = StatFirstAnswering(report->mount_points, &stats);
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
  Describe(snapshot, DeviceOf(volume), volume->fs_type, stats, &report->information);
  report->information.serial_number = volume->device_number;
  report->total_bytes = stats.blocks * stats.block_size;
  return 0;
}

}  // namespace port
}  // namespace orbin
