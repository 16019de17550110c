#include "util/hash/string_hash.h"

#include <farmhash.h>

#include <random>
#include <string>

#include "gtest/gtest.h"

// Variants the packaged library exports but does not declare.
namespace farmhashna {
uint64_t Hash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
}  // namespace farmhashna
namespace farmhashmk {
uint32_t Hash32(const char* s, size_t len);
uint32_t Hash32WithSeed(const char* s, size_t len, uint32_t seed);
}  // namespace farmhashmk

namespace {

constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

// The packaged library is built without NDEBUG, so its dispatching entry
// points scramble each result word x into ~bswap(x * c), with c the FarmHash
// constant c1 for 32-bit words and k1 for 64-bit ones, and fold the two halves
// of a 128-bit result together. Undoing that lets them serve as an
// independent reference.
template <typename Word>
Word Inverse(Word odd) {
  Word inverse = odd;  // Newton's iteration doubles the correct low bits each round
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

uint32_t Unscramble(uint32_t scrambled) {
  return __builtin_bswap32(~scrambled) * Inverse<uint32_t>(0xcc9e2d51);
}

uint64_t Unscramble(uint64_t scrambled) {
  return __builtin_bswap64(~scrambled) * Inverse<uint64_t>(0xb492b66fbe98f273ULL);
}

Uint128Pair Unscramble(util::uint128_t scrambled) {
  // Scrambled as y = s(low) + s(high), then (y, (s(high) + y) * k1).
  const uint64_t y = util::Uint128Low64(scrambled);
  const uint64_t scrambled_high =
      util::Uint128High64(scrambled) * Inverse<uint64_t>(0xb492b66fbe98f273ULL) - y;
  return Uint128Pair{Unscramble(y - scrambled_high), Unscramble(scrambled_high)};
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(StringHashTest, EmptyStringValues) {
  EXPECT_EQ(HashString64("", 0), 0x9ae16a3b2f904014ULL);
  EXPECT_EQ(HashString32("", 0), 0xdc56d121u);
}

// Every length up to 2048 crosses each branch boundary of every hash
// (4/5, 12/13, 16/17, 24/25, 32/33, 64/65, 96/97, 127/128, 256/257).
TEST(StringHashTest, EqualsThePublishedVariantsWithTheirAdjustments) {
  std::mt19937_64 rng(18);
  const std::string bytes = RandomBytes(rng, 2048);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const char* s = bytes.data();
    const uint64_t seed0 = rng();
    const uint64_t seed1 = rng();
    const uint32_t seed32 = static_cast<uint32_t>(rng());

    // The packaged library is built for baseline x86-64, where its Hash64
    // and Hash32WithSeed dispatch to the xo and mk variants.
    EXPECT_EQ(HashString64(s, n), Unscramble(util::Hash64(s, n)) ^ 0x5b);
    if (n <= 32 || (n > 96 && n <= 256)) {
      // Here the xo variant hands over to the na variant, the library's fingerprint.
      EXPECT_EQ(HashString64(s, n), util::Fingerprint64(s, n) ^ 0x5b);
    }
    EXPECT_EQ(HashString64WithSeed(s, n, seed1), farmhashna::Hash64WithSeed(s, n, seed1 + 91));
    EXPECT_EQ(HashString64WithSeed(s, n, seed1), HashString64WithSeeds(s, n, k2, seed1));
    EXPECT_EQ(HashString64WithSeeds(s, n, seed0, seed1),
              farmhashna::Hash64WithSeeds(s, n, seed0, seed1 + 91));

    EXPECT_EQ(HashString128WithSeed(s, n, Uint128Pair{seed0, seed1}),
              Unscramble(util::Hash128WithSeed(s, n, util::Uint128(seed0, seed1))));
    EXPECT_EQ(HashString128(s, n), HashString128WithSeed(s, n, Uint128Pair{555, 6}));

    EXPECT_EQ(HashString32(s, n), farmhashmk::Hash32(s, n) ^ 0x5b);
    EXPECT_EQ(HashString32WithSeed(s, n, seed32), farmhashmk::Hash32WithSeed(s, n, seed32 - 91));
    EXPECT_EQ(HashString32WithSeed(s, n, seed32),
              Unscramble(util::Hash32WithSeed(s, n, seed32 - 91)));
  }
}

TEST(StringHashTest, SmallThirtyTwoBitSeedsWrap) {
  const std::string s = "wrap around";
  EXPECT_EQ(HashString32WithSeed(s.data(), s.size(), 0),
            farmhashmk::Hash32WithSeed(s.data(), s.size(), 0xffffffa5));
  EXPECT_EQ(HashString32WithSeed(s.data(), s.size(), 90),
            farmhashmk::Hash32WithSeed(s.data(), s.size(), 0xffffffff));
}

TEST(StringHashTest, SixtyFourBitSeedsWrap) {
  const std::string s = "wrap around";
  EXPECT_EQ(HashString64WithSeed(s.data(), s.size(), ~uint64_t{0} - 90),
            farmhashna::Hash64WithSeed(s.data(), s.size(), 0));
}

}  // namespace
