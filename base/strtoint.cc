/*
 * Converts text with strtol and strtoul, then narrows the result to 32 bits by saturating. Both
 * functions save errno and clear it first, so a 0 afterwards means no error and the saved value
 * goes back; an error set by the library call or the narrowing stays.
 */
#include "base/strtoint.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "absl/strings/ascii.h"

int32_t StrToInt32(const char* text, char** end, int base) {
  const int saved_errno = errno;
  errno = 0;
  const long value = std::strtol(text, end, base);
  int32_t result;
  if (value > std::numeric_limits<int32_t>::max()) {
    result = std::numeric_limits<int32_t>::max();
    errno = ERANGE;
  } else if (value < std::numeric_limits<int32_t>::min()) {
    result = std::numeric_limits<int32_t>::min();
    errno = ERANGE;
  } else {
    result = static_cast<int32_t>(value);
  }
  // Where long has 32 bits, strtol saturates by itself and neither comparison above fires; its
  // ERANGE then marks the overflow.
  const bool overflowed = (result == std::numeric_limits<int32_t>::max() ||
                           result == std::numeric_limits<int32_t>::min()) &&
                          errno == ERANGE;
  if (!overflowed && errno == 0) errno = saved_errno;
  return result;
}

uint32_t StrToUint32(const char* text, char** end, int base) {
  const int saved_errno = errno;
  errno = 0;
  const unsigned long value = std::strtoul(text, end, base);
  // strtoul negates a "-n" text in unsigned long arithmetic; a 32-bit
  // strtoul accepts exactly the negations of 0 to 2^32 - 1.
  const char* p = text;
  while (absl::ascii_isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  // Undoes the negation before the range check: with a 64-bit long, "-1" arrives as 2^64 - 1 and
  // has magnitude 1, which fits.
  const unsigned long magnitude = negative ? 0ul - value : value;
  const bool fits = magnitude <= std::numeric_limits<uint32_t>::max();
  uint32_t result;
  if (errno == ERANGE || !fits) {
    result = std::numeric_limits<uint32_t>::max();
    errno = ERANGE;
  } else {
    // Keeps the low 32 bits, which is the negation modulo 2^32 for a '-' text.
    result = static_cast<uint32_t>(value);
  }
  if (!(result == std::numeric_limits<uint32_t>::max() && errno == ERANGE) && errno == 0) {
    errno = saved_errno;
  }
  return result;
}
