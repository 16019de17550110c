/*
 * Pins the varint and nibble pair formats to exact bytes and checks that writers and readers
 * agree. A table of boundary values drives the byte comparison and then the forward, bounded and
 * backward readers, while separate tests feed them overlong and truncated input. Random streams
 * are read back in order and, for plain varints, from the end as well.
 */
#include "util/coding/varint.h"

#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace {

struct VarintCase {
  uint64_t value;
  std::string bytes;
};

// The values include both sides of length changes, such as 127 and 128, and 2^32 is the first to
// leave the 32-bit writer. 300 is 2 * 128 + 44, so its bytes are 44 | 0x80 = 0xac and 2. Zero
// needs the length argument, as a plain literal would end at its null byte.
const VarintCase kVarintCases[] = {
    {0, std::string("\x00", 1)},
    {127, "\x7f"},
    {128, "\x80\x01"},
    {300, "\xac\x02"},
    {(1u << 14) - 1, "\xff\x7f"},
    {1u << 14, "\x80\x80\x01"},
    {(1u << 28) - 1, "\xff\xff\xff\x7f"},
    {1u << 28, "\x80\x80\x80\x80\x01"},
    {0xffffffffu, "\xff\xff\xff\xff\x0f"},
    {1ULL << 32, "\x80\x80\x80\x80\x10"},
    {1ULL << 63, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"},
    {~0ULL, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
};

TEST(VarintTest, WritesShortestLittleEndianGroups) {
  for (const VarintCase& c : kVarintCases) {
    SCOPED_TRACE(c.value);
    std::string s64;
    AppendVarint64(&s64, c.value);
    EXPECT_EQ(s64, c.bytes);
    EXPECT_EQ(VarintLength64(c.value), static_cast<int>(c.bytes.size()));
    char buf[10];
    EXPECT_EQ(WriteVarint64(buf, c.value) - buf, static_cast<ptrdiff_t>(c.bytes.size()));
    if (c.value <= 0xffffffffu) {
      std::string s32 = "prefix";
      AppendVarint32(&s32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(s32, "prefix" + c.bytes);
      EXPECT_EQ(VarintLength32(static_cast<uint32_t>(c.value)), static_cast<int>(c.bytes.size()));
    }
  }
}

TEST(VarintTest, ReadsEveryCaseForwardBoundedAndBackward) {
  for (const VarintCase& c : kVarintCases) {
    SCOPED_TRACE(c.value);
    // Trailing bytes give the unbounded readers their guaranteed room.
    const std::string buf = c.bytes + std::string(10, '\x7f');
    const char* end = buf.data() + c.bytes.size();
    uint64_t v64 = 0;
    EXPECT_EQ(ReadVarint64WithLimit(buf.data(), end, &v64), end);
    EXPECT_EQ(v64, c.value);
    EXPECT_EQ(ReadVarint64Backward(end, buf.data(), &v64), buf.data());
    EXPECT_EQ(v64, c.value);
    // The multi-byte readers require bit 7 set in the first byte, so one-byte cases are left out.
    if (c.bytes.size() > 1) {
      EXPECT_EQ(ReadVarint64MultiByte(buf.data(), &v64), end);
      EXPECT_EQ(v64, c.value);
      const auto [p, value] = ReadVarint64MultiBytePair(buf.data(), static_cast<uint8_t>(buf[0]));
      EXPECT_EQ(p, end);
      EXPECT_EQ(value, c.value);
    }
    if (c.value <= 0xffffffffu) {
      uint32_t v32 = 0;
      EXPECT_EQ(ReadVarint32Backward(end, buf.data(), &v32), buf.data());
      EXPECT_EQ(v32, c.value);
      if (c.bytes.size() > 1) {
        EXPECT_EQ(ReadVarint32MultiByte(buf.data(), &v32), end);
        EXPECT_EQ(v32, c.value);
      }
    }
  }
}

TEST(VarintTest, RefusesOverlongLastBytes) {
  uint32_t v32 = 7;
  uint64_t v64 = 7;
  const std::string fifth_too_big = "\xff\xff\xff\xff\x10";
  EXPECT_EQ(ReadVarint32MultiByte(fifth_too_big.data(), &v32), nullptr);
  // The backward scan does find a start here, since the last byte has bit 7 clear; the refusal
  // comes from the forward read, where 0x10 in the fifth byte would be bit 32.
  EXPECT_EQ(ReadVarint32Backward(fifth_too_big.data() + 5, fifth_too_big.data(), &v32), nullptr);
  EXPECT_EQ(v32, 7u);  // untouched on failure

  const std::string tenth_too_big = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  EXPECT_EQ(ReadVarint64MultiByte(tenth_too_big.data(), &v64), nullptr);
  // The limit is exactly ten bytes away, so this takes the branch without per-byte limit tests.
  EXPECT_EQ(ReadVarint64WithLimit(tenth_too_big.data(), tenth_too_big.data() + 10, &v64), nullptr);
  EXPECT_EQ(ReadVarint64Backward(tenth_too_big.data() + 10, tenth_too_big.data(), &v64), nullptr);
  const auto pair = ReadVarint64MultiBytePair(tenth_too_big.data(), 0xff);
  EXPECT_EQ(pair.first, nullptr);
  EXPECT_EQ(pair.second, 0u);
  EXPECT_EQ(v64, 7u);
}

TEST(VarintTest, BoundedReadStopsAtTheLimit) {
  // The ranges below are shorter than ten bytes, so the reads take the path that tests the limit
  // before each byte.
  const std::string three = "\x80\x80\x01";
  uint64_t v = 0;
  EXPECT_EQ(ReadVarint64WithLimit(three.data(), three.data() + 2, &v), nullptr);
  EXPECT_EQ(ReadVarint64WithLimit(three.data(), three.data(), &v), nullptr);
  EXPECT_EQ(ReadVarint64WithLimit(three.data(), three.data() + 3, &v), three.data() + 3);
  EXPECT_EQ(v, 1u << 14);
}

TEST(VarintTest, FindsStartsBackward) {
  // The buffer holds 5 and then 2^14, so the offsets below fall before, between, inside and after
  // two varints.
  const std::string two_varints = "\x05\x80\x80\x01";
  const char* base = two_varints.data();
  EXPECT_EQ(FindVarint32Start(base, base), nullptr);          // nothing before base
  EXPECT_EQ(FindVarint32Start(base + 1, base), base);         // one byte at base
  EXPECT_EQ(FindVarint32Start(base + 4, base), base + 1);     // stops after a final byte
  EXPECT_EQ(FindVarint32Start(base + 3, base), nullptr);      // p - 1 is not a final byte
  EXPECT_EQ(FindVarint64Start(base + 4, base), base + 1);

  const std::string whole = "\x80\x80\x80\x80\x01";  // five bytes, all of the buffer
  // The scan has used its whole allowance of five bytes here, but start == base is tested before
  // the length, so it still succeeds.
  EXPECT_EQ(FindVarint32Start(whole.data() + 5, whole.data()), whole.data());

  const std::string six_continuations = "\x80\x80\x80\x80\x80\x80\x01";
  const char* end = six_continuations.data() + six_continuations.size();
  // The 32-bit scan gives up with a continuation byte still before its fifth, while seven bytes
  // are within the ten that the 64-bit scan allows.
  EXPECT_EQ(FindVarint32Start(end, six_continuations.data()), nullptr);
  EXPECT_EQ(FindVarint64Start(end, six_continuations.data()), six_continuations.data());

  const std::string eleven = std::string(10, '\x80') + "\x01";
  // Ten continuation bytes and a final one make eleven, one more than the scan allows.
  EXPECT_EQ(FindVarint64Start(eleven.data() + 11, eleven.data()), nullptr);
}

TEST(VarintTest, RandomValuesRoundTripInAStream) {
  std::mt19937_64 rng(122);
  std::vector<uint64_t> values;
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    // Shifting by 0 to 63 spreads the lengths; unshifted values would nearly all take nine or ten
    // bytes.
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    AppendVarint64(&stream, v);
    AppendVarint32(&stream, static_cast<uint32_t>(v));
  }
  const char* p = stream.data();
  const char* limit = p + stream.size();
  for (uint64_t expected : values) {
    uint64_t v = 0;
    p = ReadVarint64WithLimit(p, limit, &v);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v, expected);
    // The 64-bit reader takes the 32-bit varint too, as the byte form does not depend on the width
    // of the writer.
    p = ReadVarint64WithLimit(p, limit, &v);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v, static_cast<uint32_t>(expected));
  }
  EXPECT_EQ(p, limit);
  // And backward from the end.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    // The 64-bit varint was written first and the 32-bit one second, so reading backward meets the
    // 32-bit one first. p starts at the limit, where the forward loop left it.
    p = ReadVarint32Backward(p, stream.data(), &v32);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v32, static_cast<uint32_t>(*it));
    p = ReadVarint64Backward(p, stream.data(), &v64);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v64, *it);
  }
  EXPECT_EQ(p, stream.data());
}

