#include "port/volume_subvolumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // btrfs counts a folder's size by the names of its entries: 0 for one
  // that holds nothing, so hides nothing.
  uint64_t size = 0;
};

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// When work that cannot finish, which took `spent_ns` last time, is done
// again: not before a second has passed, nor before a hundred times what it
// took, so that it costs at most about a hundredth of the time.
int64_t LookAgainAt(int64_t spent_ns) {
  constexpr int64_t kLeastPause = 1000000000;
  constexpr int64_t kShare = 100;
  return MonotonicNow() + std::max(kLeastPause, kShare * spent_ns);
}

// What the kernel says of the folder at `path` under `folder` (AT_FDCWD, or
// an open folder), without opening it: a search permission on the way is
// enough.
bool IdentityAt(int folder, const char* path, int flags, FolderIdentity* identity) {
  struct statx st;
  if (statx(folder, path, flags, STATX_MNT_ID | STATX_INO | STATX_SIZE, &st) != 0 ||
      (st.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  identity->mount_id = st.stx_mnt_id;
  identity->device_number = MakeDeviceNumber(st.stx_dev_major, st.stx_dev_minor);
  identity->inode = st.stx_ino;
  identity->size = (st.stx_mask & STATX_SIZE) != 0 ? st.stx_size : 1;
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

// Whether the folder `seen` at `path`, which kept a search out, still keeps
// the thread asking out (its ids and capabilities, which a server acting for
// its users switches per thread, still refused): a mount point still not to
// be passed through, or the same top folder still not to be read.
bool KeepsOut(const UnseenFolder& seen) {
  Descriptor holder(-1);
  int at = -1;
  size_t rest = 0;
  if (!FollowLongPath(AT_FDCWD, seen.path, &holder, &at, &rest)) {
    return !seen.passable && errno == EACCES;
  }
  const char* const last = seen.path.size() == rest ? "." : seen.path.c_str() + rest;
  FolderIdentity now;
  if (!IdentityAt(at, last, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &now)) {
    return !seen.passable && errno == EACCES;
  }
  if (!seen.passable || now.mount_id != seen.mount_id ||
      now.device_number != seen.device_number || now.inode != seen.inode) {
    return false;
  }
  return faccessat(at, last, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES;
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

// The folder at `path` under `folder`, however long the path, opened as
// OpenFolder opens it.
Descriptor OpenFolderAtAnyLength(int folder, const std::string& path, int flags,
                                 const FolderIdentity& identity) {
  Descriptor holder(-1);
  int at = -1;
  size_t rest = 0;
  if (!FollowLongPath(folder, path, &holder, &at, &rest)) return Descriptor(-1);
  return OpenFolder(at, path.substr(rest), flags, identity);
}

// The names of the folders in the folder open as `fd` (and of entries whose
// kind the file system does not tell), read from `*position` (0, or where
// an earlier listing stopped; where `opened_now`, `fd` stands at 0) into
// `buffer`, at most `*entries_left` entries, less those read, `*position`
// moved past each: false when that ran out first.
bool ListSubfolders(int fd, bool opened_now, off_t* position, std::vector<char>* buffer,
                    std::vector<std::string>* names, size_t* entries_left) {
  if (!(opened_now && *position == 0) && lseek(fd, *position, SEEK_SET) != *position) {
    return true;
  }
  for (;;) {
    const ssize_t got = getdents64(fd, buffer->data(), buffer->size());
    if (got <= 0) return true;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer->data() + offset);
      offset += entry->d_reclen;
      if (*entries_left == 0) return false;
      --*entries_left;
      *position = entry->d_off;
      const std::string name = entry->d_name;
      if (name == "." || name == ".." ||
          (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
        continue;
      }
      names->push_back(name);
    }
  }
}

enum class WalkEnd {
  kDone,          // every folder it may read was looked at, or all were found
  kOutOfBudget,   // stopped where its budget ran out, to go on from there
  kLost,          // a folder moved while it was below it
  kCannotGoOn,    // a folder it stopped in is no longer where it was
};

// What kept a walk from seeing every folder below where it started: a mount
// over a folder (which goes only with a change of the table), a folder it
// could not read or pass through (not an empty one).
struct WalkBlinds {
  bool covered = false;
  bool unreadable = false;

  void Unreadable(const FolderIdentity& identity) {
    if (identity.size != 0) unreadable = true;
  }
};

// A folder a walk went into, and how far it got there.
struct WalkVisit {
  FolderIdentity identity;
  std::vector<std::string> subfolders;  // as far as listed
  size_t next = 0;                      // the subfolder to go into next
  bool listed = false;                  // else listed up to `position`
  off_t position = 0;
};

// A walk from one folder, which a search's budget may cut short and a later
// search go on with: one walk in pieces, looking for the folders `wanted`
// were in when it began, in the reading of the table `table_reading`.
struct WalkState {
  std::vector<WalkVisit> visits;   // from the folder it began in down
  std::vector<std::string> names;  // of each visit below the first
  std::unordered_set<uint64_t> wanted;
  uint64_t table_reading = 0;
  uint64_t search = 0;  // the search it began in
  WalkBlinds blinds;
  int64_t spent_ns = 0;  // walking, all its pieces told
};

std::string JoinedPath(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) {
    if (!path.empty()) path.push_back('/');
    path += name;
  }
  return path.empty() ? std::string(".") : path;
}

// Opens again, one at a time, the folders a walk cut short stood in, each
// still the one it was: the last below `fd` into `below`.
bool ReopenWalk(int fd, const FolderIdentity& folder, const WalkState& walk, Descriptor* below) {
  if (!SameFolder(walk.visits[0].identity, folder)) return false;
  for (size_t i = 1; i < walk.visits.size(); ++i) {
    Descriptor next = OpenFolder(below->valid() ? below->get() : fd, walk.names[i - 1],
                                 O_NOFOLLOW, walk.visits[i].identity);
    if (!next.valid()) return false;
    *below = std::move(next);
  }
  return true;
}

// Walks the folders below `folder` (open as `fd`) that lie on its mount and
// subvolume, depth first, for those whose inodes are `wanted`, and moves
// each one found from `wanted` into `found` with its path from `fd`: from
// the start where `walk` holds no visit, else going on from where it
// stopped. Reads at most `*entries_left` folder entries, less those read,
// and notes in `walk` what kept it from seeing every folder, and where it
// stopped. Goes down a folder at a time and climbs back by "..", checked to
// be the folder it left, so that only one folder is open at a time however
// deep they go, and each costs a few system calls.
WalkEnd FindFolders(int fd, const FolderIdentity& folder, std::unordered_set<uint64_t>* wanted,
                    std::unordered_map<uint64_t, std::string>* found, size_t* entries_left,
                    WalkState* walk) {
  std::vector<char> buffer(size_t{1} << 15);
  std::vector<WalkVisit>& visits = walk->visits;
  std::vector<std::string>& names = walk->names;  // from `fd` to the folder visited
  WalkBlinds& blinds = walk->blinds;
  Descriptor below(-1);  // the folder visited, once below `fd`
  if (visits.empty()) {
    visits.emplace_back().identity = folder;
  } else if (!ReopenWalk(fd, folder, *walk, &below)) {
    return WalkEnd::kCannotGoOn;
  }
  auto list = [&](int listed, bool opened_now, WalkVisit* visit) {
    visit->listed = ListSubfolders(listed, opened_now, &visit->position, &buffer,
                                   &visit->subfolders, entries_left);
    return visit->listed;
  };
  // `fd` may have been listed before, by an earlier walk.
  if (!visits.back().listed &&
      !list(below.valid() ? below.get() : fd, below.valid(), &visits.back())) {
    return WalkEnd::kOutOfBudget;
  }
  while (!wanted->empty()) {
    const int current = below.valid() ? below.get() : fd;
    WalkVisit& visit = visits.back();
    if (visit.next == visit.subfolders.size()) {
      visits.pop_back();
      if (visits.empty()) return WalkEnd::kDone;
      names.pop_back();
      if (visits.size() == 1) {
        below = Descriptor(-1);
        continue;
      }
      Descriptor parent = OpenFolder(current, "..", 0, visits.back().identity);
      if (!parent.valid()) return WalkEnd::kLost;
      below = std::move(parent);
      continue;
    }
    const std::string name = visit.subfolders[visit.next++];
    FolderIdentity identity;
    if (!IdentityAt(current, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &identity)) {
      // Listed, but not to be passed through.
      if (errno == EACCES) blinds.unreadable = true;
      continue;
    }
    if (identity.mount_id != folder.mount_id) {
      // A mount over a folder of the subvolume hides what lies below it.
      blinds.covered = true;
      continue;
    }
    if (identity.device_number != folder.device_number) continue;
    errno = 0;
    Descriptor subfolder = OpenFolder(current, name, O_NOFOLLOW, identity);
    if (!subfolder.valid()) {
      // Passed through, but not to be read (for now).
      if (errno == EACCES) blinds.Unreadable(identity);
      continue;
    }
    names.push_back(name);
    if (wanted->erase(identity.inode) != 0) found->emplace(identity.inode, JoinedPath(names));
    visits.emplace_back().identity = identity;
    below = std::move(subfolder);
    if (!list(below.get(), true, &visits.back())) return WalkEnd::kOutOfBudget;
  }
  return WalkEnd::kDone;
}

// What the lookup from a folder said of a child: 0 and its path from there,
// or an errno value (ENAMETOOLONG: it lies deeper than the lookup names).
struct Lookup {
  int error = 0;
  std::string path;
};

// Where a child lies from the folder its parent's children were listed
// from (`relative`), and the folder to look at it from: that folder, or one
// below it held open (`at`), from which its path is `from_at`.
struct ChildPlace {
  Descriptor holder{-1};
  int at = -1;
  std::string from_at;
  std::string relative;
  bool deep = false;  // placed from where a walk found it
};

void PlaceNear(int fd, std::string path, ChildPlace* place) {
  place->at = fd;
  place->from_at = path;
  place->relative = std::move(path);
}

}  // namespace

struct SubvolumeFinder::Places {
  // The folder children were listed from (its device number and inode) and
  // a deep child's tree.
  struct Key {
    uint64_t device_number;
    uint64_t inode;
    uint64_t tree;
    bool operator==(const Key& other) const {
      return device_number == other.device_number && inode == other.inode && tree == other.tree;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(key.device_number * 31 + key.inode) ^
             std::hash<uint64_t>()(key.tree) * 0x9e3779b97f4a7c15u;
    }
  };
  // A deep child a walk did not find, for as long as what hid it holds.
  struct Miss {
    uint64_t table_reading = 0;  // of the search that walked
    // A mount covered a folder: the miss is no final answer.
    bool blinded = false;
    // Of a walk that could not finish (one in pieces): when it is walked
    // for again.
    std::optional<int64_t> walk_again_ns;
  };
  // How many walks from one folder, each done in pieces, missed in one
  // reading of the table.
  struct VainWalks {
    uint64_t table_reading = 0;
    int count = 0;
  };
  struct Place {
    uint64_t folder = 0;  // inode of the folder the child lies in
    std::string path;     // of that folder, from the listing folder
    std::optional<Miss> missed;
    // The child and the subvolumes below it, their paths from the listing
    // folder, as the last search that looked at them found them.
    std::optional<std::vector<Subvolume>> subtree;
    bool met = false;     // by the search under way
  };
  enum class Kept { kPlaced, kMissed, kNone };

  explicit Places(size_t most_entries_walked)
      : most_entries_walked(most_entries_walked), entries_left(most_entries_walked) {}

  static Key KeyOf(const FolderIdentity& folder, const ChildSubvolume& child) {
    return {folder.device_number, folder.inode, child.tree};
  }

  // Before the children of `folder` (open as `fd`) are looked at one by
  // one: looks each up, but for deep ones that earlier searches placed, and
  // walks once for the deep ones no search placed.
  std::unordered_map<uint64_t, Lookup> Prepare(int fd, const FolderIdentity& folder,
                                               const std::vector<ChildSubvolume>& children);
  // What an earlier search found of `child` and below it, where this search
  // takes that as it was; else null.
  const std::vector<Subvolume>* KeptSubtree(const FolderIdentity& folder,
                                            const ChildSubvolume& child);
  // Where `child` lies from `fd`, as far as it may be found.
  bool Locate(int fd, const FolderIdentity& folder, const ChildSubvolume& child,
              const std::unordered_map<uint64_t, Lookup>& looked_up, ChildPlace* place);
  // From where a walk found `child`, if it is still there.
  Kept PlaceFromKept(int fd, const FolderIdentity& folder, const ChildSubvolume& child,
                     ChildPlace* place);
  // Walks once from `fd` for the folders `deep` lie in, keeping what it finds.
  void Walk(int fd, const FolderIdentity& folder, const std::vector<ChildSubvolume>& deep);
  // Whether what hid a deep child from a walk still holds.
  bool MissHolds(const Miss& miss) const;
  // Part of the file system under way the search could not see: a folder
  // it could not read, not an empty one; a subvolume whose place the lookup
  // from `folder` refused with `error` (from a subvolume's top folder none
  // lies outside it, so a refusal is a folder not to be read on the way).
  void Unseen(const FolderIdentity& identity);
  void LookedUp(const FolderIdentity& folder, int error);
  // Some part of the file system under way it could not see.
  void Hidden();
  // The mount point or top folder of a mount that the search could not see
  // through, for the file system under way.
  void UnseenMount(const std::string& path, bool passable, const FolderIdentity& identity);
  // Tells what it could not see of the file system under way.
  void EndFileSystem();

  const size_t most_entries_walked;
  size_t entries_left;
  uint64_t table_reading = 0;
  uint64_t search = 0;  // counts searches begun
  // Walks cut short by a budget, by the folder they began in (its device
  // number and inode; tree 0).
  std::unordered_map<Key, WalkState, KeyHash> walks;
  std::unordered_map<Key, VainWalks, KeyHash> vain_walks;
  bool look_at_every_one = true;
  // Whether the thread searching may read and pass every folder.
  bool reads_every_folder = false;
  bool looked_at_all = true;
  bool took_kept = false;
  std::unordered_map<Key, Place, KeyHash> kept;
  // Of the search under way: what it could not see, and of the file system
  // under way, whether it saw some part of it and the mounts it could not
  // see through.
  SearchBlinds blinds;
  bool listed_file_system = false;
  std::vector<UnseenFolder> unseen_mounts;
  uint64_t entries_walked = 0;
};

void SubvolumeFinder::Places::Unseen(const FolderIdentity& identity) {
  if (identity.size != 0) Hidden();
}

void SubvolumeFinder::Places::LookedUp(const FolderIdentity& folder, int error) {
  // Asked from below a subvolume's top folder (a bind of a folder), the
  // kernel refuses alike a subvolume outside that folder and one behind a
  // folder this thread may not read: only one that may read every folder
  // tells them apart.
  if (error == EACCES && (folder.inode == kSubvolumeTopInode || !reads_every_folder)) Hidden();
}

void SubvolumeFinder::Places::Hidden() {
  looked_at_all = false;
  blinds.partly = true;
}

void SubvolumeFinder::Places::UnseenMount(const std::string& path, bool passable,
                                          const FolderIdentity& identity) {
  if (passable && identity.size == 0) return;
  looked_at_all = false;
  UnseenFolder& folder = unseen_mounts.emplace_back();
  folder.path = path;
  folder.passable = passable;
  folder.mount_id = identity.mount_id;
  folder.device_number = identity.device_number;
  folder.inode = identity.inode;
}

void SubvolumeFinder::Places::EndFileSystem() {
  // Seen in part: what it could not see may move into sight unwatched.
  if (listed_file_system && !unseen_mounts.empty()) blinds.partly = true;
  for (UnseenFolder& folder : unseen_mounts) {
    if (blinds.unreadable.size() == SearchBlinds::kMostWatched) {
      blinds.partly = true;
      break;
    }
    blinds.unreadable.push_back(std::move(folder));
  }
  unseen_mounts.clear();
  listed_file_system = false;
}

std::unordered_map<uint64_t, Lookup> SubvolumeFinder::Places::Prepare(
    int fd, const FolderIdentity& folder, const std::vector<ChildSubvolume>& children) {
  std::unordered_map<uint64_t, Lookup> looked_up;
  std::vector<ChildSubvolume> deep;
  for (const ChildSubvolume& child : children) {
    const auto place = kept.find(KeyOf(folder, child));
    const bool same_folder = place != kept.end() && place->second.folder == child.folder;
    // Where the kernel's lookup fails it costs a climb to the top.
    if (same_folder && !place->second.missed) continue;
    Lookup& lookup = looked_up[child.tree];
    lookup.error = PathOfChild(fd, child, &lookup.path);
    LookedUp(folder, lookup.error);
    if (place != kept.end() && place->second.missed) {
      // Hidden from a walk: not walked for again while that holds, unless
      // the lookup names it now.
      if (same_folder && lookup.error == ENAMETOOLONG && MissHolds(*place->second.missed)) {
        continue;
      }
      kept.erase(place);
    }
    if (lookup.error == ENAMETOOLONG) deep.push_back(child);
  }
  if (!deep.empty()) Walk(fd, folder, deep);
  return looked_up;
}

const std::vector<Subvolume>* SubvolumeFinder::Places::KeptSubtree(const FolderIdentity& folder,
                                                                   const ChildSubvolume& child) {
  if (look_at_every_one) return nullptr;
  const auto at = kept.find(KeyOf(folder, child));
  if (at == kept.end() || at->second.folder != child.folder || at->second.missed ||
      !at->second.subtree) {
    return nullptr;
  }
  at->second.met = true;
  looked_at_all = false;
  took_kept = true;
  return &*at->second.subtree;
}

bool SubvolumeFinder::Places::Locate(int fd, const FolderIdentity& folder,
                                     const ChildSubvolume& child,
                                     const std::unordered_map<uint64_t, Lookup>& looked_up,
                                     ChildPlace* place) {
  const auto lookup = looked_up.find(child.tree);
  if (lookup != looked_up.end() && lookup->second.error != ENAMETOOLONG) {
    if (lookup->second.error != 0) return false;
    PlaceNear(fd, lookup->second.path, place);
    return true;
  }
  const Kept kept_place = PlaceFromKept(fd, folder, child, place);
  if (kept_place != Kept::kNone) return kept_place == Kept::kPlaced;
  // Walked for already, in vain; or moved since a walk found it.
  if (lookup != looked_up.end()) return false;
  std::string path;
  const int error = PathOfChild(fd, child, &path);
  LookedUp(folder, error);
  if (error == 0) PlaceNear(fd, std::move(path), place);
  if (error != ENAMETOOLONG) return error == 0;
  Walk(fd, folder, {child});
  return PlaceFromKept(fd, folder, child, place) == Kept::kPlaced;
}

SubvolumeFinder::Places::Kept SubvolumeFinder::Places::PlaceFromKept(
    int fd, const FolderIdentity& folder, const ChildSubvolume& child, ChildPlace* place) {
  const auto at = kept.find(KeyOf(folder, child));
  if (at == kept.end() || at->second.folder != child.folder) return Kept::kNone;
  at->second.met = true;
  if (at->second.missed) {
    const Miss& miss = *at->second.missed;
    if (miss.blinded || miss.walk_again_ns) looked_at_all = false;
    if (miss.walk_again_ns) {
      blinds.look_again_ns = std::min(blinds.look_again_ns.value_or(*miss.walk_again_ns),
                                      *miss.walk_again_ns);
    }
    return Kept::kMissed;
  }
  FolderIdentity expected = folder;
  expected.inode = child.folder;
  Descriptor opened = OpenFolderAtAnyLength(fd, at->second.path, O_NOFOLLOW, expected);
  std::string name;
  if (!opened.valid() || PathOfChild(opened.get(), child, &name) != 0) {
    kept.erase(at);
    return Kept::kNone;
  }
  place->relative = at->second.path + "/" + name;
  place->holder = std::move(opened);
  place->at = place->holder.get();
  place->from_at = std::move(name);
  place->deep = true;
  return Kept::kPlaced;
}

void SubvolumeFinder::Places::Walk(int fd, const FolderIdentity& folder,
                                   const std::vector<ChildSubvolume>& deep) {
  if (entries_left == 0) {
    looked_at_all = false;
    blinds.incomplete = true;
    return;
  }
  std::unordered_set<uint64_t> wanted;
  for (const ChildSubvolume& child : deep) wanted.insert(child.folder);
  // A walk an earlier search's budget cut short goes on, unless it was not
  // looking for all of these.
  const Key walk_key{folder.device_number, folder.inode, 0};
  WalkState& walk = walks[walk_key];
  auto begin_anew = [&] {
    walk = WalkState();
    walk.wanted = wanted;
    walk.table_reading = table_reading;
    walk.search = search;
  };
  const bool goes_on =
      !walk.visits.empty() && std::all_of(wanted.begin(), wanted.end(), [&](uint64_t inode) {
        return walk.wanted.count(inode) != 0;
      });
  if (!goes_on) begin_anew();
  std::unordered_map<uint64_t, std::string> found;
  std::unordered_set<uint64_t> looking = wanted;
  const size_t entries_before = entries_left;
  const int64_t walk_began_ns = MonotonicNow();
  WalkEnd end = FindFolders(fd, folder, &looking, &found, &entries_left, &walk);
  if (end == WalkEnd::kCannotGoOn) {
    begin_anew();
    looking = wanted;
    end = FindFolders(fd, folder, &looking, &found, &entries_left, &walk);
  }
  walk.spent_ns += MonotonicNow() - walk_began_ns;
  entries_walked += entries_before - entries_left;
  // A miss is an answer only from a whole walk of one reading of the table,
  // done in one search: folders a walk in pieces passed may have changed
  // since, to hold what it looks for. One that ended but was not whole is
  // walked anew at the next search; where that one is not whole either
  // (the walk cannot be whole), its miss is kept, walked for again only
  // after a pause that bounds what such walks cost over time. One that could
  // not read a folder keeps no miss: a folder moved out from below that one
  // changes nothing a later search could watch, so the next walks again.
  const bool ended = end == WalkEnd::kDone;
  const bool unreadable = walk.blinds.unreadable;
  const bool whole =
      ended && walk.table_reading == table_reading && walk.search == search && !unreadable;
  bool kept_unwhole = false;
  if (whole) vain_walks.erase(walk_key);
  if (ended && !whole && !unreadable) {
    VainWalks& vain = vain_walks[walk_key];
    if (vain.table_reading != table_reading) vain = VainWalks{table_reading, 0};
    kept_unwhole = ++vain.count > 1 || (walk.table_reading == table_reading &&
                                        walk.search == search);
  }
  // What may let a later walk find what this one missed.
  Miss miss;
  miss.table_reading = table_reading;
  miss.blinded = walk.blinds.covered;
  if (kept_unwhole) miss.walk_again_ns = LookAgainAt(walk.spent_ns);
  if (end != WalkEnd::kOutOfBudget) walks.erase(walk_key);
  for (const ChildSubvolume& child : deep) {
    const auto folder_found = found.find(child.folder);
    if (folder_found == found.end() && !whole && !kept_unwhole) {
      // The next search walks for it again, or on.
      kept.erase(KeyOf(folder, child));
      looked_at_all = false;
      if (ended && unreadable) {
        blinds.partly = true;
      } else {
        blinds.incomplete = true;
      }
      continue;
    }
    Place& place = kept[KeyOf(folder, child)];
    place = Place();
    place.folder = child.folder;
    place.met = true;
    if (folder_found != found.end()) {
      place.path = folder_found->second;
    } else {
      if (miss.blinded) looked_at_all = false;
      place.missed = miss;
    }
  }
}

bool SubvolumeFinder::Places::MissHolds(const Miss& miss) const {
  if (miss.table_reading != table_reading) return false;
  return !miss.walk_again_ns || MonotonicNow() < *miss.walk_again_ns;
}

SubvolumeFinder::SubvolumeFinder(size_t most_entries_walked)
    : places_(std::make_unique<Places>(most_entries_walked)) {}

SubvolumeFinder::~SubvolumeFinder() = default;

void SubvolumeFinder::BeginSearch(bool look_at_every_one, uint64_t table_reading) {
  places_->entries_left = places_->most_entries_walked;
  places_->table_reading = table_reading;
  ++places_->search;
  places_->look_at_every_one = look_at_every_one;
  constexpr uint64_t kReadsEveryFolder =
      uint64_t{1} << CAP_DAC_OVERRIDE | uint64_t{1} << CAP_DAC_READ_SEARCH;
  places_->reads_every_folder = (EffectiveCapabilities() & kReadsEveryFolder) != 0;
  places_->looked_at_all = true;
  places_->took_kept = false;
  places_->blinds = SearchBlinds();
  places_->listed_file_system = false;
  places_->unseen_mounts.clear();
}

void SubvolumeFinder::NextFileSystem() { places_->EndFileSystem(); }

bool SubvolumeFinder::EndSearch() {
  for (auto place = places_->kept.begin(); place != places_->kept.end();) {
    // A search that took some as kept did not meet what lies below them.
    if (!place->second.met && places_->look_at_every_one) {
      place = places_->kept.erase(place);
      continue;
    }
    place->second.met = false;
    ++place;
  }
  places_->EndFileSystem();
  if (places_->took_kept) places_->blinds.incomplete = true;
  return places_->looked_at_all;
}

bool SubvolumeFinder::TookKept() const { return places_->took_kept; }

const SearchBlinds& SubvolumeFinder::Blinds() const { return places_->blinds; }

uint64_t SubvolumeFinder::EntriesWalked() const { return places_->entries_walked; }

bool SearchBlinds::FoldersHold() const {
  return std::all_of(unreadable.begin(), unreadable.end(), KeepsOut);
}

bool SearchBlinds::Due() const { return look_again_ns && MonotonicNow() >= *look_again_ns; }

std::vector<Subvolume> SubvolumeFinder::FindSubvolumes(const std::string& mount_point,
                                                       uint64_t mount_id) {
  std::vector<Subvolume> found;
  FolderIdentity identity;
  errno = 0;
  if (!IdentityAt(AT_FDCWD, mount_point.c_str(), 0, &identity)) {
    // A folder on the way this thread may not pass through hides the mount.
    if (errno == EACCES) places_->UnseenMount(mount_point, /*passable=*/false, identity);
    return found;
  }
  if (identity.mount_id != mount_id) return found;
  found.push_back({identity.device_number, mount_point});
  errno = 0;
  Descriptor top = OpenFolder(AT_FDCWD, mount_point, 0, identity);
  if (!top.valid()) {
    if (errno == EACCES) places_->UnseenMount(mount_point, /*passable=*/true, identity);
    return found;
  }
  places_->listed_file_system = true;
  // Depth first, a descriptor open only for each subvolume on the way down.
  struct Level {
    Descriptor folder{-1};
    FolderIdentity identity;
    std::string path;
    std::vector<ChildSubvolume> children;
    std::unordered_map<uint64_t, Lookup> looked_up;
    size_t next = 0;
    // Of a deep subvolume: its place's key, where in `found` it and those
    // below it begin, and how much of their paths is its listing folder's.
    std::optional<Places::Key> deep;
    size_t first_found = 0;
    size_t listing_path_length = 0;
  };
  // What a deep subvolume and those below it are, from its listing folder.
  auto keep_subtree = [&](const Level& level) {
    const auto place = places_->kept.find(*level.deep);
    if (place == places_->kept.end()) return;
    std::vector<Subvolume> subtree;
    for (size_t i = level.first_found; i < found.size(); ++i) {
      subtree.push_back({found[i].device_number, found[i].path.substr(level.listing_path_length)});
    }
    place->second.subtree = std::move(subtree);
  };
  std::vector<Level> levels;
  auto go_down = [&](Level level) {
    level.children = ChildrenOf(level.folder.get());
    level.looked_up = places_->Prepare(level.folder.get(), level.identity, level.children);
    levels.push_back(std::move(level));
  };
  Level first;
  first.folder = std::move(top);
  first.identity = identity;
  first.path = mount_point;
  go_down(std::move(first));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      if (level.deep) keep_subtree(level);
      levels.pop_back();
      continue;
    }
    const ChildSubvolume child = level.children[level.next++];
    const std::string prefix = level.path + (level.path.back() == '/' ? "" : "/");
    if (const std::vector<Subvolume>* subtree = places_->KeptSubtree(level.identity, child)) {
      for (const Subvolume& below : *subtree) {
        found.push_back({below.device_number, prefix + below.path, /*kept=*/true});
      }
      continue;
    }
    Level below;
    ChildPlace place;
    if (!places_->Locate(level.folder.get(), level.identity, child, level.looked_up, &place)) {
      continue;
    }
    if (!IdentityAt(place.at, place.from_at.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    &below.identity)) {
      // Named, but behind a folder this thread may not pass through.
      if (errno == EACCES) places_->Hidden();
      continue;
    }
    if (below.identity.mount_id != mount_id || below.identity.inode != kSubvolumeTopInode) {
      continue;
    }
    below.path = prefix + place.relative;
    found.push_back({below.identity.device_number, below.path});
    if (place.deep) {
      below.deep = Places::KeyOf(level.identity, child);
      below.first_found = found.size() - 1;
      below.listing_path_length = prefix.size();
    }
    // Its own children only where this process may read its top folder.
    errno = 0;
    below.folder = OpenFolder(place.at, place.from_at, O_NOFOLLOW, below.identity);
    // Passed through, but not to be read for now: what lies below it is
    // unseen while that holds.
    if (!below.folder.valid() && errno == EACCES) places_->Unseen(below.identity);
    if (below.folder.valid()) {
      go_down(std::move(below));
    } else if (below.deep) {
      keep_subtree(below);
    }
  }
  return found;
}

