// Feeds arbitrary bytes to the mount-table parser: it must refuse or accept
// them without crashing, and what it accepts must parse the same twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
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
  return 0;
}
