#include "port/volume_subvolumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "port/mount_table.h"

namespace orbin {
namespace port {
namespace {

// The inode of every subvolume's top folder (btrfs's first free object ID).
constexpr uint64_t kSubvolumeTopInode = 256;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// What the kernel says of an open folder.
struct FolderIdentity {
  uint64_t mount_id = 0;
  uint64_t device_number = 0;
  uint64_t inode = 0;
};

// What the kernel says of the folder at `path` under `folder` (AT_FDCWD, or
// an open folder), without opening it: a search permission on the way is
// enough.
bool IdentityAt(int folder, const char* path, int flags, FolderIdentity* identity) {
  struct statx st;
  if (statx(folder, path, flags, STATX_MNT_ID | STATX_INO, &st) != 0 ||
      (st.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  identity->mount_id = st.stx_mnt_id;
  identity->device_number = MakeDeviceNumber(st.stx_dev_major, st.stx_dev_minor);
  identity->inode = st.stx_ino;
  return true;
}

// The longest path the kernel takes in one call, less a margin.
constexpr size_t kLongestPath = PATH_MAX - 64;

// Follows `path` under `folder` a part at a time while what is left is
// longer than the kernel takes in one call, each part up to a slash opened on
// its own, one open at a time: the folder reached (`folder`, or one kept in
// `holder`) in `*at`, and where the rest of `path` starts in `*rest`. False
// where a part cannot be opened.
bool FollowLongPath(int folder, const std::string& path, Descriptor* holder, int* at,
                    size_t* rest) {
  *at = folder;
  size_t start = 0;
  while (path.size() - start > kLongestPath) {
    const size_t slash = path.rfind('/', start + kLongestPath);
    if (slash == std::string::npos || slash < start) return false;
    const std::string part = slash == 0 ? std::string("/") : path.substr(start, slash - start);
    Descriptor next(openat(*at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return false;
    *holder = std::move(next);
    *at = holder->get();
    start = slash + 1;
  }
  *rest = start;
  return true;
}

// IdentityAt for a path of any length.
bool IdentityAtAnyLength(int folder, const std::string& path, int flags,
                         FolderIdentity* identity) {
  Descriptor holder(-1);
  int at = -1;
  size_t rest = 0;
  return FollowLongPath(folder, path, &holder, &at, &rest) &&
         IdentityAt(at, path.c_str() + rest, flags, identity);
}

bool SameFolder(const FolderIdentity& one, const FolderIdentity& other) {
  return one.mount_id == other.mount_id && one.device_number == other.device_number &&
         one.inode == other.inode;
}

// The folder at `path` under `parent`, opened to ask for its subvolume's
// children, where it is still the folder `identity` tells (nothing renamed
// or mounted into its place meanwhile); invalid where this process may not
// read it.
Descriptor OpenFolder(int parent, const std::string& path, int flags,
                      const FolderIdentity& identity) {
  Descriptor folder(openat(parent, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  FolderIdentity opened;
  if (!folder.valid() || !IdentityAt(folder.get(), "", AT_EMPTY_PATH, &opened) ||
      !SameFolder(opened, identity)) {
    return Descriptor(-1);
  }
  return folder;
}

// A subvolume's child: its tree and the folder (by inode) it lies in.
struct ChildSubvolume {
  uint64_t tree;
  uint64_t folder;
};

// The children of the subvolume that the folder open as `fd` lies in, in
// batches as the kernel gives them. The argument blocks are some KB each,
// so they live on the heap.
std::vector<ChildSubvolume> ChildrenOf(int fd) {
  std::vector<ChildSubvolume> children;
  auto refs = std::make_unique<btrfs_ioctl_get_subvol_rootref_args>();
  std::memset(refs.get(), 0, sizeof *refs);
  for (;;) {
    const int result = ioctl(fd, BTRFS_IOC_GET_SUBVOL_ROOTREF, refs.get());
    if (result != 0 && errno != EOVERFLOW) break;
    for (size_t i = 0; i < refs->num_items; ++i) {
      children.push_back({refs->rootref[i].treeid, refs->rootref[i].dirid});
    }
    // EOVERFLOW: more to come, from the tree the kernel set as the next.
    if (result == 0 || refs->num_items == 0) break;
  }
  return children;
}

// Where `child` lies, relative to the folder open as `fd` (of the child's
// parent subvolume). 0, or ENAMETOOLONG where the path does not fit the
// kernel's buffer, or another errno value where this process may not read a
// folder on the way, or the child lies outside it.
int PathOfChild(int fd, const ChildSubvolume& child, std::string* path) {
  auto lookup = std::make_unique<btrfs_ioctl_ino_lookup_user_args>();
  std::memset(lookup.get(), 0, sizeof *lookup);
  lookup->dirid = child.folder;
  lookup->treeid = child.tree;
  if (ioctl(fd, BTRFS_IOC_INO_LOOKUP_USER, lookup.get()) != 0) return errno;
  // The folder's path ends with its slash, or is empty for the top folder.
  *path = std::string(lookup->path, strnlen(lookup->path, sizeof lookup->path)) +
          std::string(lookup->name, strnlen(lookup->name, sizeof lookup->name));
  return 0;
}

struct DirectoryCloser {
  void operator()(DIR* listing) const { closedir(listing); }
};

// The folder of inode `inode` below the folder open as `fd`, looked for
// folder by folder through those of the same subvolume and mount that this
// process may read, opened into `found`, with its path relative to `fd`.
// For a folder whose path the kernel's lookup cannot hold: such a search
// costs a look at every folder on the way. Each folder is opened again by
// its path when its turn comes, so that however deep the folders go, only a
// few descriptors are open at a time.
bool FindFolder(int fd, uint64_t inode, const FolderIdentity& top, Descriptor* found,
                std::string* path) {
  struct Pending {
    std::string path;  // relative to `fd`, empty for `fd` itself
    FolderIdentity identity;
  };
  FolderIdentity start;
  if (!IdentityAt(fd, "", AT_EMPTY_PATH, &start)) return false;
  std::vector<Pending> pending{{std::string(), start}};
  while (!pending.empty()) {
    const Pending folder = std::move(pending.back());
    pending.pop_back();
    Descriptor holder(-1);
    int at = -1;
    size_t rest = 0;
    const std::string relative = folder.path.empty() ? std::string(".") : folder.path;
    if (!FollowLongPath(fd, relative, &holder, &at, &rest)) continue;
    const Descriptor opened = OpenFolder(at, relative.substr(rest), O_NOFOLLOW, folder.identity);
    const int listed = opened.valid() ? dup(opened.get()) : -1;
    const std::unique_ptr<DIR, DirectoryCloser> listing(listed < 0 ? nullptr
                                                                   : fdopendir(listed));
    if (!listing) {
      if (listed >= 0) close(listed);
      continue;
    }
    while (const dirent* entry = readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." ||
          (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
        continue;
      }
      FolderIdentity identity;
      if (!IdentityAt(opened.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                      &identity) ||
          identity.mount_id != top.mount_id || identity.device_number != top.device_number) {
        continue;
      }
      std::string folder_path = folder.path.empty() ? name : folder.path + "/" + name;
      if (identity.inode == inode) {
        *found = OpenFolder(opened.get(), name, O_NOFOLLOW, identity);
        if (!found->valid()) return false;
        *path = std::move(folder_path);
        return true;
      }
      pending.push_back({std::move(folder_path), identity});
    }
  }
  return false;
}

// Where `child` lies, relative to the folder open as `fd`: the folder to
// look from (`fd`, or one found below it, kept in `holder`) in `*at`, the
// child's path from there in `from_at` and from `fd` in `relative`.
bool PlaceOfChild(int fd, const ChildSubvolume& child, const FolderIdentity& top,
                  Descriptor* holder, int* at, std::string* from_at, std::string* relative) {
  *at = fd;
  const int error = PathOfChild(fd, child, from_at);
  if (error == 0) {
    *relative = *from_at;
    return true;
  }
  std::string folder_path;
  if (error != ENAMETOOLONG || !FindFolder(fd, child.folder, top, holder, &folder_path) ||
      PathOfChild(holder->get(), child, from_at) != 0) {
    return false;
  }
  *at = holder->get();
  *relative = folder_path + "/" + *from_at;
  return true;
}

}  // namespace

std::vector<Subvolume> FindSubvolumes(const std::string& mount_point, uint64_t mount_id) {
  std::vector<Subvolume> found;
  FolderIdentity identity;
  if (!IdentityAt(AT_FDCWD, mount_point.c_str(), 0, &identity) || identity.mount_id != mount_id) {
    return found;
  }
  found.push_back({identity.device_number, mount_point});
  Descriptor top = OpenFolder(AT_FDCWD, mount_point, 0, identity);
  if (!top.valid()) return found;
  // Depth first, a descriptor open only for each subvolume on the way down.
  struct Level {
    Descriptor folder;
    FolderIdentity top;  // of its subvolume's top folder
    std::string path;
    std::vector<ChildSubvolume> children;
    size_t next = 0;
  };
  std::vector<Level> levels;
  std::vector<ChildSubvolume> children = ChildrenOf(top.get());
  levels.push_back({std::move(top), identity, mount_point, std::move(children)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      levels.pop_back();
      continue;
    }
    const ChildSubvolume child = level.children[level.next++];
    Descriptor holder(-1);
    int at = -1;
    std::string from_at;
    std::string relative;
    if (!PlaceOfChild(level.folder.get(), child, level.top, &holder, &at, &from_at, &relative) ||
        !IdentityAt(at, from_at.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &identity) ||
        identity.mount_id != mount_id || identity.inode != kSubvolumeTopInode) {
      continue;
    }
    std::string path = level.path + (level.path.back() == '/' ? "" : "/") + relative;
    found.push_back({identity.device_number, path});
    // Its own children only where this process may read its top folder.
    Descriptor opened = OpenFolder(at, from_at, O_NOFOLLOW, identity);
    if (!opened.valid()) continue;
    children = ChildrenOf(opened.get());
    levels.push_back({std::move(opened), identity, std::move(path), std::move(children)});
  }
  return found;
}

bool SubvolumeAt(const std::string& path, uint64_t* mount_id, uint64_t* device_number) {
  FolderIdentity identity;
  if (!IdentityAtAnyLength(AT_FDCWD, path, AT_NO_AUTOMOUNT, &identity)) return false;
  *mount_id = identity.mount_id;
  *device_number = identity.device_number;
  return true;
}

std::string BtrfsSourceOf(const std::string& path) {
  const Descriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs stats;
  if (!folder.valid() || fstatfs(folder.get(), &stats) != 0 ||
      stats.f_type != static_cast<decltype(stats.f_type)>(BTRFS_SUPER_MAGIC)) {
    return std::string();
  }
  btrfs_ioctl_fs_info_args file_system;
  std::memset(&file_system, 0, sizeof file_system);
  if (ioctl(folder.get(), BTRFS_IOC_FS_INFO, &file_system) != 0) return std::string();
  // Device IDs start at 1; those of removed devices are not handed out again.
  auto device = std::make_unique<btrfs_ioctl_dev_info_args>();
  for (uint64_t id = 1; id <= file_system.max_id; ++id) {
    std::memset(device.get(), 0, sizeof *device);
    device->devid = id;
    if (ioctl(folder.get(), BTRFS_IOC_DEV_INFO, device.get()) == 0) {
      const char* name = reinterpret_cast<const char*>(device->path);
      return std::string(name, strnlen(name, sizeof device->path));
    }
  }
  return std::string();
}

}  // namespace port
}  // namespace orbin
