// Volumes as the host's volume-management calls see them, on Linux.
//
// A volume is a mounted block-device (or network) file system of the mount
// table; its mounts of one device number are its mount points: first those
// of the file system's root, then binds of its folders (where another mount
// shows only a part of the volume), each kind in table order. Its serial
// number is that device number, the st_dev of every file on it; but btrfs
// gives each subvolume (its top level too) a number of its own, which its
// files carry, so a btrfs volume's serial is the table's number of the file
// system, which no file carries, and SerialOfDevice maps its subvolumes'
// numbers to it. Its name is
// "\\?\Volume{<uuid>}\", from the file system's UUID as udev gives it (see
// volume_identity.h), else made stably from the device number. Names are
// distinct: where mounted volumes share a UUID (a dd copy, an image beside
// its original, a snapshot, subvolumes), each of them folds its device
// number into its name, "<uuid>-<major>-<minor>".
//
// A mount point covered by a later mount (one over it, even a bind of the
// volume's own folder, or one over a folder above it) shows that mount or
// nothing, not the volume as that mount point did: where the table is this
// process's own, the volume's mount points are those whose path still shows
// their own mount, as the table tells (so root and an ordinary user agree).
// A mount placed over the root shows nothing and covers nothing: a path
// starts at the process's root, below it, as the kernel resolves it. In a
// chroot whose root is a folder of a mount, the kernel leaves that mount out
// of the table; the root then stands in for it, a mount of its own device at
// "/" (on btrfs, of the file system's device, and part of the volume the
// table shows where the file system is mounted in view as well).
//
// Calls return 0 or an errno value. They may block (a hung network mount,
// a slow device), so callers let other threads run meanwhile; calls from
// several threads are safe. The mount table is parsed again only when it
// changed. udev's records and links are kept across readings of it but
// looked at (one stat) at every use and read again when their file changed,
// so every answer is the one they give now; a listing names the volumes by
// the UUIDs their records give now. A sweep over all volumes costs time
// linear in their number.

#ifndef ORBIN_PORT_VOLUME_H_
#define ORBIN_PORT_VOLUME_H_

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "port/block_device.h"
#include "port/mount_table.h"
#include "port/volume_identity.h"

namespace orbin {
namespace port {

class SubvolumeFinder;

// The error a path-names query gives when the caller's buffer is too small;
// the returned length is then the size it needs.
constexpr int kMoreData = ERANGE;
// The error of a query for a name that is no volume (or no longer one).
constexpr int kUnknownVolume = ENOENT;

struct VolumeInformation {
  std::string label;
  uint64_t serial_number = 0;
  uint32_t max_component_length = 0;
  uint32_t flags = 0;       // statvfs f_flag (ST_RDONLY, ST_NOSUID, ...)
  std::string filesystem;   // FAT32, FAT and exFAT for the FAT family
};

// True for names of the form \\?\Volume{...}.
bool IsVolumeName(std::string_view path);

// Everything a table refresh asks of one volume.
struct VolumeReport {
  // kUnknownVolume for a name that is no volume now, also when the volume
  // went while it was asked; else 0, or the error of reading the table.
  int error = 0;
  std::vector<std::string> mount_points;  // root mounts first
  size_t root_mounts = 0;                 // how many of them come first
  DriveType drive_type = DriveType::kUnknown;
  // Of the information query; the size comes from the same query.
  int information_error = 0;
  VolumeInformation information;
  uint64_t total_bytes = 0;
};

// The file-system name a volume reports: FAT by its variant (FAT32, FAT for
// FAT12, FAT16 and an unknown variant, exFAT), NTFS, else the identified
// type or, when none is known, the mount table's.
std::string FileSystemName(const FileSystemIdentity& identity, std::string_view mount_type);

class VolumeQueries {
 public:
  explicit VolumeQueries(VolumeSources sources = VolumeSources());
  ~VolumeQueries();

  // Reads from other sources from the next call on.
  void SetSources(VolumeSources sources);

  // The names of all volumes, in the order their first mounts appear (or
  // the scripted names of the sources). ENOENT when there is none.
  int ListVolumeNames(std::vector<std::string>* names);

