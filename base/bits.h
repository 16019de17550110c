// Bit counting: set bits in byte arrays, bit differences between arrays, and
// floor and ceiling of base-2 logarithms.
#ifndef BASE_BITS_H_
#define BASE_BITS_H_

#include <cstdint>

// Set bits in the first `length` bytes; 0 when length <= 0.
int32_t BitCount(const void* bytes, int32_t length);

// Set bits of a[i] ^ b[i] over the first `length` bytes; 0 when length <= 0.
int32_t BitDifference(const void* a, const void* b, int32_t length);

// BitDifference that stops after the first byte at which the running count
// exceeds `cap`: exact when the difference is at most cap, else a value from
// cap + 1 to cap + 8. 0 when cap < 0 or length <= 0.
int32_t CappedBitDifference(const void* a, const void* b, int32_t length, int32_t cap);

// Index of the highest set bit, and the smallest k with 2^k >= n; -1 for 0.
int FloorLog2(uint32_t n);
int CeilLog2(uint32_t n);
int FloorLog2Of64(uint64_t n);
int CeilLog2Of64(uint64_t n);
// The 128-bit value high:low.
int CeilLog2Of128(uint64_t low, uint64_t high);

#endif  // BASE_BITS_H_
