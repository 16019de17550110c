// Feeds arbitrary bytes to the reader of udev's database records and to the
// decoder of udev's \xNN escapes (link names and *_ENC values): neither may
// crash, and decoding never lengthens a text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "port/block_device_udev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : orbin::port::ParseUdevProperties(text)) {
    if (key.empty() || key.size() + value.size() > size) std::abort();
    if (orbin::port::DecodeUdevEscapes(value).size() > value.size()) std::abort();
  }
  if (orbin::port::DecodeUdevEscapes(text).size() > size) std::abort();
  return 0;
}