  // Writes the volume's mount points into `buffer` as NUL-terminated paths
  // closed by one more NUL, and their total length into `*length`. When
  // `size` is too small: kMoreData, with the needed size in `*length`.
  // kUnknownVolume for an unknown name.
  int GetVolumePathNames(std::string_view volume_name, char* buffer, size_t size,
                         size_t* length);

  // The volume behind a volume name or any path on it: the mount the kernel
  // says the path lies on (in a fixture's table, or before Linux 5.8, the
  // one whose mount point is the path's longest prefix), whose device number
  // is the serial. A path on no mount of the table is answered from its own
  // device; where nothing else names its file system, statfs of the path
  // does.
  int GetVolumeInformation(std::string_view path_or_name, VolumeInformation* info);
  // The same for an open file descriptor, by the mount it was opened on: a
  // file deleted, or a mount covered since, answers too.
  int GetVolumeInformationByFd(int fd, VolumeInformation* info);

  // The serial of the volume whose files carry `device_number` as st_dev:
  // the number itself, but for a btrfs subvolume's, which the volume's
  // mounts are searched for when no mount of the table carries it (a
  // subvolume made since the last search is found at its first use). A
  // number that the last search did not find answers as itself, unsearched,
  // while no btrfs volume has started or committed a transaction since
  // (a snapshot commits one) and what that search could not see holds: one
  // that could not read or pass a folder answers only threads acting for
  // the same user, groups and capabilities, and keeps its misses only where
  // it saw each file system whole or not at all, while the folders that
  // kept it out still do (one that saw a file system in part keeps none:
  // each such miss is a search); a walk that cannot finish is walked again
  // after a pause, other threads taking the miss meanwhile. This holds
  // where `status_changed_ns` (the file's
  // st_ctime) is given, for a file whose status last changed before that
  // search, so that a scan of files on no mount searches once and a number
  // a new subvolume or snapshot took since is searched for; without it,
  // where the number was asked for before and not found (should a new
  // subvolume take such a number, freed meanwhile, within a transaction
  // already under way, it is found once that transaction ends). Threads
  // that ask at once share one search. A real device's number is answered
  // without looking at anything.
  uint64_t SerialOfDevice(uint64_t device_number,
                          std::optional<int64_t> status_changed_ns = std::nullopt);

  // kNoRootDir for an unknown name.
  DriveType GetDriveType(std::string_view volume_name);
  int GetTotalBytes(std::string_view volume_name, uint64_t* bytes);

  // How many searches for subvolumes this object made, and how many folder
  // entries their walks read, since it was made.
  struct SearchCounts {
    uint64_t searches = 0;
    uint64_t entries_walked = 0;
  };
  SearchCounts Counts() const;

  // What a refresh asks of each volume of `volume_names`, in their order,
  // each mount point's file system asked once: all from one reading of the
  // table while it holds still, each from the table at its turn when it
  // changed meanwhile. A volume still mounted whose file system does not
  // answer gives `information_error`.
  std::vector<VolumeReport> ReportVolumes(const std::vector<std::string>& volume_names);

 private:
  struct Snapshot;
  struct Volume;

  struct Readings;
  struct MountPoints;
  struct FoundSubvolume;
  struct TransactionProgress;
  struct Asker;
  struct Subvolumes;

