// A second string-hash family: small little-endian words multiplied by a
// rotating table of primes and stirred with Jenkins' mixing steps. HashTo32
// is the checksum of stored Huffman tables, so these values must never change.
#ifndef UTIL_HASH_PRIME_HASH_H_
#define UTIL_HASH_PRIME_HASH_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/cord.h"

// The hashes of data with a seed. An empty input hashes to the seed itself.
uint32_t PrimeHash32(const char* data, size_t length, uint32_t seed);
uint64_t PrimeHash64(const char* data, size_t length, uint64_t seed);

// PrimeHash32 with seed 314159265; never 0xffffffff (that value becomes
// 0xfffffffe).
uint32_t HashTo32(const char* data, size_t length);
uint32_t HashTo32(const absl::Cord& cord);

// PrimeHash32 with seed 2748 in the high half and with seed 3567 in the low
// half; never 0 or 1 (those are XORed with 0x130f9bef94a0a928).
uint64_t PrimeFingerprint64(const char* data, size_t length);
uint64_t PrimeFingerprint64(const absl::Cord& cord);

#endif  // UTIL_HASH_PRIME_HASH_H_
