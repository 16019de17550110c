/*
 * Encodes and decodes base-128 varints and the interleaved nibble pairs built on them. Appending
 * works out the length from the highest set bit, grows the string by exactly that much and writes
 * in place, so the length formulas and the writers must agree. Backward reading scans for the
 * start and then hands over to the forward reader. Nibble pairs are interleaved before the varint
 * writer and split again after the reader.
 */
#include "util/coding/varint.h"

#include "absl/numeric/bits.h"

namespace {

constexpr int kMaxVarint32Bytes = 5;
constexpr int kMaxVarint64Bytes = 10;
constexpr int kMaxVarint128Bytes = 19;

// The last byte of a maximal varint holds only the top bits of the value.
constexpr unsigned kMaxLastByte32 = 15;
// Nine bytes carry 63 bits, leaving 1 for the tenth; eighteen carry 126, leaving 2 for the
// nineteenth, hence the 3 below.
constexpr unsigned kMaxLastByte64 = 1;
constexpr unsigned kMaxLastByte128 = 3;

// Goes through unsigned char because char may be signed, and 0x80 would then be negative and its
// value useless in comparisons with 128.
unsigned Byte(const char* p) { return static_cast<unsigned char>(*p); }

// v must not be 0, which would give -1. The length functions set bit 0 first, and AppendVarint128
// is called only with a nonzero high half.
int Log2Floor64(uint64_t v) { return 63 - absl::countl_zero(v); }

// Reads a 64-bit varint that starts at p, checking the limit before each
// byte when bounded is set.
template <bool bounded>
const char* ReadVarint64Bytes(const char* p, const char* limit, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarint64Bytes; ++i) {
    if (bounded && p >= limit) return nullptr;
    const uint64_t b = Byte(p++);
    // Only bit 63 is left for the tenth byte, so anything above 1, a continuation bit included, is
    // refused.
    if (i == kMaxVarint64Bytes - 1 && b > kMaxLastByte64) return nullptr;
    result |= (b & 0x7f) << (7 * i);
    if (b < 128) {
      *value = result;
      return p;
    }
  }
  return nullptr;  // unreachable: the tenth byte is at most 1
}

// Reads a varint of up to 128 bits into its low and high halves.
template <bool bounded>
const char* ReadVarint128Bytes(const char* p, const char* limit, uint64_t* low, uint64_t* high) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  for (int i = 0; i < kMaxVarint128Bytes; ++i) {
    if (bounded && p >= limit) return nullptr;
    const uint64_t b = Byte(p++);
    if (i == kMaxVarint128Bytes - 1 && b > kMaxLastByte128) return nullptr;
    const uint64_t bits = b & 0x7f;
    const int shift = 7 * i;
    if (shift < 64) {
      lo |= bits << shift;
      // At i = 9 the shift is 63: one bit goes to lo and the other six to the bottom of hi. The
      // test also keeps 64 - shift below 64 when shift is 0, as shifting by 64 is undefined.
      if (shift > 57) hi |= bits >> (64 - shift);
    } else {
      hi |= bits << (shift - 64);
    }
    if (b < 128) {
      *low = lo;
      *high = hi;
      return p;
    }
  }
  return nullptr;  // unreachable: the nineteenth byte is at most 3
}

template <int kMaxBytes>
const char* FindVarintStart(const char* p, const char* base) {
  // p == base must be tested first, as p - 1 would then lie before the buffer.
  if (p == base || (Byte(p - 1) & 0x80)) return nullptr;
  const char* start = p - 1;
  for (int length = 1;; ++length) {
    // A byte with bit 7 clear ends the previous varint, so the start is the byte after it. In 05
    // 80 80 01 the scan from the end stops at the first 80.
    if (start == base || !(Byte(start - 1) & 0x80)) return start;
    if (length == kMaxBytes) return nullptr;
    --start;
  }
}

// Reads forward from a start found backward; a varint the forward reader
// refuses fails the backward read too.
template <typename Word>
const char* ReadBackward(const char* start, Word* value,
                         const char* (*read_multi_byte)(const char*, Word*)) {
  if (start == nullptr) return nullptr;
  if (Byte(start) < 128) {
    *value = Byte(start);
    return start;
  }
  // The end need not be compared with the caller's p: from start on, the byte before p is the
  // first with bit 7 clear, so a successful read ends there.
  return read_multi_byte(start, value) != nullptr ? start : nullptr;
}

// Nibble k of a 32-bit value moves to the low nibble of byte k.
uint64_t SpreadNibbles(uint32_t x) {
  // The 16-bit halves move apart, then the bytes, then the nibbles, and the masks drop the stale
  // copies: 0x12 becomes 0x0102.
  uint64_t v = x;
  v = (v | v << 16) & 0x0000ffff0000ffffULL;
  v = (v | v << 8) & 0x00ff00ff00ff00ffULL;
  return (v | v << 4) & 0x0f0f0f0f0f0f0f0fULL;
}

