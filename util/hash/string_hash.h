// Fast, stateless, non-cryptographic hashes of byte strings for in-memory
// tables. Their values never leave the process: they only place keys in memory.
//
// Each is a portable FarmHash 1.1 variant with a small fixed adjustment of its
// seed or result, so that the values differ from the plain published ones.
#ifndef UTIL_HASH_STRING_HASH_H_
#define UTIL_HASH_STRING_HASH_H_

#include <cstddef>
#include <cstdint>

#include "util/hash/uint128_pair.h"

// The xo variant's Hash64, XOR 0x5b. Hash containers use it for long runs.
uint64_t HashString64(const char* data, size_t length);

// The na variant's Hash64WithSeed with seed + 91, and its Hash64WithSeeds
// with seed1 + 91 (additions wrap). HashString64WithSeed(s, n, x) equals
// HashString64WithSeeds(s, n, k2, x) with k2 = 0x9ae16a3b2f90404f.
uint64_t HashString64WithSeed(const char* data, size_t length, uint64_t seed);
uint64_t HashString64WithSeeds(const char* data, size_t length, uint64_t seed0,
                               uint64_t seed1);

// The cc variant's CityHash128WithSeed; HashString128 uses the seed
// (low 555, high 6).
Uint128Pair HashString128(const char* data, size_t length);
Uint128Pair HashString128WithSeed(const char* data, size_t length, Uint128Pair seed);

// The mk variant's Hash32, XOR 0x5b, and its Hash32WithSeed with seed - 91
// (wrapping: seed 0 is used as 0xffffffa5).
uint32_t HashString32(const char* data, size_t length);
uint32_t HashString32WithSeed(const char* data, size_t length, uint32_t seed);

#endif  // UTIL_HASH_STRING_HASH_H_
