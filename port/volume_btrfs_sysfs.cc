/*
 * Reads the state of mounted btrfs file systems from sysfs afresh on each call and keeps nothing
 * between calls. A device name is first resolved to a file system's folder, and the calls that
 * take a folder then build their paths from it. A failed read gives no error code but an empty
 * string, false, nullopt or, for the identity, a name made from the folder's path.
 */
#include "port/volume_btrfs_sysfs.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace orbin {
namespace port {
namespace {

struct DirectoryCloser {
  void operator()(DIR* listing) const { closedir(listing); }
};

std::string LastPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string BtrfsFolderOfDevice(const std::string& sys, const std::string& device_name) {
  // An empty name would match the first folder, since its devices/ directory itself exists; a
  // slash could lead the lookup out of devices/.
  if (device_name.empty() || device_name.find('/') != std::string::npos) return std::string();
  const std::string file_systems = sys + "/fs/btrfs";
  const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(file_systems.c_str()));
  if (!listing) return std::string();
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "features") continue;
    const std::string folder = file_systems + "/" + name;
    if (BtrfsFolderHasDevice(folder, device_name)) return folder;
  }
  return std::string();
}

bool BtrfsFolderHasDevice(const std::string& folder, const std::string& device_name) {
  struct stat st;
  return lstat((folder + "/devices/" + device_name).c_str(), &st) == 0;
}

std::string BtrfsMountedIdentity(const std::string& folder) {
  char target[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length: a target ending in
  // "/btrfs-3" gives "bdi:btrfs-3".
  const ssize_t length = readlink((folder + "/bdi").c_str(), target, sizeof target - 1);
  if (length > 0) return "bdi:" + LastPart(std::string(target, static_cast<size_t>(length)));
  return "fsid:" + LastPart(folder);
}

std::optional<std::unordered_set<std::string>> BtrfsBackingDevices(const std::string& sys) {
  const std::string folder = sys + "/class/bdi";
  const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(folder.c_str()));
  // No listing is kept apart from an empty set, which means that no btrfs name was listed.
  if (!listing) return std::nullopt;
  std::unordered_set<std::string> names;
  constexpr char kBtrfs[] = "btrfs-";
  while (const dirent* entry = readdir(listing.get())) {
    // sizeof counts the closing NUL, so 6 characters are compared.
    if (std::strncmp(entry->d_name, kBtrfs, sizeof kBtrfs - 1) == 0) names.insert(entry->d_name);
  }
  return names;
}

std::optional<uint64_t> BtrfsCommitCount(const std::string& folder) {
  std::ifstream stats(folder + "/commit_stats");
  std::string word;
  uint64_t count = 0;
  // "commits <n>" leads the file.
  if (!(stats >> word >> count) || word != "commits") return std::nullopt;
  return count;
}

std::optional<uint64_t> BtrfsGeneration(const std::string& folder) {
  std::ifstream generation(folder + "/generation");
  uint64_t value = 0;
  if (!(generation >> value)) return std::nullopt;
  return value;
}

}  // namespace port
}  // namespace orbin
