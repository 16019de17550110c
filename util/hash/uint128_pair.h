// A 128-bit value as two unsigned 64-bit halves, low half first: the result
// and seed of the 128-bit hashes.
#ifndef UTIL_HASH_UINT128_PAIR_H_
#define UTIL_HASH_UINT128_PAIR_H_

#include <cstdint>

struct Uint128Pair {
  uint64_t low = 0;
  uint64_t high = 0;

  friend bool operator==(const Uint128Pair& a, const Uint128Pair& b) {
    return a.low == b.low && a.high == b.high;
  }
  friend bool operator!=(const Uint128Pair& a, const Uint128Pair& b) { return !(a == b); }
};

#endif  // UTIL_HASH_UINT128_PAIR_H_
