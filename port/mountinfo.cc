#include "port/mountinfo.h"

#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

namespace orbin {
namespace port {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Splits off the next space-separated field; false when none is left.
bool NextField(std::string_view* rest, std::string_view* field) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  if (rest->empty()) return false;
  const size_t end = rest->find(' ');
  *field = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return true;
}

template <typename Int>
bool ParseDecimal(std::string_view text, Int* value) {
  if (text.empty()) return false;
  Int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const Int digit = static_cast<Int>(c - '0');
    if (result > (std::numeric_limits<Int>::max() - digit) / 10) return false;
    result = static_cast<Int>(result * 10 + digit);
  }
  *value = result;
  return true;
}

bool ParseDeviceNumber(std::string_view text, uint32_t* major, uint32_t* minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseDecimal(text.substr(0, colon), major) &&
         ParseDecimal(text.substr(colon + 1), minor);
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool ParseMountInfoLine(std::string_view line, MountInfoEntry* entry) {
  std::string_view rest = line;
  std::string_view field;
  if (!NextField(&rest, &field) || !ParseDecimal(field, &entry->mount_id)) return false;
  if (!NextField(&rest, &field) || !ParseDecimal(field, &entry->parent_id)) return false;
  if (!NextField(&rest, &field) || !ParseDeviceNumber(field, &entry->major, &entry->minor)) {
    return false;
  }
  if (!NextField(&rest, &field)) return false;
  entry->root = UnescapeMountField(field);
  if (!NextField(&rest, &field)) return false;
  entry->mount_point = UnescapeMountField(field);
  if (!NextField(&rest, &field)) return false;
  entry->options = std::string(field);
  // Optional fields (shared:N, master:N, ...) up to the lone separator.
  do {
    if (!NextField(&rest, &field)) return false;
  } while (field != "-");
  if (!NextField(&rest, &field)) return false;
  entry->fs_type = UnescapeMountField(field);
  if (!NextField(&rest, &field)) return false;
  entry->source = UnescapeMountField(field);
  // Some file systems print no super-block options at all.
  entry->super_options = NextField(&rest, &field) ? std::string(field) : std::string();
  return !NextField(&rest, &field);
}

bool ParseMountInfo(std::string_view text, std::vector<MountInfoEntry>* entries) {
  entries->clear();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    MountInfoEntry entry;
    if (!ParseMountInfoLine(line, &entry)) return false;
    entries->push_back(std::move(entry));
  }
  return true;
}

namespace {

// A folder of the mount points: the folder it lies in and its name.
struct FolderName {
  uint32_t parent;
  std::string_view name;

  bool operator==(const FolderName& other) const {
    return parent == other.parent && name == other.name;
  }
};

struct FolderNameHash {
  size_t operator()(const FolderName& folder) const {
    return std::hash<std::string_view>()(folder.name) ^
           (std::hash<uint32_t>()(folder.parent) * 0x9e3779b97f4a7c15u);
  }
};

// The folders on the way to every mount point, as a tree: each folder is
// numbered after the one it lies in, so walking them in number order visits
// a folder after its parent. Each name is read once, however deep the path.
class FolderTree {
 public:
  static constexpr uint32_t kRoot = 0;

  // The folder of `path`, made with those above it where missing; empty
  // names (a doubled or closing slash) are skipped.
  uint32_t FolderOf(std::string_view path, uint64_t* steps) {
    uint32_t folder = kRoot;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view name = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      *steps += name.size() + 1;
      if (name.empty()) continue;
      const auto made = named_.emplace(FolderName{folder, name}, parent_.size());
      if (made.second) parent_.push_back(folder);
      folder = made.first->second;
    }
    return folder;
  }

  uint32_t ParentOf(uint32_t folder) const { return parent_[folder]; }
  size_t size() const { return parent_.size(); }

 private:
  std::unordered_map<FolderName, uint32_t, FolderNameHash> named_;
  std::vector<uint32_t> parent_ = {kRoot};
};

