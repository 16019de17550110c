// Feeds arbitrary bytes to the mount-table parser: it must refuse or accept
// them without crashing; what it accepts then goes to the search for the
// mounts their paths show, which must end and name only mounts of the table.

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
  if (!orbin::port::FindShownMounts(entries, &shown)) return 0;
  std::unordered_set<uint64_t> ids;
  for (const auto& entry : entries) ids.insert(entry.mount_id);
  for (const uint64_t id : shown) {
    if (ids.count(id) == 0) std::abort();
  }
  return 0;
}
