/*
 * Counts bits with word-parallel arithmetic and takes logarithms from the compiler's leading-zero
 * builtins. BitCount and BitDifference handle whole 8-byte words first and then the remaining
 * bytes singly; the capped variant goes byte by byte so that it can stop early.
 */
#include "base/bits.h"

#include <cstring>

namespace {

// Parallel sum of the bits of each byte lane of `x`.
inline uint64_t ByteLaneBitCounts(uint64_t x) {
  // Adds neighbouring pairs, then nibbles, then bytes. A byte 0xFF becomes 0xAA (2 per pair), 0x44
  // (4 per nibble) and finally 0x08.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

// Sum of the eight byte lanes (each at most 8).
inline int32_t SumOfLanes(uint64_t lanes) {
  // The multiplication gathers the sum of all lanes in the top byte; the largest sum, 64, fits
  // there without overflow.
  return static_cast<int32_t>((lanes * 0x0101010101010101ull) >> 56);
}

inline int32_t ByteBitCount(uint8_t x) {
  return SumOfLanes(ByteLaneBitCounts(x));
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t value;
  // Copying allows any alignment of `p`. Byte order does not matter, since the lanes are only
  // summed.
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

int32_t BitCount(const void* bytes, int32_t length) {
  if (length <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  int32_t count = 0;
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) count += SumOfLanes(ByteLaneBitCounts(Load64(p + i)));
  for (; i < length; ++i) count += ByteBitCount(p[i]);
  return count;
}

int32_t BitDifference(const void* a, const void* b, int32_t length) {
  if (length <= 0) return 0;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  int32_t count = 0;
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    count += SumOfLanes(ByteLaneBitCounts(Load64(pa + i) ^ Load64(pb + i)));
  }
  for (; i < length; ++i) count += ByteBitCount(static_cast<uint8_t>(pa[i] ^ pb[i]));
  return count;
}

int32_t CappedBitDifference(const void* a, const void* b, int32_t length, int32_t cap) {
  if (cap < 0 || length <= 0) return 0;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  int32_t count = 0;
  for (int32_t i = 0; i < length; ++i) {
    count += ByteBitCount(static_cast<uint8_t>(pa[i] ^ pb[i]));
    // Tested after a whole byte is added: with cap 5 and byte counts 3 and 8, it stops at 11.
    if (count > cap) break;
  }
  return count;
}

// Zero is handled apart because __builtin_clz(0) is undefined.
int FloorLog2(uint32_t n) { return n == 0 ? -1 : 31 - __builtin_clz(n); }

int CeilLog2(uint32_t n) {
  if (n == 0) return -1;
  // n & (n - 1) clears the lowest set bit, leaving 0 only for a power of two. For 5 it leaves 4,
  // so the floor 2 becomes 3.
  return FloorLog2(n) + ((n & (n - 1)) == 0 ? 0 : 1);
}

int FloorLog2Of64(uint64_t n) { return n == 0 ? -1 : 63 - __builtin_clzll(n); }

int CeilLog2Of64(uint64_t n) {
  if (n == 0) return -1;
  return FloorLog2Of64(n) + ((n & (n - 1)) == 0 ? 0 : 1);
}

int CeilLog2Of128(uint64_t low, uint64_t high) {
  if (low == 0 && high == 0) return -1;
  const int floor = high != 0 ? 127 - __builtin_clzll(high) : FloorLog2Of64(low);
  // With a nonzero high half, any bit in `low` rules out a power of two: 1:1 has floor 64 and
  // ceiling 65.
  const bool power_of_two = high != 0 ? (low == 0 && (high & (high - 1)) == 0)
                                      : (low & (low - 1)) == 0;
  return floor + (power_of_two ? 0 : 1);
}
