#include "port/block_device.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <string_view>

#include "port/block_device_udev.h"

namespace orbin {
namespace port {
namespace {

constexpr uint32_t kRamDiskMajor = 1;
constexpr uint32_t kScsiCdRomMajor = 11;
constexpr char kScsiTypeRom[] = "5";

// The first line of a one-line attribute, read up to its newline, so a
// sysfs attribute (given whole by its first read) takes one read. False when
// it cannot be opened.
bool ReadFirstLine(const std::string& path, std::string* line) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[256];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) text.clear();
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
    if (text.find('\n') != std::string::npos) break;
  }
  close(fd);
  *line = text.substr(0, text.find('\n'));
  return true;
}

std::string FirstLineOf(const std::string& path) {
  std::string line;
  return ReadFirstLine(path, &line) ? line : std::string();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// `relative` taken from directory `dir`, its "." and ".." resolved in the
// text: sysfs device links point straight at real directories, so one
// readlink stands in for a realpath that would look at every component.
std::string JoinResolved(std::string dir, std::string_view relative) {
  if (!relative.empty() && relative[0] == '/') dir.clear();
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      dir = DirName(dir);
    } else {
      if (dir != "/") dir += '/';
      dir.append(part);
    }
  }
  return dir;
}

bool ParseMajorMinor(const std::string& text, uint32_t* major, uint32_t* minor) {
  std::istringstream in(text);
  char colon = 0;
  return static_cast<bool>(in >> *major >> colon >> *minor) && colon == ':';
}

bool DescribeDevice(const VolumeSources& sources, uint32_t major, uint32_t minor,
                    BlockDevice* device) {
  const std::string links = sources.sys + "/dev/block";
  const std::string link = links + "/" + std::to_string(major) + ":" + std::to_string(minor);
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  device->major = major;
  device->minor = minor;
  device->sys_dir = JoinResolved(links, std::string_view(target, static_cast<size_t>(length)));
  // The kernel names a device's sysfs directory after its node, a '/' of
  // the node's path written as '!' (cciss!c0d0 for cciss/c0d0).
  device->name = BaseName(device->sys_dir);
  std::replace(device->name.begin(), device->name.end(), '!', '/');
  device->node = sources.dev + "/" + device->name;
  return true;
}

// The device a mount's source under /dev names. Its node's number answers
// on any real /dev; where the node is no device (a fixture's tree, a source
// renamed since the mount), the kernel names that sysfs knows along the
// node's links do: /dev/mapper/<name> and /dev/<vg>/<lv> are udev's links
// to dm-N, which sysfs names the device.
bool DeviceNumberOfSource(const VolumeSources& sources, const std::string& source,
                          uint32_t* major, uint32_t* minor) {
  if (source.compare(0, 5, "/dev/") != 0) return false;
  std::string node = sources.dev + source.substr(4);
  struct stat st;
  if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    *major = ::major(st.st_rdev);
    *minor = ::minor(st.st_rdev);
    return true;
  }
  constexpr int kMaxLinks = 8;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (ParseMajorMinor(FirstLineOf(sources.sys + "/class/block/" + BaseName(node) + "/dev"),
                        major, minor)) {
      return true;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(node.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    node = JoinResolved(DirName(node), std::string_view(target, static_cast<size_t>(length)));
  }
  return false;
}

struct ProbeDeleter {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

std::string ProbeValue(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) {
    return std::string();
  }
  // libblkid counts the closing NUL.
  while (length > 0 && data[length - 1] == '\0') --length;
  return std::string(data, length);
}

struct DirectoryCloser {
  void operator()(DIR* listing) const { closedir(listing); }
};

// The links of a /dev/disk directory, stamped before they are listed.
StampedReading<LinkNames> ReadLinkDirectory(const std::string& dir) {
  StampedReading<LinkNames> reading;
  auto names = std::make_shared<LinkNames>();
  reading.value = names;
  const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(dir.c_str()));
  if (!listing) {
    // Missing, as without udev: a directory made later shows as a change.
    reading.settled = errno == ENOENT;
    return reading;
  }
  reading.stamp = StampOfOpenFile(dirfd(listing.get()));
  while (const dirent* entry = readdir(listing.get())) {
    const std::string link = entry->d_name;
    if (link == "." || link == "..") continue;
    char target[PATH_MAX];
    const ssize_t length = readlink((dir + "/" + link).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    names->emplace(BaseName(std::string(target, static_cast<size_t>(length))),
                   DecodeUdevEscapes(link));
  }
  reading.settled = IsSettled(reading.stamp, WallClockNanos());
  return reading;
}

}  // namespace

bool SitsOnItsSourceDevice(std::string_view fs_type) { return fs_type == "btrfs"; }

bool FindBlockDevice(const VolumeSources& sources, const MountInfoEntry& mount,
                     BlockDevice* device) {
  if (mount.major != 0) return DescribeDevice(sources, mount.major, mount.minor, device);
  // Whoever mounts may name any device node as the source (a FUSE fsname, a
  // tmpfs's): it is the mount's device only for a file system that the kernel
  // opens on its source. A real number is the device itself.
  if (!SitsOnItsSourceDevice(mount.fs_type)) return false;
  uint32_t major = 0;
  uint32_t minor = 0;
  return DeviceNumberOfSource(sources, mount.source, &major, &minor) &&
         DescribeDevice(sources, major, minor, device);
}

DriveType DriveTypeOf(const BlockDevice& device) {
  if (device.major == kRamDiskMajor) return DriveType::kRamDisk;
  if (device.major == kScsiCdRomMajor) return DriveType::kCdRom;
  // Whole disks have a removable attribute, partitions none: theirs is
  // their disk's, the directory above.
  std::string disk_dir = device.sys_dir;
  std::string removable;
  if (!ReadFirstLine(disk_dir + "/removable", &removable)) {
    disk_dir = DirName(device.sys_dir);
    removable = FirstLineOf(disk_dir + "/removable");
  }
  const std::string disk = BaseName(disk_dir);
  if (disk.compare(0, 3, "ram") == 0 || disk.compare(0, 4, "zram") == 0) {
    return DriveType::kRamDisk;
  }
  if (FirstLineOf(disk_dir + "/device/type") == kScsiTypeRom) return DriveType::kCdRom;
  return removable == "1" ? DriveType::kRemovable : DriveType::kFixed;
}

FileSystemProbe ProbeFileSystem(const std::string& node) {
  FileSystemProbe result;
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(
      blkid_new_probe_from_filename(node.c_str()));
  if (!probe) return result;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                     BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  if (blkid_do_safeprobe(probe.get()) != 0) return result;
  result.type = ProbeValue(probe.get(), "TYPE");
  result.version = ProbeValue(probe.get(), "VERSION");
  result.label = ProbeValue(probe.get(), "LABEL");
  result.uuid = ProbeValue(probe.get(), "UUID");
  result.readable = !result.type.empty();
  return result;
}

DiskLinks::DiskLinks(const VolumeSources& sources)
    : by_label_dir_(sources.dev + "/disk/by-label"),
      by_uuid_dir_(sources.dev + "/disk/by-uuid") {}

std::shared_ptr<const LinkNames> DiskLinks::by_label() const {
  return by_label_.Current(by_label_dir_, ReadLinkDirectory);
}

std::shared_ptr<const LinkNames> DiskLinks::by_uuid() const {
  return by_uuid_.Current(by_uuid_dir_, ReadLinkDirectory);
}

}  // namespace port
}  // namespace orbin
