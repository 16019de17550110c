#include "util/hash/string_hash.h"

#include <utility>

#include <farmhash.h>

// The packaged library exports each variant under its own namespace but
// declares only its entry points, whose variant follows the CPU features the
// library was built for and whose results are scrambled in a build without
// NDEBUG (Debian's is one). Only the fingerprints are fixed; otherwise the
// variants are called by name.
namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo
namespace farmhashmk {
uint32_t Hash32WithSeed(const char* s, size_t len, uint32_t seed);
}  // namespace farmhashmk
namespace farmhashcc {
util::uint128_t CityHash128WithSeed(const char* s, size_t len, util::uint128_t seed);
}  // namespace farmhashcc

namespace {

constexpr uint64_t kSeedAdjustment = 91;
constexpr uint64_t kResultAdjustment = 0x5b;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

// FarmHash's 16-byte-to-8-byte combination.
uint64_t Combine16To8(uint64_t u, uint64_t v) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (u ^ v) * kMul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

}  // namespace

uint64_t HashString64(const char* data, size_t length) {
  return farmhashxo::Hash64(data, length) ^ kResultAdjustment;
}

uint64_t HashString64WithSeed(const char* data, size_t length, uint64_t seed) {
  return HashString64WithSeeds(data, length, k2, seed);
}

uint64_t HashString64WithSeeds(const char* data, size_t length, uint64_t seed0,
                               uint64_t seed1) {
  // The library's fingerprint is the na variant's Hash64 on every build.
  return Combine16To8(util::Fingerprint64(data, length) - seed0, seed1 + kSeedAdjustment);
}

Uint128Pair HashString128(const char* data, size_t length) {
  return HashString128WithSeed(data, length, Uint128Pair{555, 6});
}

Uint128Pair HashString128WithSeed(const char* data, size_t length, Uint128Pair seed) {
  const util::uint128_t h =
      farmhashcc::CityHash128WithSeed(data, length, util::Uint128(seed.low, seed.high));
  return Uint128Pair{util::Uint128Low64(h), util::Uint128High64(h)};
}

uint32_t HashString32(const char* data, size_t length) {
  // The library's 32-bit fingerprint is the mk variant's Hash32 on every build.
  return util::Fingerprint32(data, length) ^ static_cast<uint32_t>(kResultAdjustment);
}

uint32_t HashString32WithSeed(const char* data, size_t length, uint32_t seed) {
  return farmhashmk::Hash32WithSeed(data, length, seed - static_cast<uint32_t>(kSeedAdjustment));
}
