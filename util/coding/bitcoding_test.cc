/*
 * Checks the bit stream from both ends: exact bytes and table entries for the encoder, and round
 * trips, overlong codes and cut-off input for the decoder. Most encoding tests write through a
 * BitEncoder into a ByteEncoder and call Flush before they look at the bytes. The death tests
 * expect a fatal check when the gamma table is damaged or a borrowed buffer is too small. The
 * small helpers for reversing, printing and counting bits are tested on their edge widths.
 */
#include "util/coding/bitcoding.h"

#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The bytes written so far.
std::vector<uint8_t> Bytes(const ByteEncoder& bytes) {
  return std::vector<uint8_t>(bytes.base(), bytes.base() + bytes.length());
}

TEST(BitCodingTest, GammaTableIsReadyAtLoad) {
  EXPECT_EQ(GammaTableEntry(1), 0x01000000u);
  EXPECT_EQ(GammaTableEntry(2), 0x03000001u);
  EXPECT_EQ(GammaTableEntry(3), 0x03000005u);
  EXPECT_EQ(GammaTableEntry(4), 0x05000003u);
  // k is 7: seven ones fill bits 0 to 6, bit 7 is the zero, and the seven low bits of 255 fill
  // bits 8 to 14, 15 bits in all.
  EXPECT_EQ(GammaTableEntry(255), 0x0f007f7fu);
}

TEST(BitCodingTest, PacksFieldsLeastSignificantBitFirst) {
  ByteEncoder bytes;
  BitEncoder bits(&bytes);
  bits.PutBits(0b101, 3);
  bits.PutBits(0xff, 4);     // only the low four bits count
  bits.PutBits(0x3ff, 10);
  bits.PutBits(0, 0);
  bits.Flush();
  // 101, 1111, 1111111111, then zero padding: 0xfd, 0xff, 0x01.
  EXPECT_EQ(Bytes(bytes), (std::vector<uint8_t>{0xfd, 0xff, 0x01}));
}

TEST(BitCodingTest, FullWordWithPendingBitsKeepsTheRest) {
  ByteEncoder bytes;
  BitEncoder bits(&bytes);
  bits.PutBits(0, 63);
  // With 63 bits pending, only one bit of this value fits. The rest is value >> 1, which Flush
  // must still write as a full word.
  bits.PutBits(0x8000000000000001ULL, 64);  // bit 0 completes the word
  EXPECT_EQ(bytes.length(), 8u);
  EXPECT_EQ(Bytes(bytes), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80}));
  bits.Flush();  // the other 63 bits: 0x4000000000000000 in eight bytes
  EXPECT_EQ(Bytes(bytes), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80,  //
                                                0, 0, 0, 0, 0, 0, 0, 0x40}));
}

TEST(BitCodingTest, GammaCodesRoundTrip) {
  std::mt19937_64 rng(124);
  std::vector<uint32_t> values = {1, 2, 3, 255, 256, 0x7fffffff, 0x80000000u, 0xffffffffu};
  for (int i = 0; i < 20000; ++i) {
    // The shift of 33 to 63 leaves 0 to 31 random bits, so codes of many lengths occur and land at
    // varied offsets in the words. Adding 1 keeps out 0, which has no gamma code, and cannot wrap.
    values.push_back(1 + static_cast<uint32_t>(rng() >> (33 + rng() % 31)));
  }
  ByteEncoder bytes;
  BitEncoder bits(&bytes);
  for (uint32_t v : values) bits.PutGamma(v);
  bits.Flush();

  BitDecoder decoder(bytes.base(), bytes.length());
  for (uint32_t expected : values) {
    uint32_t v = 0;
    ASSERT_TRUE(decoder.GetGamma(&v));
    ASSERT_EQ(v, expected);
  }
  // What follows is zero padding (each zero bit reads as 1), then the end.
  uint32_t v = 0;
  int padding = 0;
  while (decoder.GetGamma(&v)) {
    EXPECT_EQ(v, 1u);
    ++padding;
  }
  // Flush pads only to the next whole byte, so at most seven zero bits can follow the last code.
  EXPECT_LT(padding, 8);
}

TEST(BitCodingTest, GammaSmallValuesMatchTheTable) {
  for (int v = 1; v <= 255; ++v) {
    // Zeroed because Flush writes at most two bytes here, while all eight are compared.
    char buf[8] = {};
    ByteEncoder bytes(buf, sizeof(buf));
    BitEncoder bits(&bytes);
    bits.PutGamma(v);
    bits.Flush();
    uint64_t word = 0;
    std::memcpy(&word, buf, sizeof(word));
    const uint32_t entry = GammaTableEntry(v);
    EXPECT_EQ(word, entry & 0xffffff) << v;
  }
}

