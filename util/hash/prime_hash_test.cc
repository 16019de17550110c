/*
 * Pins the one-shot hashes with golden results, then holds the other forms to them: the
 * fingerprint to two seeded 32-bit hashes, the Cord overloads to the contiguous ones, and the
 * incremental hashers to the one-shot calls. A hasher takes its seed at construction and its input
 * through AddString; Result must come last, because a later AddString is fatal. Inputs come from a
 * byte pattern or from a generator with a fixed seed, so a failure repeats on the next run.
 */
#include "util/hash/prime_hash.h"

#include <random>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gtest/gtest.h"
#include "util/hash/hasher.h"

namespace {

// Bytes 3, 10, 17, ... so that every golden value below has a fixed input.
std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low 8 bits, so the pattern wraps: index 36 gives 255 and index 37 gives 262
  // - 256 = 6.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(PrimeHashTest, EmptyInputGivesTheSeed) {
  EXPECT_EQ(PrimeHash32("", 0, 77), 77u);
  EXPECT_EQ(PrimeHash64("", 0, 0x0123456789abcdefULL), 0x0123456789abcdefULL);
  EXPECT_EQ(HashTo32("", 0), 314159265u);
  // Each half is the seed of its own 32-bit hash, 0xabc = 2748 above and 0xdef = 3567 below.
  EXPECT_EQ(PrimeFingerprint64("", 0), 0x00000abc00000defULL);
}

// Stored Huffman tables carry HashTo32 checksums, so these values may never
// change. 12/13 and 24/25 bytes cross the block sizes of the two widths.
struct GoldenPrimeHash {
  size_t length;
  uint32_t hash_to_32;  // PrimeHash32 with seed 314159265
  uint64_t hash64;      // PrimeHash64 with seed 0x0123456789abcdef
};

TEST(PrimeHashTest, KeepsItsValues) {
  const GoldenPrimeHash kGolden[] = {
      {1, 0x8e2ad94e, 0x145362161b4cfbc8ULL},  {7, 0x12d597f6, 0x25f3430d8d627111ULL},
      {12, 0xb2f71ca3, 0x7f71aa3552419a2cULL}, {13, 0xc83c1422, 0x3898ec0aa0ba6ba4ULL},
      {24, 0xbaaf12f8, 0x127a6f40a0c01adfULL}, {25, 0xd4259df2, 0xcaf5eb0d88aeb8e6ULL},
      {64, 0xc84c444b, 0x574b8f04e6c2627eULL}, {200, 0x9f77cb1a, 0xb02fe9da3bc8c6c8ULL},
  };
  for (const GoldenPrimeHash& golden : kGolden) {
    SCOPED_TRACE(golden.length);
    const std::string s = PatternBytes(golden.length);
    EXPECT_EQ(HashTo32(s.data(), s.size()), golden.hash_to_32);
    EXPECT_EQ(PrimeHash64(s.data(), s.size(), 0x0123456789abcdefULL), golden.hash64);
  }
}

TEST(PrimeHashTest, FingerprintJoinsTwoSeededHashes) {
  const std::string s = PatternBytes(29);
  // The first hash is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(PrimeFingerprint64(s.data(), s.size()),
            uint64_t{PrimeHash32(s.data(), s.size(), 2748)} << 32 |
                PrimeHash32(s.data(), s.size(), 3567));
}

TEST(PrimeHashTest, LoneLastByteIsAPairWithZeroHighByte) {
  // So appending a zero byte to an odd-length input keeps its hash, while
  // appending any other byte changes it.
  std::string s = PatternBytes(13);
  const uint32_t odd = PrimeHash32(s.data(), 13, 1);
  EXPECT_EQ(PrimeHash32((s + '\0').data(), 14, 1), odd);
  EXPECT_NE(PrimeHash32((s + '\1').data(), 14, 1), odd);
}

TEST(PrimeHashTest, CordFormsEqualTheStringForms) {
  const std::string s = PatternBytes(100);
  // The chunks of 1, 50 and 49 bytes meet at offsets 1 and 51, both odd, so a byte pair straddles
  // each join.
  const absl::Cord fragmented = absl::MakeFragmentedCord(
      std::vector<std::string>{s.substr(0, 1), s.substr(1, 50), s.substr(51)});
  const absl::Cord flat(s);
  for (const absl::Cord* cord : {&fragmented, &flat}) {
    EXPECT_EQ(HashTo32(*cord), HashTo32(s.data(), s.size()));
    EXPECT_EQ(PrimeFingerprint64(*cord), PrimeFingerprint64(s.data(), s.size()));
  }
}

TEST(HasherTest, EverySplitGivesTheOneShotValue) {
  std::mt19937_64 rng(121);
  for (size_t n : {0, 1, 3, 11, 12, 13, 24, 25, 40, 53}) {
    const std::string s = RandomBytes(rng, n);
    const uint32_t seed32 = static_cast<uint32_t>(rng());
    const uint64_t seed64 = rng();
    // The cuts i <= j give three pieces, some of them empty when i = 0, i = j or j = n; 53 bytes
    // make 54 * 55 / 2 = 1485 splits.
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        // New hashers for each split, because Result closes a hasher to further input.
        Hasher32 h32(seed32);
        Hasher64 h64(seed64);
        for (auto [from, to] : {std::pair{size_t{0}, i}, {i, j}, {j, n}}) {
          h32.AddString(s.data() + from, static_cast<uint32_t>(to - from));
          h64.AddString(s.data() + from, static_cast<uint32_t>(to - from));
        }
        ASSERT_EQ(h32.Result(), PrimeHash32(s.data(), n, seed32)) << n << " " << i << " " << j;
        ASSERT_EQ(h64.Result(), PrimeHash64(s.data(), n, seed64)) << n << " " << i << " " << j;
      }
    }
  }
}

TEST(HasherTest, ResultIsRepeatableAndStartsAtTheSeed) {
  Hasher32 empty(99);
  EXPECT_EQ(empty.Result(), 99u);
  EXPECT_EQ(empty.Result(), 99u);

  Hasher64 h(5);
  h.AddString("abc", 3);
  const uint64_t first = h.Result();
  EXPECT_EQ(h.Result(), first);
  EXPECT_EQ(first, PrimeHash64("abc", 3, 5));
}

TEST(HasherTest, ResultTo32AvoidsAllOnes) {
  // With no input the hash is the seed, so this seed yields all ones directly, and ResultTo32 must
  // turn it into 0xfffffffe.
  Hasher32 all_ones(0xffffffff);
  EXPECT_EQ(all_ones.ResultTo32(), 0xfffffffeu);

  const std::string s = PatternBytes(30);
  Hasher32 checksum(314159265);
  checksum.AddString(s.data(), 30);
  EXPECT_EQ(checksum.ResultTo32(), HashTo32(s.data(), s.size()));
}

TEST(HasherDeathTest, AddStringAfterResultIsFatal) {
  EXPECT_DEATH(
      {
        Hasher32 h(1);
        h.Result();
        h.AddString("x", 1);
      },
      "hasher.cc.*Check !done_ failed: Can not call AddString after Result\\.");
  EXPECT_DEATH(
      {
        Hasher64 h(1);
        h.Result();
        h.AddString("x", 1);
      },
      "hasher.cc.*Check !done_ failed: Can not call AddString after Result\\.");
}

}  // namespace