struct NibbleCase {
  uint32_t x, y;
  std::string bytes;
};

// (15, 7) fills all seven bits of one byte, and (0, 8) sets bit 7 of V and so needs a second. For
// V = 0x3142 the low seven bits, 0x42, with the flag give 0xc2, and 0x3142 >> 7 is 0x62.
TEST(NibblePairTest, InterleavesNibbles) {
  const NibbleCase kCases[] = {
      {0, 0, std::string("\x00", 1)},
      {3, 5, "\x53"},
      {15, 7, "\x7f"},
      {0, 8, "\x80\x01"},
      {0x12, 0x34, "\xc2\x62"},  // V = 0x3142
  };
  for (const NibbleCase& c : kCases) {
    std::string s;
    AppendNibblePair32(&s, c.x, c.y);
    EXPECT_EQ(s, c.bytes) << c.x << " " << c.y;
    std::string signed_form;
    AppendNibblePair32(&signed_form, static_cast<int32_t>(c.x), static_cast<int32_t>(c.y));
    EXPECT_EQ(signed_form, c.bytes);
    // 99 is not among the expected values, so the reader must really write both outputs.
    uint32_t x = 99, y = 99;
    EXPECT_EQ(ReadNibblePair32WithLimit(s.data(), s.data() + s.size(), &x, &y), s.data() + s.size());
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(NibblePairTest, SignedArgumentsAreTheirBitPatterns) {
  std::string from_signed, from_unsigned;
  AppendNibblePair32(&from_signed, int32_t{-1}, int32_t{-2});
  AppendNibblePair32(&from_unsigned, 0xffffffffu, 0xfffffffeu);
  EXPECT_EQ(from_signed, from_unsigned);
  EXPECT_EQ(from_signed.size(), 10u);  // 64 significant bits
}

TEST(NibblePairTest, SixtyFourBitPairWithZeroHighHalvesIsTheThirtyTwoBitForm) {
  for (auto [x, y] : {std::pair{0u, 0u}, {3u, 5u}, {0xdeadbeefu, 0x12345678u}}) {
    std::string s32, s64;
    AppendNibblePair32(&s32, x, y);
    // The values are unsigned, so widening fills with zeros even for 0xdeadbeef, and both high
    // halves are zero.
    AppendNibblePair64(&s64, uint64_t{x}, uint64_t{y});
    EXPECT_EQ(s32, s64);
  }
}

TEST(NibblePairTest, WidePairsUseUpTo19Bytes) {
  std::string s;
  AppendNibblePair64(&s, ~0ULL, ~0ULL);
  EXPECT_EQ(s, std::string(18, '\xff') + "\x03");
  s.clear();
  AppendNibblePair64(&s, 1ULL << 32, 0);  // V = 2^64: bit 64 is the lowest bit of the high half
  // Nine bytes carry bits 0 to 62, so bit 64 is bit 1 of the tenth byte, 0x02.
  EXPECT_EQ(s, std::string(9, '\x80') + "\x02");

  uint64_t x = 0, y = 0;
  // Eighteen bytes carry 126 bits, so 4 in the last byte would be bit 128.
  const std::string too_big = std::string(18, '\xff') + "\x04";
  EXPECT_EQ(ReadNibblePair64(too_big.data(), &x, &y), nullptr);
  EXPECT_EQ(ReadNibblePair64WithLimit(too_big.data(), too_big.data() + 19, &x, &y), nullptr);
}

TEST(NibblePairTest, RandomPairsRoundTrip) {
  std::mt19937_64 rng(1222);
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t x = rng() >> (rng() % 64);
    const uint64_t y = rng() >> (rng() % 64);
    pairs.emplace_back(x, y);
    AppendNibblePair64(&stream, x, y);
    AppendNibblePair32(&stream, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  }
  stream.append(19, '\0');  // room for the unbounded readers at the end
  const char* p = stream.data();
  // The limit leaves out the 19 padding bytes, so the bounded readers must stop where the data
  // ends, and close to it they take the path with per-byte tests.
  const char* limit = p + stream.size() - 19;
  for (const auto& [ex, ey] : pairs) {
    uint64_t x64, y64;
    uint32_t x32, y32;
    const char* q = ReadNibblePair64(p, &x64, &y64);
    ASSERT_EQ(ReadNibblePair64WithLimit(p, limit, &x64, &y64), q);
    ASSERT_EQ(x64, ex);
    ASSERT_EQ(y64, ey);
    p = ReadNibblePair32(q, &x32, &y32);
    ASSERT_EQ(ReadNibblePair32WithLimit(q, limit, &x32, &y32), p);
    ASSERT_EQ(x32, static_cast<uint32_t>(ex));
    ASSERT_EQ(y32, static_cast<uint32_t>(ey));
  }
  EXPECT_EQ(p, limit);
}

TEST(NibblePairTest, BoundedReadsStopAtTheLimit) {
  std::string s;
  AppendNibblePair64(&s, ~0ULL, 1);
  uint64_t x, y;
  // The highest bit of V is 123, and 123 / 7 + 1 = 18 bytes; without the last one only
  // continuation bytes are left, so the read runs into the limit.
  EXPECT_EQ(ReadNibblePair64WithLimit(s.data(), s.data() + s.size() - 1, &x, &y), nullptr);
  uint32_t x32, y32;
  // An empty range is refused before a byte is read.
  EXPECT_EQ(ReadNibblePair32WithLimit(s.data(), s.data(), &x32, &y32), nullptr);
}

}  // namespace
