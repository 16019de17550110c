/*
 * Turns integers and floating-point numbers into byte strings that sort as the numbers do, and
 * back. An encoder maps the value to an unsigned integer that is already in the right order, then
 * writes it most significant byte first; the decoder reads the bytes and undoes the mapping. The
 * string-returning overloads call the pointer forms through KeyOf.
 */
#include "strings/serialize.h"

#include <cstring>

#include "base/logging.h"

namespace {

// The names the size checks show.
using ui32 = uint32_t;
using ui64 = uint64_t;

template <typename Unsigned>
void WriteBigEndian(Unsigned value, std::string* key) {
  key->resize(sizeof(value));
  // Fills from the last byte back to the first. The test comes before the decrement, so index 0 is
  // still written and the unsigned index ends the loop cleanly.
  for (size_t i = sizeof(value); i-- > 0;) {
    (*key)[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

template <typename Unsigned>
Unsigned ReadBigEndian(absl::string_view key) {
  Unsigned value = 0;
  for (size_t i = 0; i < sizeof(value); ++i) {
    // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and
    // overwrite the higher bits.
    value = (value << 8) | static_cast<unsigned char>(key[i]);
  }
  return value;
}

// For example, 1.0f has bits 0x3F800000 and maps to 0xBF800000; -1.0f has bits 0xBF800000 and maps
// to 0x40800000, which is lower.
template <typename Unsigned, typename Float>
Unsigned FloatKeyBits(Float value) {
  constexpr Unsigned kSign = Unsigned{1} << (sizeof(Unsigned) * 8 - 1);
  Unsigned bits;
  std::memcpy(&bits, &value, sizeof(bits));
  // b >= 0 as a signed number: flip the sign bit; b < 0: two's-complement
  // negation, which orders larger magnitudes first.
  return (bits & kSign) == 0 ? bits ^ kSign : Unsigned{0} - bits;
}

template <typename Unsigned, typename Float>
Float FloatFromKeyBits(Unsigned key) {
  constexpr Unsigned kSign = Unsigned{1} << (sizeof(Unsigned) * 8 - 1);
  // A set top bit marks a value encoded from a clear sign bit. Key 0x80000000 takes that branch
  // and gives +0.0, so the sign of -0.0 is lost.
  const Unsigned bits = (key & kSign) != 0 ? key & ~kSign : Unsigned{0} - key;
  Float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

template <typename Encode, typename Value>
std::string KeyOf(Encode encode, Value value) {
  std::string key;
  encode(value, &key);
  return key;
}

}  // namespace

void EncodeInt32Key(int32_t value, std::string* key) {
  WriteBigEndian<ui32>(static_cast<ui32>(value) ^ 0x80000000u, key);
}

std::string EncodeInt32Key(int32_t value) {
  // The explicit pointer type picks the two-argument overload; the bare overloaded name could not
  // be deduced.
  return KeyOf<void (*)(int32_t, std::string*)>(EncodeInt32Key, value);
}

int32_t DecodeInt32Key(absl::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui32));
  return static_cast<int32_t>(ReadBigEndian<ui32>(key) ^ 0x80000000u);
}

void EncodeInt64Key(int64_t value, std::string* key) {
  WriteBigEndian<ui64>(static_cast<ui64>(value) ^ 0x8000000000000000u, key);
}

std::string EncodeInt64Key(int64_t value) {
  return KeyOf<void (*)(int64_t, std::string*)>(EncodeInt64Key, value);
}

int64_t DecodeInt64Key(absl::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui64));
  return static_cast<int64_t>(ReadBigEndian<ui64>(key) ^ 0x8000000000000000u);
}

// ~value is -value - 1, which reverses the order without overflow even for the smallest int32,
// where negation would overflow.
void EncodeInt32KeyDescending(int32_t value, std::string* key) { EncodeInt32Key(~value, key); }

std::string EncodeInt32KeyDescending(int32_t value) {
  return KeyOf<void (*)(int32_t, std::string*)>(EncodeInt32KeyDescending, value);
}

int32_t DecodeInt32KeyDescending(absl::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui32));
  // Undoes the complement and the sign flip in one step: 0xFFFFFFFF ^ 0x80000000 is 0x7FFFFFFF.
  return static_cast<int32_t>(ReadBigEndian<ui32>(key) ^ 0x7FFFFFFFu);
}

void EncodeInt64KeyDescending(int64_t value, std::string* key) { EncodeInt64Key(~value, key); }

std::string EncodeInt64KeyDescending(int64_t value) {
  return KeyOf<void (*)(int64_t, std::string*)>(EncodeInt64KeyDescending, value);
}

int64_t DecodeInt64KeyDescending(absl::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui64));
  return static_cast<int64_t>(ReadBigEndian<ui64>(key) ^ 0x7FFFFFFFFFFFFFFFu);
}

void EncodeFloatKey(float value, std::string* key) {
  WriteBigEndian<ui32>(FloatKeyBits<ui32>(value), key);
}

std::string EncodeFloatKey(float value) {
  return KeyOf<void (*)(float, std::string*)>(EncodeFloatKey, value);
}

float DecodeFloatKey(absl::string_view key) {
  return FloatFromKeyBits<ui32, float>(ReadBigEndian<ui32>(key));
}

void EncodeDoubleKey(double value, std::string* key) {
  WriteBigEndian<ui64>(FloatKeyBits<ui64>(value), key);
}

std::string EncodeDoubleKey(double value) {
  return KeyOf<void (*)(double, std::string*)>(EncodeDoubleKey, value);
}

double DecodeDoubleKey(absl::string_view key) {
  return FloatFromKeyBits<ui64, double>(ReadBigEndian<ui64>(key));
}