// The inverse: the low nibbles of the eight bytes back into one value.
uint32_t GatherNibbles(uint64_t v) {
  // The mask drops the other value's nibbles, so SplitPair can pass the whole number.
  v &= 0x0f0f0f0f0f0f0f0fULL;
  v = (v | v >> 4) & 0x00ff00ff00ff00ffULL;
  v = (v | v >> 8) & 0x0000ffff0000ffffULL;
  return static_cast<uint32_t>(v | v >> 16);
}

// The spread nibbles leave gaps that the other value fills: (0x12, 0x34) gives 0x0102 | 0x3040 =
// 0x3142.
uint64_t InterleavePair(uint32_t x, uint32_t y) { return SpreadNibbles(x) | SpreadNibbles(y) << 4; }

void SplitPair(uint64_t v, uint32_t* x, uint32_t* y) {
  *x = GatherNibbles(v);
  *y = GatherNibbles(v >> 4);
}

void SplitPair128(uint64_t low, uint64_t high, uint64_t* x, uint64_t* y) {
  *x = GatherNibbles(low) | static_cast<uint64_t>(GatherNibbles(high)) << 32;
  *y = GatherNibbles(low >> 4) | static_cast<uint64_t>(GatherNibbles(high >> 4)) << 32;
}

char* GrowBy(std::string* s, int n) {
  const size_t old_size = s->size();
  s->resize(old_size + n);
  return &(*s)[old_size];
}

void AppendVarint128(std::string* s, uint64_t low, uint64_t high) {
  // For a highest bit L from 64 to 127 this equals L / 7 + 1: L = 69 gives 5567 / 512 = 10, and L
  // = 70 gives 5640 / 512 = 11.
  char* p = GrowBy(s, (73 * (64 + Log2Floor64(high)) + 530) / 512);
  for (int i = 0; i < 9; ++i) p[i] = static_cast<char>(((low >> (7 * i)) & 0x7f) | 0x80);
  const uint64_t rest = high >> 6;
  // Byte 9 joins the halves: bit 63 of low, then the lowest six bits of high. The remaining 58
  // bits take at most 9 bytes, which makes 19.
  p[9] = static_cast<char>((low >> 63) | (high & 0x3f) << 1 | (rest != 0 ? 0x80 : 0));
  if (rest != 0) WriteVarint64(p + 10, rest);
}

}  // namespace

// With L the highest set bit, this equals L / 7 + 1: L = 6 gives 127 / 64 = 1, and L = 7 gives 136
// / 64 = 2. Setting bit 0 makes 0 take one byte and moves no other value's highest bit.
int VarintLength32(uint32_t value) { return (9 * Log2Floor64(value | 1) + 73) / 64; }

int VarintLength64(uint64_t value) { return (9 * Log2Floor64(value | 1) + 73) / 64; }

char* WriteVarint32(char* p, uint32_t value) {
  auto* q = reinterpret_cast<unsigned char*>(p);
  constexpr unsigned kMore = 0x80;
  // Storing into an unsigned char keeps the low eight bits, so higher groups need no masking: 300
  // | 0x80 is 0x1ac, stored as 0xac, and 300 >> 7 is 2.
  if (value < (1u << 7)) {
    *q++ = value;
  } else if (value < (1u << 14)) {
    *q++ = value | kMore;
    *q++ = value >> 7;
  } else if (value < (1u << 21)) {
    *q++ = value | kMore;
    *q++ = (value >> 7) | kMore;
    *q++ = value >> 14;
  } else if (value < (1u << 28)) {
    *q++ = value | kMore;
    *q++ = (value >> 7) | kMore;
    *q++ = (value >> 14) | kMore;
    *q++ = value >> 21;
  } else {
    *q++ = value | kMore;
    *q++ = (value >> 7) | kMore;
    *q++ = (value >> 14) | kMore;
    *q++ = (value >> 21) | kMore;
    *q++ = value >> 28;
  }
  return reinterpret_cast<char*>(q);
}

