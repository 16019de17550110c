/*
 * Checks the counters against hand-computed sums and a simple reference count, and the logarithms
 * against a table plus values at the 64-bit and 128-bit edges. Lengths are chosen to exercise both
 * the 8-byte loop and the single-byte tail.
 */
#include "base/bits.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Reference result that never groups bytes into words, so it shares no arithmetic with the code
// under test.
int32_t ByteByByteCount(const std::vector<uint8_t>& bytes) {
  int32_t count = 0;
  for (uint8_t b : bytes) count += __builtin_popcount(b);
  return count;
}

TEST(BitCountTest, CountsGroupedAndTailBytes) {
  const uint8_t bytes[] = {0xFF, 0x00, 0x01, 0x80, 0x0F, 0xF0, 0xAA, 0x55, 0xFF};
  // The first eight bytes hold 8+0+1+1+4+4+4+4 = 26 bits. The ninth goes through the tail loop and
  // adds 8.
  EXPECT_EQ(BitCount(bytes, 8), 26);
  EXPECT_EQ(BitCount(bytes, 9), 34);
  EXPECT_EQ(BitCount(bytes, 0), 0);
  EXPECT_EQ(BitCount(bytes, -3), 0);

  std::vector<uint8_t> many;
  for (int i = 0; i < 301; ++i) many.push_back(static_cast<uint8_t>(i * 37 + 11));
  // Length 7 uses only the tail, 8 and 16 only whole words, and 300 uses 37 words and 4 tail
  // bytes.
  for (int32_t length : {1, 7, 8, 15, 16, 17, 300, 301}) {
    std::vector<uint8_t> prefix(many.begin(), many.begin() + length);
    EXPECT_EQ(BitCount(many.data(), length), ByteByByteCount(prefix)) << length;
  }
}

TEST(BitDifferenceTest, CountsDifferingBits) {
  // Nineteen bytes make two words and a tail of three.
  std::vector<uint8_t> a(19), b(19);
  std::vector<uint8_t> diff(19);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i * 29);
    b[i] = static_cast<uint8_t>(i * 71 + 3);
    diff[i] = a[i] ^ b[i];
  }
  EXPECT_EQ(BitDifference(a.data(), b.data(), 19), ByteByByteCount(diff));
  EXPECT_EQ(BitDifference(a.data(), a.data(), 19), 0);
  EXPECT_EQ(BitDifference(a.data(), b.data(), 0), 0);
}

TEST(BitDifferenceTest, CappedStopsSoonAfterTheCap) {
  const uint8_t a[] = {0x07, 0xFF, 0xFF, 0x00};
  const uint8_t b[] = {0x00, 0x00, 0x00, 0x00};
  // The bytes differ in 3, 8, 8 and 0 bits. Cap 0 stops after the first byte, cap 100 reaches the
  // full 19, and cap 5 stops at 3+8 = 11.
  EXPECT_EQ(CappedBitDifference(a, b, 4, 0), 3);
  EXPECT_EQ(CappedBitDifference(a, b, 4, 100), 19);
  EXPECT_EQ(CappedBitDifference(a, b, 4, 5), 11);
  EXPECT_EQ(CappedBitDifference(a, b, 4, -1), 0);
  EXPECT_EQ(CappedBitDifference(a, b, 0, 5), 0);
}

TEST(Log2Test, FloorsAndCeilings) {
  struct Case {
    uint64_t n;
    int floor;
    int ceil;
  };
  // The values all fit in 32 bits, so one table serves every width; 0xFFFFFFFF has ceiling 32 even
  // in the 32-bit version.
  const Case cases[] = {{0, -1, -1}, {1, 0, 0}, {2, 1, 1}, {3, 1, 2}, {4, 2, 2},
                        {5, 2, 3},   {0xFFFFFFFFu, 31, 32}, {0x80000000u, 31, 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(FloorLog2(static_cast<uint32_t>(c.n)), c.floor) << c.n;
    EXPECT_EQ(CeilLog2(static_cast<uint32_t>(c.n)), c.ceil) << c.n;
    EXPECT_EQ(FloorLog2Of64(c.n), c.floor) << c.n;
    EXPECT_EQ(CeilLog2Of64(c.n), c.ceil) << c.n;
    EXPECT_EQ(CeilLog2Of128(c.n, 0), c.ceil) << c.n;
  }
  EXPECT_EQ(FloorLog2Of64(~uint64_t{0}), 63);
  EXPECT_EQ(CeilLog2Of64(~uint64_t{0}), 64);
  EXPECT_EQ(CeilLog2Of64(uint64_t{1} << 63), 63);
  // Here the high half decides: 2^64 is exact at 64, and one more bit in the low half raises the
  // ceiling to 65.
  EXPECT_EQ(CeilLog2Of128(0, 1), 64);
  EXPECT_EQ(CeilLog2Of128(1, 1), 65);
  EXPECT_EQ(CeilLog2Of128(0, uint64_t{1} << 63), 127);
  EXPECT_EQ(CeilLog2Of128(~uint64_t{0}, 0), 64);
}

}  // namespace
