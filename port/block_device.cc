#include "port/block_device.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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

bool ReadAll(int fd, std::string* text) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
  }
}

std::string FirstLineOf(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, &text)) return std::string();
  return text.substr(0, text.find('\n'));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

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

}  // namespace

bool FindBlockDevice(const VolumeSources& sources, const MountInfoEntry& mount,
                     BlockDevice* device) {
  if (mount.major != 0 && DescribeDevice(sources, mount.major, mount.minor, device)) return true;
  if (mount.source.compare(0, 5, "/dev/") != 0) return false;
  const std::string number =
      FirstLineOf(sources.sys + "/class/block/" + BaseName(mount.source) + "/dev");
  uint32_t major = 0;
  uint32_t minor = 0;
  return ParseMajorMinor(number, &major, &minor) &&
         DescribeDevice(sources, major, minor, device);
}

DriveType DriveTypeOf(const BlockDevice& device) {
  const std::string disk_dir =
      Exists(device.sys_dir + "/partition") ? DirName(device.sys_dir) : device.sys_dir;
  const std::string disk = BaseName(disk_dir);
  if (device.major == kRamDiskMajor || disk.compare(0, 3, "ram") == 0 ||
      disk.compare(0, 4, "zram") == 0) {
    return DriveType::kRamDisk;
  }
  if (device.major == kScsiCdRomMajor ||
      FirstLineOf(disk_dir + "/device/type") == kScsiTypeRom) {
    return DriveType::kCdRom;
  }
  if (FirstLineOf(disk_dir + "/removable") == "1") return DriveType::kRemovable;
  return DriveType::kFixed;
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

std::map<std::string, std::string> DiskLinkNames(const VolumeSources& sources,
                                                 const std::string& kind) {
  std::map<std::string, std::string> names;
  const std::string dir = sources.dev + "/disk/" + kind;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing)) {
    const std::string link = entry->d_name;
    if (link == "." || link == "..") continue;
    char target[PATH_MAX];
    const ssize_t length = readlink((dir + "/" + link).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    names.emplace(BaseName(std::string(target, static_cast<size_t>(length))),
                  DecodeUdevEscapes(link));
  }
  closedir(listing);
  return names;
}

const std::map<std::string, std::string>& DiskLinks::by_label() const {
  std::call_once(label_once_, [this] { by_label_ = DiskLinkNames(sources_, "by-label"); });
  return by_label_;
}

const std::map<std::string, std::string>& DiskLinks::by_uuid() const {
  std::call_once(uuid_once_, [this] { by_uuid_ = DiskLinkNames(sources_, "by-uuid"); });
  return by_uuid_;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read_whole = ReadAll(fd, text);
  close(fd);
  return read_whole;
}

}  // namespace port
}  // namespace orbin
