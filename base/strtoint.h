// 32-bit strtol/strtoul that keep the caller's errno on success.
//
// On a platform where long is 64-bit the conversions still saturate at the
// 32-bit limits and set ERANGE there.
#ifndef BASE_STRTOINT_H_
#define BASE_STRTOINT_H_

#include <cstdint>

// Like strtol into 32 bits: INT32_MIN or INT32_MAX with errno ERANGE on
// overflow; otherwise errno is what it was before the call.
int32_t StrToInt32(const char* text, char** end, int base);

// Like strtoul into 32 bits: UINT32_MAX with errno ERANGE on overflow.
// As strtoul does, a leading '-' negates the value modulo 2^32.
uint32_t StrToUint32(const char* text, char** end, int base);

#endif  // BASE_STRTOINT_H_
