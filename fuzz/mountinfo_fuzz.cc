// Feeds arbitrary bytes to the mount-table parser: it must refuse or accept
// them without crashing; what it accepts then goes to the search for the
// mounts their paths show, which must end within its bound of steps (linear
// in the table) and name only mounts of the table, one for each path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "port/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<orbin::port::MountInfoEntry> entries;
  if (!orbin::port::ParseMountInfo(text, &entries)) return 0;
  for (const auto& entry : entries) {
    // Unescaping never lengthens a field.
    if (entry.mount_point.size() > size || entry.root.size() > size) std::abort();
  }
  std::unordered_set<uint64_t> shown;
  uint64_t steps = 0;
  if (!orbin::port::FindShownMounts(entries, &shown, &steps)) return 0;
  uint64_t bytes = 0;
  for (const auto& entry : entries) bytes += entry.mount_point.size();
  if (steps > 4 * entries.size() + 2 * bytes) std::abort();
  std::unordered_set<uint64_t> ids;
  for (const auto& entry : entries) ids.insert(entry.mount_id);
  for (const uint64_t id : shown) {
    if (ids.count(id) == 0) std::abort();
  }
  // A path shows one mount (of a table that names each by an id of its own).
  if (ids.size() != entries.size()) return 0;
  std::unordered_set<std::string_view> shown_at;
  for (const auto& entry : entries) {
    if (shown.count(entry.mount_id) != 0 && !shown_at.insert(entry.mount_point).second) {
      std::abort();
    }
  }
  return 0;
}
