/*
 * Tests ByteEncoder on borrowed and owned memory, with ByteDecoder reading one buffer back. The
 * tests pin down the byte order, the exact sizes Grow picks, and what length, avail and base
 * report after truncation and moves. The death tests cover the two preconditions enforced by fatal
 * checks: borrowed memory must not grow, and truncation must not lengthen.
 */
#include "util/coding/coder.h"

#include <cstring>
#include <utility>

#include "gtest/gtest.h"

namespace {

TEST(ByteEncoderTest, WritesLittleEndianIntoBorrowedMemory) {
  unsigned char buf[13] = {};
  ByteEncoder e(buf, sizeof(buf));
  e.put8(0xab);
  e.put32(0x01020304);
  e.put64(0x1112131415161718ULL);
  EXPECT_EQ(e.length(), 13u);
  EXPECT_EQ(e.avail(), 0u);
  EXPECT_EQ(e.base(), reinterpret_cast<char*>(buf));  // never reallocated
  const unsigned char expected[13] = {0xab, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                                      0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof(buf)), 0);

  ByteDecoder d(buf, sizeof(buf));
  EXPECT_EQ(d.avail(), 13u);
  EXPECT_EQ(d.get8(), 0xab);
  EXPECT_EQ(d.get32(), 0x01020304u);
  EXPECT_EQ(d.avail(), 8u);
  // The value written by put64 reads back as two halves, the low one first.
  EXPECT_EQ(d.get32(), 0x15161718u);
  EXPECT_EQ(d.get32(), 0x11121314u);
  EXPECT_EQ(d.avail(), 0u);
}

TEST(ByteEncoderTest, GrowsToTwiceItsLengthOrTheRequest) {
  ByteEncoder e;
  EXPECT_EQ(e.length(), 0u);
  EXPECT_EQ(e.avail(), 0u);
  e.Grow(10);
  EXPECT_EQ(e.avail(), 10u);  // exactly the request
  for (int i = 0; i < 10; ++i) e.put8(static_cast<uint8_t>(i));
  e.Grow(1);
  EXPECT_EQ(e.length(), 10u);
  EXPECT_EQ(e.avail(), 10u);  // 20 bytes in all
  e.Grow(25);
  EXPECT_EQ(e.avail(), 25u);  // 10 + 25 beats 2 * 10
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e.base()[i], i);
}

TEST(ByteEncoderTest, TruncateToKeepsTheMemory) {
  ByteEncoder e;
  e.Grow(8);
  e.put32(1);
  e.put32(2);
  // Truncating to the current length is allowed and changes nothing.
  e.TruncateTo(8);
  EXPECT_EQ(e.length(), 8u);
  e.TruncateTo(4);
  EXPECT_EQ(e.length(), 4u);
  EXPECT_EQ(e.avail(), 4u);
  e.TruncateTo(0);
  EXPECT_EQ(e.length(), 0u);
  EXPECT_EQ(e.avail(), 8u);
}

TEST(ByteEncoderTest, MovesLeaveAnEmptyReusableEncoder) {
  ByteEncoder a;
  a.Grow(4);
  // Stored low byte first, this is the text "dcba", which the comparison after both moves relies
  // on.
  a.put32(0x61626364);
  ByteEncoder b(std::move(a));
  EXPECT_EQ(b.length(), 4u);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(a.base(), nullptr);
  a.Grow(1);  // an empty encoder owns its (absent) memory and may grow
  a.put8(1);

  char borrowed[4];
  ByteEncoder c(borrowed, sizeof(borrowed));
  // The borrowed array is only let go, not freed, because owned_buffer_ was null.
  c = std::move(b);  // c now owns b's storage
  EXPECT_EQ(std::memcmp(c.base(), "dcba", 4), 0);
  EXPECT_EQ(b.base(), nullptr);
  ByteEncoder& same = c;
  c = std::move(same);  // self-assignment keeps everything
  EXPECT_EQ(c.length(), 4u);
}

TEST(ByteEncoderDeathTest, BorrowedMemoryNeverGrows) {
  char buf[4];
  ByteEncoder e(buf, sizeof(buf));
  EXPECT_DEATH(e.Grow(1), "coder.cc:.*Check failed: ensure_allowed\\(\\)");
}

TEST(ByteEncoderDeathTest, TruncateBeyondTheLengthIsFatal) {
  ByteEncoder e;
  e.Grow(4);
  e.put8(1);
  // Two bytes would fit in the four allocated, but the limit is the one byte written.
  EXPECT_DEATH(e.TruncateTo(2), "coder.cc:[0-9]+\\] Check failed: length\\(\\) >= N \n");
}

}  // namespace
