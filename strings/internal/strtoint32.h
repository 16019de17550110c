// strtol and strtoul as they behave where `long` is 32 bits wide: the
// converted magnitude saturates at the 32-bit limits and errno is set to
// ERANGE, a minus sign negates an unsigned result modulo 2^32. Everything
// else (white space, sign, base prefixes, where reading stops) is the
// standard conversion's.
#ifndef STRINGS_INTERNAL_STRTOINT32_H_
#define STRINGS_INTERNAL_STRTOINT32_H_

#include <cstdint>

namespace strings_internal {

int32_t StrToLong32(const char* text, char** end, int base);
uint32_t StrToULong32(const char* text, char** end, int base);

}  // namespace strings_internal

#endif  // STRINGS_INTERNAL_STRTOINT32_H_