uint64_t EffectiveCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return 0;
  return data[0].effective | uint64_t{data[1].effective} << 32;
}

bool SubvolumeAt(const std::string& path, uint64_t* mount_id, uint64_t* device_number) {
  FolderIdentity identity;
  if (!IdentityAtAnyLength(AT_FDCWD, path, AT_NO_AUTOMOUNT, &identity)) return false;
  *mount_id = identity.mount_id;
  *device_number = identity.device_number;
  return true;
}

namespace {

// The folder at `path`, opened where it is on btrfs.
Descriptor OpenBtrfsFolder(const std::string& path) {
  Descriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs stats;
  if (!folder.valid() || fstatfs(folder.get(), &stats) != 0 ||
      stats.f_type != static_cast<decltype(stats.f_type)>(BTRFS_SUPER_MAGIC)) {
    return Descriptor(-1);
  }
  return folder;
}

}  // namespace

std::string BtrfsSourceOf(const std::string& path) {
  const Descriptor folder = OpenBtrfsFolder(path);
  btrfs_ioctl_fs_info_args file_system;
  std::memset(&file_system, 0, sizeof file_system);
  if (!folder.valid() || ioctl(folder.get(), BTRFS_IOC_FS_INFO, &file_system) != 0) {
    return std::string();
  }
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

std::optional<uint64_t> BtrfsGenerationThroughFolder(const std::string& path) {
  const Descriptor folder = OpenBtrfsFolder(path);
  btrfs_ioctl_fs_info_args file_system;
  std::memset(&file_system, 0, sizeof file_system);
  file_system.flags = BTRFS_FS_INFO_FLAG_GENERATION;
  if (!folder.valid() || ioctl(folder.get(), BTRFS_IOC_FS_INFO, &file_system) != 0 ||
      (file_system.flags & BTRFS_FS_INFO_FLAG_GENERATION) == 0) {
    return std::nullopt;
  }
  return file_system.generation;
}

}  // namespace port
}  // namespace orbin
