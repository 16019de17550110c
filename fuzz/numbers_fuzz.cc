// Runs every number reader over arbitrary bytes (never NUL-terminated, so a
// read past the range is caught) and checks the relations between them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/ascii.h"
#include "strings/numbers.h"
#include "strings/util.h"

namespace {

// Drives the number readers with one input in three shapes: a view of exactly size bytes, a
// NUL-terminated copy for ReadDoubleOr, and a pointer with a length for the range parser. Many
// calls ask only that the reader returns; the aborts cover reported positions, agreement between
// readers, and values that must survive formatting and reading back. ReadRanges runs the range
// parser under 32 settings, four separator sets by eight variants, and checks the end it reports
// whether or not a range was found.
void ReadRanges(const char* text, int length) {
  NumberRangeSettings settings;
  settings.terminators = " ,.;";
  for (const char* separators : {"-", "-.", ".", ":"}) {
    settings.separators = separators;
    for (int variant = 0; variant < 8; ++variant) {
      // The three low bits of variant drive the three flags, so all eight combinations occur.
      // Variant 5 (binary 101) allows comparators and the unbounded marker but no currency, asks
      // for 5 % 3 = 2 bounds, and alone requires a separator.
      settings.allow_comparators = variant & 1;
      settings.allow_currency = variant & 2;
      settings.allow_unbounded_marker = variant & 4;
      settings.required_bounds = variant % 3;
      settings.require_separator = variant == 5;
      double from = 0;
      double to = 0;
      bool currency = false;
      const char* end = nullptr;
      ParseNumberRange(text, length, &end, &from, &to, &currency, settings);
      if (end < text || end > text + length) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const absl::string_view text(bytes, size);

  ReadLeadingInt32(text, 0);
  ReadLeadingUInt32(text, 0);
  ReadLeadingDecimalInt32(text, 0);
  ReadLeadingDecimalUInt32(text, 0);
  ReadLeadingUInt64(text, 0);
  ReadLeadingInt64(text, 0);
  ReadLeadingHexUInt64(text, 0);
  ReadLeadingDecimalInt64(text, 0);
  ReadLeadingDecimalUInt64(text, 0);
  ReadBoolOr(text, false);
  size_t consumed = 0;
  ReadInt32Prefix(text, &consumed, 0);
  if (consumed > size) std::abort();
  ReadInt64Prefix(text, &consumed, 16);
  if (consumed > size) std::abort();

  const std::string terminated(text);
  ReadDoubleOr(terminated.c_str(), 0);

  // A decimal text the strict reader accepts reads the same leniently.
  uint64_t value = 0;
  // The 7 makes a lenient reader that falls back to its default visible: for "12" it would give 7,
  // not 12.
  if (ParseUInt64WithBase(text, &value, 10) && ReadLeadingDecimalUInt64(text, 7) != value) {
    std::abort();
  }
  // 37 is one more than ten digits and 26 letters can express; results are ignored here.
  for (const int base : {0, 2, 8, 16, 36, 37}) ParseUInt64WithBase(text, &value, base);
  uint64_t fixed = 0;
  if (ParseFixedHex64(text, &fixed) && FormatHex64(fixed) != absl::AsciiStrToLower(text)) {
    std::abort();
  }
  absl::string_view hex = text;
  absl::uint128 wide = 0;
  // Success must mean the whole text was used; hex is a separate view so that text stays intact
  // for the checks below.
  if (ConsumeHex128(&hex, &wide) && !hex.empty()) std::abort();
  IsAllHexDigits(text);

  const absl::string_view left = text.substr(0, size / 2);
  const absl::string_view right = text.substr(size / 2);
  for (const bool zeros : {false, true}) {
    if (NaturalCompare(left, right, zeros) != -NaturalCompare(right, left, zeros)) std::abort();
    if (NaturalCompare(left, left, zeros) != 0) std::abort();
  }

  ReadRanges(bytes, static_cast<int>(size));

  // Formatting the bytes as numbers reads back the same values.
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof(d));
    // NaN is left out because it never equals itself, even after a perfect round trip.
    if (!std::isnan(d) && std::strtod(FormatDouble(d).c_str(), nullptr) != d) std::abort();
    float f;
    std::memcpy(&f, data, sizeof(f));
    if (!std::isnan(f) && std::strtof(FormatFloat(f).c_str(), nullptr) != f) std::abort();
  }
  return 0;
}
