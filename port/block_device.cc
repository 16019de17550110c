#include "port/block_device.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "port/block_device_udev.h"

namespace orbin {
namespace port {
namespace {

constexpr uint32_t kRamDiskMajor = 1;
constexpr uint32_t kScsiCdRomMajor = 11;
constexpr char kScsiTypeRom[] = "5";

std::string FirstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A uevent file holds KEY=value lines.
std::string UeventValue(const std::string& dir, const std::string& key) {
  std::ifstream in(dir + "/uevent");
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

bool ParseMajorMinor(const std::string& text, uint32_t* major, uint32_t* minor) {
  std::istringstream in(text);
  char colon = 0;
  return static_cast<bool>(in >> *major >> colon >> *minor) && colon == ':';
}

bool DescribeDevice(const VolumeSources& sources, uint32_t major, uint32_t minor,
                    BlockDevice* device) {
  const std::string link =
      sources.sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  const std::string dir = RealPath(link);
  if (dir.empty()) return false;
  device->major = major;
  device->minor = minor;
  device->name = UeventValue(dir, "DEVNAME");
  if (device->name.empty()) device->name = BaseName(dir);
  device->node = sources.dev + "/" + device->name;
  device->disk_dir = Exists(dir + "/partition") ? DirName(dir) : dir;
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
  const std::string disk = BaseName(device.disk_dir);
  if (device.major == kRamDiskMajor || disk.compare(0, 3, "ram") == 0 ||
      disk.compare(0, 4, "zram") == 0) {
    return DriveType::kRamDisk;
  }
  if (device.major == kScsiCdRomMajor ||
      FirstLineOf(device.disk_dir + "/device/type") == kScsiTypeRom) {
    return DriveType::kCdRom;
  }
  if (FirstLineOf(device.disk_dir + "/removable") == "1") return DriveType::kRemovable;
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

}  // namespace port
}  // namespace orbin
