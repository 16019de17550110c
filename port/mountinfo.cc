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

// Where a mount sits: the mount it hangs from and its mount point.
struct MountSite {
  uint64_t parent;
  std::string_view mount_point;

  bool operator==(const MountSite& other) const {
    return parent == other.parent && mount_point == other.mount_point;
  }
};

struct MountSiteHash {
  size_t operator()(const MountSite& site) const {
    return std::hash<std::string_view>()(site.mount_point) ^
           (std::hash<uint64_t>()(site.parent) * 0x9e3779b97f4a7c15u);
  }
};

// The mount at each site.
using MountsAt = std::unordered_map<MountSite, uint64_t, MountSiteHash>;

// The mount on top of each stack, for every mount of it: a mount over
// another's root hangs from it at the same mount point. Each stack is
// climbed once, so a table of many mounts stacked on one folder costs no
// more than as many side by side. False when the table stacks mounts in a
// ring, as no kernel's table does.
bool FindStackTops(const std::vector<MountInfoEntry>& mounts, const MountsAt& mounts_at,
                   std::unordered_map<uint64_t, uint64_t>* top_of) {
  std::vector<uint64_t> climbed;
  for (const MountInfoEntry& mount : mounts) {
    climbed.clear();
    uint64_t current = mount.mount_id;
    auto known = top_of->find(current);
    while (known == top_of->end()) {
      // Each mount of a stack once; more means a ring.
      if (climbed.size() == mounts.size()) return false;
      climbed.push_back(current);
      const auto over = mounts_at.find({current, mount.mount_point});
      if (over == mounts_at.end()) {
        known = top_of->emplace(current, current).first;
        break;
      }
      current = over->second;
      known = top_of->find(current);
    }
    const uint64_t top = known->second;
    for (const uint64_t id : climbed) (*top_of)[id] = top;
  }
  return true;
}

// The mount that `path` (a mount point, so without links, dots or a
// closing slash) shows. As the kernel resolves an absolute path: from the
// process's root, which is the root mount's root and not whatever was
// mounted over it later, into the top mount on each folder of the path.
uint64_t MountShownAt(const MountsAt& mounts_at,
                      const std::unordered_map<uint64_t, uint64_t>& top_of, uint64_t root,
                      std::string_view path) {
  uint64_t current = root;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    if (folder.size() > 1) {
      if (const auto over = mounts_at.find({current, folder}); over != mounts_at.end()) {
        current = top_of.at(over->second);
      }
    }
    if (slash == std::string_view::npos) return current;
  }
}

}  // namespace

bool FindShownMounts(const std::vector<MountInfoEntry>& mounts,
                     std::unordered_set<uint64_t>* shown) {
  shown->clear();
  std::unordered_set<uint64_t> ids;
  for (const MountInfoEntry& mount : mounts) ids.insert(mount.mount_id);
  MountsAt mounts_at;
  const MountInfoEntry* root = nullptr;
  for (const MountInfoEntry& mount : mounts) {
    // The root mount hangs from one outside the process's root.
    if (ids.count(mount.parent_id) == 0 || mount.parent_id == mount.mount_id) {
      if (root != nullptr || mount.mount_point != "/") return false;
      root = &mount;
      continue;
    }
    if (!mounts_at.emplace(MountSite{mount.parent_id, mount.mount_point}, mount.mount_id)
             .second) {
      return false;
    }
  }
  if (root == nullptr) return false;
  std::unordered_map<uint64_t, uint64_t> top_of;
  if (!FindStackTops(mounts, mounts_at, &top_of)) return false;
  for (const MountInfoEntry& mount : mounts) {
    if (MountShownAt(mounts_at, top_of, root->mount_id, mount.mount_point) == mount.mount_id) {
      shown->insert(mount.mount_id);
    }
  }
  return true;
}

}  // namespace port
}  // namespace orbin