TEST(BitCodingTest, GetGammaRefusesMoreThan31Ones) {
  // The five zero bytes would be enough for the end of the run and 32 low bits, so the refusal
  // comes from the count of ones and not from the end of the input.
  const uint8_t thirty_two_ones[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00};
  // A marker value: it must survive a failed read.
  uint32_t v = 42;
  BitDecoder too_long(thirty_two_ones, sizeof(thirty_two_ones));
  EXPECT_FALSE(too_long.GetGamma(&v));
  EXPECT_EQ(v, 42u);

  // 31 ones, a zero, then 31 one-bits: the largest readable value.
  ByteEncoder bytes;
  BitEncoder bits(&bytes);
  bits.PutBits(0x7fffffff, 31);
  bits.PutBits(0, 1);
  bits.PutBits(0x7fffffff, 31);
  bits.Flush();
  BitDecoder largest(bytes.base(), bytes.length());
  EXPECT_TRUE(largest.GetGamma(&v));
  // k = 31 gives 1 << 31, and the 31 low one-bits fill in the rest.
  EXPECT_EQ(v, 0xffffffffu);
}

TEST(BitCodingTest, GetGammaFailsWhenTheInputEnds) {
  uint32_t v = 42;
  // Equal start and limit make Refill return false before it reads through the pointer.
  BitDecoder empty(nullptr, 0);
  EXPECT_FALSE(empty.GetGamma(&v));
  const uint8_t ones[] = {0xff};  // eight ones and no end
  BitDecoder unterminated(ones, sizeof(ones));
  EXPECT_FALSE(unterminated.GetGamma(&v));
  const uint8_t short_tail[] = {0x7f};  // seven ones, a zero, and seven missing bits
  BitDecoder truncated(short_tail, sizeof(short_tail));
  EXPECT_FALSE(truncated.GetGamma(&v));
  EXPECT_EQ(v, 42u);
}

TEST(BitCodingTest, ReverseBits) {
  EXPECT_EQ(ReverseBits(3, 0b110), 0b011u);
  EXPECT_EQ(ReverseBits(1, 1), 1u);
  EXPECT_EQ(ReverseBits(0, 0xffffffff), 0u);
  EXPECT_EQ(ReverseBits(32, 0x00000001), 0x80000000u);
  // Whole-word reversal also reverses the byte order: the last byte, 0x78, comes out first as
  // 0x1e.
  EXPECT_EQ(ReverseBits(32, 0x12345678), 0x1e6a2c48u);
}

TEST(BitCodingTest, BitsToText) {
  // Room for 32 digits and the NUL.
  char text[33];
  EXPECT_EQ(BitsToText(text, 6, 4), text);
  EXPECT_STREQ(text, "0110");
  EXPECT_STREQ(BitsToText(text, 0xffffffff, 0), "");
  EXPECT_STREQ(BitsToText(text, 0x80000001, 32), "10000000000000000000000000000001");
}

TEST(BitCodingTest, CountLeadingZeros64) {
  EXPECT_EQ(CountLeadingZeros64(0), 64);
  EXPECT_EQ(CountLeadingZeros64(1), 63);
  EXPECT_EQ(CountLeadingZeros64(~0ULL), 0);
  EXPECT_EQ(CountLeadingZeros64(1ULL << 40), 23);
}

TEST(BitCodingDeathTest, DamagedGammaTableStopsTheLoad) {
  uint32_t table[256];
  bitcoding_internal::BuildGammaTable(table);
  bitcoding_internal::CheckGammaTableDecodes(table);  // the real table passes
  // The codes of 2 and 3 are both three bits long, so the stream stays aligned and the check fails
  // exactly at i = 3, having read 2.
  table[3] = GammaTableEntry(2);
  EXPECT_DEATH(bitcoding_internal::CheckGammaTableDecodes(table),
               "bitcoding.cc:.*Check failed: v == i \\(2 vs\\. 3\\)");
}

TEST(BitCodingDeathTest, BorrowedBufferWithoutRoomIsFatal) {
  char buf[4];
  ByteEncoder bytes(buf, sizeof(buf));
  BitEncoder bits(&bytes);
  bits.PutBits(0x1234, 16);
  EXPECT_DEATH(
      {
        bits.PutBits(0, 60);
        bits.Flush();
      },
      "Check failed: ensure_allowed\\(\\)");
}

}  // namespace