// Where a mount sits: its folder and the mount it hangs from.
struct MountSite {
  uint32_t folder;
  uint64_t parent;

  bool operator==(const MountSite& other) const {
    return folder == other.folder && parent == other.parent;
  }
};

struct MountSiteHash {
  size_t operator()(const MountSite& site) const {
    return std::hash<uint64_t>()(site.parent) ^
           (std::hash<uint32_t>()(site.folder) * 0x9e3779b97f4a7c15u);
  }
};

constexpr size_t kNoMount = std::numeric_limits<size_t>::max();

// The root mount: the one that hangs from a mount outside the table (or
// from itself), at "/". kNoMount unless there is exactly one, and every
// other mount hangs from it through the table, as no ring of mounts does.
size_t RootMountOf(const std::vector<MountInfoEntry>& mounts,
                   const std::unordered_map<uint64_t, size_t>& index_of, uint64_t* steps) {
  size_t root = kNoMount;
  std::vector<size_t> parent_of(mounts.size(), kNoMount);
  for (size_t i = 0; i < mounts.size(); ++i) {
    const auto parent = index_of.find(mounts[i].parent_id);
    if (parent != index_of.end() && parent->second != i) {
      parent_of[i] = parent->second;
      continue;
    }
    if (root != kNoMount || mounts[i].mount_point != "/") return kNoMount;
    root = i;
  }
  if (root == kNoMount) return kNoMount;
  // Each mount is climbed from once: up to one known to reach the root.
  enum : uint8_t { kUnknown, kClimbing, kReachesRoot };
  std::vector<uint8_t> state(mounts.size(), kUnknown);
  state[root] = kReachesRoot;
  std::vector<size_t> climbed;
  for (size_t i = 0; i < mounts.size(); ++i) {
    climbed.clear();
    size_t current = i;
    for (; state[current] == kUnknown; current = parent_of[current]) {
      ++*steps;
      state[current] = kClimbing;
      climbed.push_back(current);
    }
    if (state[current] == kClimbing) return kNoMount;
    for (const size_t mount : climbed) state[mount] = kReachesRoot;
  }
  return root;
}

}  // namespace

bool FindShownMounts(const std::vector<MountInfoEntry>& mounts,
                     std::unordered_set<uint64_t>* shown, uint64_t* steps) {
  shown->clear();
  uint64_t counted = 0;
  std::unordered_map<uint64_t, size_t> index_of;
  for (size_t i = 0; i < mounts.size(); ++i) {
    ++counted;
    if (!index_of.emplace(mounts[i].mount_id, i).second) return false;
  }
  const size_t root = RootMountOf(mounts, index_of, &counted);
  if (root == kNoMount) return false;
  FolderTree folders;
  std::unordered_map<MountSite, size_t, MountSiteHash> mounts_at;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (i == root) continue;
    const uint32_t folder = folders.FolderOf(mounts[i].mount_point, &counted);
    if (!mounts_at.emplace(MountSite{folder, mounts[i].parent_id}, i).second) return false;
  }
  // The mount each folder shows: as the kernel resolves a path, the one its
  // parent folder shows, or the top of the stack of mounts hanging from that
  // one at the folder. The root folder shows the root mount, whatever was
  // mounted on it since.
  std::vector<uint64_t> shown_in(folders.size());
  shown_in[FolderTree::kRoot] = mounts[root].mount_id;
  shown->insert(mounts[root].mount_id);
  for (uint32_t folder = 1; folder < folders.size(); ++folder) {
    ++counted;
    uint64_t current = shown_in[folders.ParentOf(folder)];
    auto over = mounts_at.find({folder, current});
    if (over != mounts_at.end()) {
      // Down the stack: each mount of the table is passed at most once.
      for (; over != mounts_at.end(); over = mounts_at.find({folder, current})) {
        ++counted;
        current = mounts[over->second].mount_id;
      }
      shown->insert(current);
    }
    shown_in[folder] = current;
  }
  if (steps != nullptr) *steps = counted;
  return true;
}

}  // namespace port
}  // namespace orbin