char* WriteVarint64(char* p, uint64_t value) {
  if (value < (1ULL << 32)) return WriteVarint32(p, static_cast<uint32_t>(value));
  auto* q = reinterpret_cast<unsigned char*>(p);
  while (value >= 128) {  // at most ten rounds; the 32-bit writer takes short values
    *q++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *q++ = static_cast<unsigned char>(value);
  return reinterpret_cast<char*>(q);
}

void AppendVarint32(std::string* s, uint32_t value) {
  WriteVarint32(GrowBy(s, VarintLength32(value)), value);
}

void AppendVarint64(std::string* s, uint64_t value) {
  WriteVarint64(GrowBy(s, VarintLength64(value)), value);
}

const char* ReadVarint32MultiByte(const char* p, uint32_t* value) {
  // The first byte's bit 7 is assumed, not tested, so a one-byte varint passed here would be read
  // on into the next byte.
  uint32_t result = Byte(p) & 0x7f;
  for (int i = 1; i < kMaxVarint32Bytes; ++i) {
    const uint32_t b = Byte(p + i);
    if (i == kMaxVarint32Bytes - 1 && b > kMaxLastByte32) return nullptr;
    result |= (b & 0x7f) << (7 * i);
    if (b < 128) {
      *value = result;
      return p + i + 1;
    }
  }
  return nullptr;  // unreachable: the fifth byte is at most 15
}

const char* ReadVarint64MultiByte(const char* p, uint64_t* value) {
  return ReadVarint64Bytes<false>(p, nullptr, value);
}

std::pair<const char*, uint64_t> ReadVarint64MultiBytePair(const char* p, uint64_t first_byte) {
  uint64_t result = first_byte & 0x7f;
  for (int i = 1; i < kMaxVarint64Bytes; ++i) {
    const uint64_t b = Byte(p + i);
    if (i == kMaxVarint64Bytes - 1 && b > kMaxLastByte64) return {nullptr, 0};
    result |= (b & 0x7f) << (7 * i);
    if (b < 128) return {p + i + 1, result};
  }
  return {nullptr, 0};  // unreachable: the tenth byte is at most 1
}

const char* ReadVarint64WithLimit(const char* p, const char* limit, uint64_t* value) {
  // With ten bytes left no read can pass the limit, since the loop stops after ten, so the
  // per-byte test is dropped.
  if (limit - p >= kMaxVarint64Bytes) return ReadVarint64Bytes<false>(p, limit, value);
  return ReadVarint64Bytes<true>(p, limit, value);
}

const char* FindVarint32Start(const char* p, const char* base) {
  return FindVarintStart<kMaxVarint32Bytes>(p, base);
}

const char* FindVarint64Start(const char* p, const char* base) {
  return FindVarintStart<kMaxVarint64Bytes>(p, base);
}

const char* ReadVarint32Backward(const char* p, const char* base, uint32_t* value) {
  return ReadBackward(FindVarint32Start(p, base), value, ReadVarint32MultiByte);
}

const char* ReadVarint64Backward(const char* p, const char* base, uint64_t* value) {
  return ReadBackward(FindVarint64Start(p, base), value, ReadVarint64MultiByte);
}

void AppendNibblePair32(std::string* s, uint32_t x, uint32_t y) {
  const uint64_t v = InterleavePair(x, y);
  if (v < 128) {
    s->push_back(static_cast<char>(v));
  } else {
    AppendVarint64(s, v);
  }
}

// Signs are not folded: (-1, -2) sets bit 63 of the combined number and costs ten bytes.
void AppendNibblePair32(std::string* s, int32_t x, int32_t y) {
  AppendNibblePair32(s, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

void AppendNibblePair64(std::string* s, uint64_t x, uint64_t y) {
  const uint64_t low = InterleavePair(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  const uint64_t high = InterleavePair(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(y >> 32));
  // This also keeps a zero high half away from AppendVarint128, whose length needs the highest set
  // bit of high.
  if (high == 0) {
    AppendNibblePair32(s, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  } else {
    AppendVarint128(s, low, high);
  }
}

const char* ReadNibblePair32(const char* p, uint32_t* x, uint32_t* y) {
  if (Byte(p) < 128) {
    SplitPair(Byte(p), x, y);
    return p + 1;
  }
  uint64_t v;
  p = ReadVarint64MultiByte(p, &v);
  if (p != nullptr) SplitPair(v, x, y);
  return p;
}

const char* ReadNibblePair32WithLimit(const char* p, const char* limit, uint32_t* x, uint32_t* y) {
  uint64_t v;
  p = ReadVarint64WithLimit(p, limit, &v);
  if (p != nullptr) SplitPair(v, x, y);
  return p;
}

const char* ReadNibblePair64(const char* p, uint64_t* x, uint64_t* y) {
  uint64_t low, high;
  // Pairs written in the 32-bit form can be read here too; their high half comes out 0.
  p = ReadVarint128Bytes<false>(p, nullptr, &low, &high);
  if (p != nullptr) SplitPair128(low, high, x, y);
  return p;
}

const char* ReadNibblePair64WithLimit(const char* p, const char* limit, uint64_t* x, uint64_t* y) {
  uint64_t low, high;
  p = limit - p >= kMaxVarint128Bytes ? ReadVarint128Bytes<false>(p, limit, &low, &high)
                                      : ReadVarint128Bytes<true>(p, limit, &low, &high);
  if (p != nullptr) SplitPair128(low, high, x, y);
  return p;
}
