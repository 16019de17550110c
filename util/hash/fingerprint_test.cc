/*
 * Pins the fingerprint and Murmur functions to fixed values and checks that the piecewise forms
 * agree with the one-shot ones. The golden table catches a change that would alter both sides of
 * such a comparison alike. The split tests then compare streams and fragmented cords with the
 * one-shot result for the same bytes. Random bytes and piece sizes come from generators with fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "util/hash/fingerprint.h"

#include <random>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gtest/gtest.h"
#include "util/hash/murmur.h"

namespace {

std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  // The bytes run 3, 10, 17 and so on, and wrap at 256: i = 37 gives 262, stored as 6. Changing
  // this formula would invalidate the golden values.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

struct GoldenFingerprint {
  size_t length;
  uint64_t fingerprint;
  uint64_t murmur;        // Murmur64 with seed 42
  Uint128Pair murmur128;  // Murmur128 with seed (7, 42)
};

// Lengths on both sides of each path: 8/9 (the last word joins in), 32/33,
// 64/65, and 128/129 (one and two 64-byte chunks).
TEST(FingerprintTest, KeepsItsValues) {
  // In each row murmur equals the low half of murmur128, because both are seeded with 42.
  const GoldenFingerprint kGolden[] = {
      {0, 0x176e3bc8de21ae68ULL, 0x97037e2d10717c74ULL, {0x97037e2d10717c74ULL, 0x422581dfb9cecfd0ULL}},
      {1, 0x748fcc9997fe1231ULL, 0xaf6618cd70b6d1b6ULL, {0xaf6618cd70b6d1b6ULL, 0x3d888dc9e119abd4ULL}},
      {8, 0xd920aa9df2be6b2aULL, 0x5390b6f5609b0efeULL, {0x5390b6f5609b0efeULL, 0xa545247b5f2bfedbULL}},
      {9, 0x7ed66100e9fd626eULL, 0xdac0e4494e45ba0aULL, {0xdac0e4494e45ba0aULL, 0xeef9171e451503d9ULL}},
      {32, 0xa565b66fccf5d8e7ULL, 0x29710956a2002ccfULL, {0x29710956a2002ccfULL, 0xd6f4b90ea64e6cf8ULL}},
      {33, 0x24538bae92d7a161ULL, 0xbcd956ab7df96b36ULL, {0xbcd956ab7df96b36ULL, 0x46d5646083478adbULL}},
      {64, 0x174f979c70462b85ULL, 0x1ce23bbe7cab71c1ULL, {0x1ce23bbe7cab71c1ULL, 0x35e64150dc9232d7ULL}},
      {65, 0x75246d40d6e38f73ULL, 0x5ef309b8a5dfede7ULL, {0x5ef309b8a5dfede7ULL, 0x1ff45d927a0be9b3ULL}},
      {128, 0x6857f62c5646bf2aULL, 0x829c74d31a19059dULL, {0x829c74d31a19059dULL, 0x0a4ecbe20f19d1f0ULL}},
      {129, 0x93571780a6ff4ef8ULL, 0x6da19cc5ad28e17dULL, {0x6da19cc5ad28e17dULL, 0xf8d3948d7293313fULL}},
      {200, 0xeef3afbff23c8fa4ULL, 0x51ad4b06c20806cbULL, {0x51ad4b06c20806cbULL, 0x10074f15a95129b3ULL}},
  };
  for (const GoldenFingerprint& golden : kGolden) {
    // Puts the length into failure messages, which the expectations below do not print themselves.
    SCOPED_TRACE(golden.length);
    const std::string s = PatternBytes(golden.length);
    EXPECT_EQ(StringFingerprint64(s.data(), s.size()), golden.fingerprint);
    EXPECT_EQ(Murmur64(s.data(), s.size(), 42), golden.murmur);
    EXPECT_EQ(Murmur128(s.data(), s.size(), Uint128Pair{7, 42}), golden.murmur128);
  }
}

// Length 0 and seed 0 give a starting state of 0, which the final shifts and multiplication leave
// at 0.
TEST(MurmurTest, EmptyInputWithSeedZeroIsZero) { EXPECT_EQ(Murmur64("", 0, 0), 0u); }

TEST(MurmurTest, Murmur128LowHalfIsMurmur64WithTheHighSeed) {
  // 77 bytes make nine whole words and a 5-byte tail, so both absorbing steps take part.
  const std::string s = PatternBytes(77);
  EXPECT_EQ(Murmur128(s.data(), s.size(), Uint128Pair{123, 456}).low,
            Murmur64(s.data(), s.size(), 456));
}

TEST(MurmurTest, MixTwo64) {
  // The arguments differ, so exchanging the two multipliers would change t.
  const uint64_t t = 3 * 0xc6a4a7935bd1e995ULL + 5 * 0x0228876a7198b743ULL;
  EXPECT_EQ(MixTwo64(3, 5), t + ((~t) >> 47));
}

TEST(MurmurTest, StreamOverEverySplitEqualsTheOneShotHash) {
  std::mt19937_64 rng(126);
  for (size_t n : {0, 3, 7, 8, 10, 17, 31}) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    // i and j cut the input into three updates, some of them empty, as when i = j. With n = 17, i
    // = 3 and j = 10, the second update completes a word with 5 bytes and leaves 2 pending, and
    // the third completes another with 6 and leaves 1.
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        Murmur64Stream stream;
        stream.Init(99, n);
        stream.Update(s.data(), i);
        stream.Update(s.data() + i, j - i);
        stream.Update(s.data() + j, n - j);
        ASSERT_EQ(stream.Finish(), Murmur64(s.data(), n, 99)) << n << " " << i << " " << j;
      }
    }
  }
}

TEST(MurmurTest, StreamCanBeReused) {
  const std::string s = PatternBytes(10);
  Murmur64Stream stream;
  stream.Init(1, 3);
  // These 3 bytes are still pending when Init runs again; if it kept them, they would be mixed
  // into the next stream's first word.
  stream.Update("abc", 3);
  stream.Init(7, 10);
  stream.Update(s.data(), 3);
  stream.Update(s.data() + 3, 7);
  EXPECT_EQ(stream.Finish(), Murmur64(s.data(), 10, 7));
}

TEST(CordFingerprintTest, EqualsTheStringFingerprintHoweverSplit) {
  std::mt19937_64 rng(1261);
  for (size_t n : {0, 5, 64, 65, 100, 128, 129, 300, 1000}) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    const uint64_t expected = StringFingerprint64(s.data(), s.size());
    EXPECT_EQ(CordFingerprint64(absl::Cord(s)), expected) << n;
    // Random piece sizes, so that chunks straddle pieces in many ways.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> pieces;
      for (size_t at = 0; at < n;) {
        // Pieces are 1 to 90 bytes long, so some are shorter than a chunk and others can hold a
        // whole one. The minimum of 1 keeps the loop advancing.
        const size_t take = std::min<size_t>(n - at, 1 + rng() % 90);
        pieces.push_back(s.substr(at, take));
        at += take;
      }
      ASSERT_EQ(CordFingerprint64(absl::MakeFragmentedCord(pieces)), expected) << n;
    }
  }
  // The only chunk takes 1, 50 and 13 bytes from the three pieces, so its buffer is topped up
  // twice. The first word is split as well, into 1 and 7 bytes.
  const std::string hundred = PatternBytes(100);
  EXPECT_EQ(CordFingerprint64(absl::MakeFragmentedCord(std::vector<std::string>{
                hundred.substr(0, 1), hundred.substr(1, 50), hundred.substr(51)})),
            StringFingerprint64(hundred.data(), hundred.size()));
}

}  // namespace
