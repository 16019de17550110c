/*
 * Turns udev's text into plain values in two separate steps: a record is split into properties
 * whose values stay escaped, and the decoder then restores the bytes of one such value or of a
 * link name.
 */
#include "port/block_device_udev.h"

namespace orbin {
namespace port {
namespace {

// The -1 for a non-digit makes the decoder keep the backslash as it is.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::map<std::string, std::string> ParseUdevProperties(std::string_view record) {
  std::map<std::string, std::string> properties;
  while (!record.empty()) {
    const size_t end = record.find('\n');
    const std::string_view line = record.substr(0, end);
    // On a last line without a newline, `end` + 1 would wrap to 0 and the loop would never finish.
    record.remove_prefix(end == std::string_view::npos ? record.size() : end + 1);
    if (line.compare(0, 2, "E:") != 0) continue;
    const size_t equals = line.find('=', 2);
    if (equals == std::string_view::npos || equals == 2) continue;
    // emplace leaves an existing key alone, so the first value wins.
    properties.emplace(std::string(line.substr(2, equals - 2)),
                       std::string(line.substr(equals + 1)));
  }
  return properties;
}

std::string DecodeUdevEscapes(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
      const int high = HexDigitValue(encoded[i + 2]);
      const int low = HexDigitValue(encoded[i + 3]);
      if (high >= 0 && low >= 0) {
        // For \x2f this is 2 * 16 + 15 = 47, a '/'.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    decoded.push_back(encoded[i]);
  }
  return decoded;
}

}  // namespace port
}  // namespace orbin