  // The current snapshot, rebuilt when the table changed; `read_now` tells
  // whether this call rebuilt it.
  int Current(std::shared_ptr<const Snapshot>* snapshot, bool* read_now = nullptr);
  // The snapshot with the volumes named by their records as they are now;
  // published when a name changed.
  std::shared_ptr<const Snapshot> Renamed(std::shared_ptr<const Snapshot> snapshot);
  int FindVolume(std::string_view name, std::shared_ptr<const Snapshot>* snapshot,
                 const Volume** volume);
  // The volume of `name` in `snapshot`, or null.
  static const Volume* VolumeNamed(const Snapshot& snapshot, std::string_view name);
  // What a refresh asks of one volume of `snapshot`; returns the report's
  // error.
  int Report(const Snapshot& snapshot, std::string_view volume_name, VolumeReport* report);
  int ReportFromCurrentTable(std::string_view volume_name, VolumeReport* report);
  // What a volume on `device` (null for a mount that is no block device's)
  // reports of itself, its file system of type `fs_type` mounted where
  // `stats` were taken.
  static void Describe(const Snapshot& snapshot, const BlockDevice* device,
                       std::string_view fs_type, const MountedStats& stats,
                       VolumeInformation* info);
  static MountPoints ShownMountPoints(const Snapshot& snapshot, const Volume& volume);
  // What a file on `mount` (null: on no mount of the table) whose st_dev is
  // `device_number` reports of its volume.
  static void DescribeFile(const Snapshot& snapshot, const MountInfoEntry* mount,
                           uint64_t device_number, const MountedStats& stats,
                           VolumeInformation* info);
  // The serial of the subvolume `device_number` as the last search found
  // it, where its top folder still has that number.
  static std::optional<uint64_t> KnownSerial(const Snapshot& snapshot, uint64_t device_number);
  // Whether the top folder a search found at `found` still has that mount
  // and `device_number`.
  static bool StillThere(const FoundSubvolume& found, uint64_t device_number);
  // Whether a number no search found answers as itself unsearched, for a
  // file whose status last changed at `status_changed_ns` where known, to
  // this thread: it does, or it does only until a search looks again, which
  // is due.
  enum class KeptMiss { kNo, kHolds, kDue };
  static KeptMiss IsKeptMiss(const Snapshot& snapshot, uint64_t device_number,
                             std::optional<int64_t> status_changed_ns);
  // How many searches began on the table; and whether the last one that
  // looked at all it could see began after the first `searches` and answers
  // this thread's ask too: it could read every folder, or acted for the
  // same user, groups and capabilities.
  static uint64_t SearchesBegun(const Snapshot& snapshot);
  static bool SearchedSince(const Snapshot& snapshot, uint64_t searches);
  // Whether the last search found `device_number` (where it may be no more).
  static bool WasFound(const Snapshot& snapshot, uint64_t device_number);
  // Searches the btrfs volumes' mounts for their subvolumes' numbers, asked
  // for `wanted`: taking what earlier searches kept of deep subvolumes as it
  // was, and looking at every subvolume where that does not hold the number
  // or `look_at_every_one`. REQUIRES: search_mutex_ is held.
  void LearnSubvolumes(const Snapshot& snapshot, uint64_t wanted, bool look_at_every_one,
                       SubvolumeFinder* finder);
  // One pass over the volumes' mounts; true when it looked at every
  // subvolume it met.
  static bool SearchMounts(const Snapshot& snapshot, bool look_at_every_one,
                           SubvolumeFinder* finder,
                           std::unordered_map<uint64_t, FoundSubvolume>* by_number);
  // How far each of the table's btrfs volumes has gone, in table order, as
  // far as the kernel tells: the transactions it committed, and the last it
  // started where `generations` or where it does not tell its commits.
  static std::vector<TransactionProgress> BtrfsProgress(const Snapshot& snapshot,
                                                       bool generations);
  // Whether no btrfs volume committed a transaction between the readings
  // `then` and `now` (nor, with `generations`, started one), as far as both
  // tell.
  static bool NoTransactionSince(const std::vector<TransactionProgress>& then,
                                 const std::vector<TransactionProgress>& now, bool generations);
  // The sysfs folder of the btrfs file system that `device_name` is a
  // device of; empty where none is.
  static std::string BtrfsFolderOf(const Snapshot& snapshot, const std::string& device_name);

  std::mutex mutex_;
  VolumeSources sources_;
  std::shared_ptr<Readings> readings_;
  std::unique_ptr<MountTableReader> reader_;
  std::shared_ptr<const Snapshot> snapshot_;
  uint64_t readings_made_ = 0;
  // One search of the subvolumes at a time, which `finder_` serves.
  std::mutex search_mutex_;
  const std::unique_ptr<SubvolumeFinder> finder_;
  std::atomic<uint64_t> searches_made_{0};
  std::atomic<uint64_t> entries_walked_{0};
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_H_
