// The block step shared by the one-shot prime-table hashes and the
// incremental hashers: multiply little-endian words by a rotating table of
// primes, then stir with Jenkins' mixing steps. Not for use elsewhere.
#ifndef UTIL_HASH_PRIME_HASH_INTERNAL_H_
#define UTIL_HASH_PRIME_HASH_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace prime_hash_internal {

// Blocks are hashed as soon as they fill; a shorter last block is hashed at the end.
constexpr size_t kBlockSize32 = 12;
constexpr size_t kBlockSize64 = 24;

constexpr uint32_t kInitial32 = 0x12f905ff;
constexpr uint64_t kInitial64 = 0x2c2ca38cd0cc731bULL;

// The 16 smallest primes above 2^16 and above 2^32.
constexpr uint32_t kPrimes16[16] = {65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
                                    65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};
constexpr uint64_t kPrimes32[16] = {
    (1ULL << 32) + 15,  (1ULL << 32) + 61,  (1ULL << 32) + 75,  (1ULL << 32) + 81,
    (1ULL << 32) + 91,  (1ULL << 32) + 93,  (1ULL << 32) + 163, (1ULL << 32) + 181,
    (1ULL << 32) + 201, (1ULL << 32) + 217, (1ULL << 32) + 243, (1ULL << 32) + 247,
    (1ULL << 32) + 253, (1ULL << 32) + 265, (1ULL << 32) + 267, (1ULL << 32) + 273};

// Folds the 16-bit little-endian pairs of a block (a lone last byte has a zero
// high byte) into h.
inline uint32_t WordStep32(const unsigned char* bytes, size_t length, uint32_t h) {
  size_t i = 0;
  for (; 2 * i + 1 < length; ++i) {
    const uint32_t value = bytes[2 * i] | static_cast<uint32_t>(bytes[2 * i + 1]) << 8;
    h = h * kPrimes16[i % 16] ^ value * kPrimes16[(i + 8) % 16];
  }
  if (2 * i < length) h = h * kPrimes16[i % 16] ^ bytes[2 * i] * kPrimes16[(i + 8) % 16];
  return h;
}

// Folds the 32-bit little-endian groups of a block (missing bytes of a short
// last group are zero) into h.
inline uint64_t WordStep64(const unsigned char* bytes, size_t length, uint64_t h) {
  for (size_t i = 0; 4 * i < length; ++i) {
    uint64_t value = 0;
    for (size_t j = 0; j < 4 && 4 * i + j < length; ++j) {
      value |= static_cast<uint64_t>(bytes[4 * i + j]) << (8 * j);
    }
    h = h * kPrimes32[i % 16] ^ value * kPrimes32[(i + 8) % 16];
  }
  return h;
}

// Jenkins' lookup2 mix.
inline void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// Jenkins' lookup8 mix.
inline void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

// The block step: a is rebuilt from the block; only b and c carry from one
// block to the next.
inline void BlockStep(const unsigned char* block, size_t length, uint32_t& a, uint32_t& b,
                      uint32_t& c) {
  a = WordStep32(block, length, c);
  Mix32(a, b, c);
}

inline void BlockStep(const unsigned char* block, size_t length, uint64_t& a, uint64_t& b,
                      uint64_t& c) {
  a = WordStep64(block, length, c);
  Mix64(a, b, c);
}

// The one-shot hash: whole blocks while more than a block remains, then the
// rest (1 to kBlockSize bytes) as a final block. Empty input gives the seed.
template <typename Word, size_t kBlockSize>
Word HashBlocks(const char* data, size_t length, Word initial, Word seed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  Word a = initial;
  Word b = initial;
  Word c = seed;
  for (; length > kBlockSize; bytes += kBlockSize, length -= kBlockSize) {
    BlockStep(bytes, kBlockSize, a, b, c);
  }
  if (length > 0) BlockStep(bytes, length, a, b, c);
  return c;
}

}  // namespace prime_hash_internal

#endif  // UTIL_HASH_PRIME_HASH_INTERNAL_H_
