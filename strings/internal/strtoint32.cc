#include "strings/internal/strtoint32.h"

#include <cerrno>
#include <limits>

#include "absl/strings/ascii.h"
#include "port/c_locale.h"

namespace strings_internal {
namespace {

// The magnitude as strtoull reads it after the sign, the sign, and whether
// the magnitude overflowed 64 bits. errno is left as it was. When no digit is
// read, *end is text itself, as the standard conversions leave it.
uint64_t ReadMagnitude(const char* text, char** end, int base, bool* negative, bool* overflow) {
  const char* p = text;
  while (absl::ascii_isspace(static_cast<unsigned char>(*p))) ++p;
  *negative = false;
  if (*p == '-' || *p == '+') {
    *negative = *p == '-';
    ++p;
  }
  // strtoull would take a second sign or more white space; a 32-bit strtol
  // reads no digits there.
  char* digits_end = const_cast<char*>(p);
  uint64_t magnitude = 0;
  const int saved_errno = errno;
  errno = 0;
  if (absl::ascii_isalnum(static_cast<unsigned char>(*p))) {
    magnitude = orbin::port::CLocaleStrtoull(p, &digits_end, base);
  }
  *overflow = errno == ERANGE;
  errno = saved_errno;
  if (end != nullptr) *end = digits_end == p ? const_cast<char*>(text) : digits_end;
  return magnitude;
}

}  // namespace

int32_t StrToLong32(const char* text, char** end, int base) {
  bool negative = false;
  bool overflow = false;
  const uint64_t magnitude = ReadMagnitude(text, end, base, &negative, &overflow);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int32_t>::max();
  if (overflow || magnitude > (negative ? kMaxPositive + 1 : kMaxPositive)) {
    errno = ERANGE;
    return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                       : static_cast<int64_t>(magnitude));
}

uint32_t StrToULong32(const char* text, char** end, int base) {
  bool negative = false;
  bool overflow = false;
  const uint64_t magnitude = ReadMagnitude(text, end, base, &negative, &overflow);
  if (overflow || magnitude > std::numeric_limits<uint32_t>::max()) {
    errno = ERANGE;
    return std::numeric_limits<uint32_t>::max();
  }
  const uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

}  // namespace strings_internal
