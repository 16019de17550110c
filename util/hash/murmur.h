// The MurmurHash64A family: the one-shot hash, a streaming form for input
// that arrives in pieces, a 128-bit variant, and a two-word mixer.
#ifndef UTIL_HASH_MURMUR_H_
#define UTIL_HASH_MURMUR_H_

#include <cstddef>
#include <cstdint>

#include "util/hash/uint128_pair.h"

// MurmurHash64A of data with seed.
uint64_t Murmur64(const char* data, size_t length, uint64_t seed);

// Murmur64 of input given in pieces whose total length is known up front.
//
// Example:
//   Murmur64Stream stream;
//   stream.Init(seed, 10);
//   stream.Update(data, 3);
//   stream.Update(data + 3, 7);
//   uint64_t h = stream.Finish();  // == Murmur64(data, 10, seed)
class Murmur64Stream {
 public:
  // Starts (or restarts) a stream of total_length bytes.
  void Init(uint64_t seed, uint64_t total_length);
  void Update(const char* data, size_t length);
  // The hash; equals Murmur64 when the Update lengths add up to total_length.
  uint64_t Finish() const;

 private:
  uint64_t h_ = 0;
  uint64_t pending_ = 0;       // pending bytes, little-endian, zero above them
  int32_t pending_count_ = 0;  // 0 to 7
};

// The low half is Murmur64 with seed.high; seed.low starts a second
// accumulator that gives the high half.
Uint128Pair Murmur128(const char* data, size_t length, Uint128Pair seed);

// t + ((~t) >> 47) with t = u * 0xc6a4a7935bd1e995 + v * 0x0228876a7198b743.
uint64_t MixTwo64(uint64_t u, uint64_t v);

#endif  // UTIL_HASH_MURMUR_H_
