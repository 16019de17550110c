/*
 * Tests the ordered keys in four ways: exact bytes for chosen values, round trips through the
 * decoders, byte order against numeric order, and the fatal size checks of the integer decoders.
 * The random test sorts values and keys separately and then compares the decoded keys with the
 * sorted values, so it needs no second implementation of the encoding.
 */
#include "strings/serialize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace {

std::string Hex(const std::string& key) { return absl::BytesToHexString(key); }

TEST(OrderedKeyTest, EncodesTheDocumentedBytes) {
  // The int32 keys run from 00000000 for the minimum through 7fffffff for -1 and 80000000 for 0 to
  // ffffffff for the maximum, so the step from -1 to 0 is a plain increment.
  EXPECT_EQ(Hex(EncodeInt32Key(-1)), "7fffffff");
  EXPECT_EQ(Hex(EncodeInt32Key(0)), "80000000");
  EXPECT_EQ(Hex(EncodeInt32Key(2147483647)), "ffffffff");
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating that
  // literal would not give an int constant.
  EXPECT_EQ(Hex(EncodeInt32Key(-2147483647 - 1)), "00000000");
  EXPECT_EQ(Hex(EncodeInt64Key(0)), "8000000000000000");
  EXPECT_EQ(Hex(EncodeInt64KeyDescending(0)), "7fffffffffffffff");
  // The complement of -1 is 0, so the descending key of -1 equals the ascending key of 0.
  EXPECT_EQ(Hex(EncodeInt64KeyDescending(-1)), "8000000000000000");
  EXPECT_EQ(Hex(EncodeInt32KeyDescending(0)), "7fffffff");
  EXPECT_EQ(Hex(EncodeDoubleKey(1.0)), "bff0000000000000");
  // -1.0 has bits bff0000000000000, and subtracting them from zero modulo 2^64 gives
  // 4010000000000000.
  EXPECT_EQ(Hex(EncodeDoubleKey(-1.0)), "4010000000000000");
  EXPECT_EQ(Hex(EncodeDoubleKey(0.0)), "8000000000000000");
  EXPECT_EQ(Hex(EncodeDoubleKey(-0.0)), "8000000000000000");
  EXPECT_EQ(Hex(EncodeFloatKey(0.0f)), "80000000");
  EXPECT_EQ(Hex(EncodeFloatKey(-0.0f)), "80000000");
  EXPECT_EQ(Hex(EncodeFloatKey(1.0f)), "bf800000");

  // The old text is longer than a key, so leftover bytes would show if the encoder appended or
  // overwrote only part of the string.
  std::string key = "previous contents";
  EncodeInt32Key(1, &key);
  EXPECT_EQ(Hex(key), "80000001");
  EncodeDoubleKey(1.0, &key);
  EXPECT_EQ(key.size(), 8u);
}

TEST(OrderedKeyTest, DecodesWhatWasEncoded) {
  for (const int32_t v : {0, 1, -1, 2147483647, -2147483647 - 1, 12345}) {
    EXPECT_EQ(DecodeInt32Key(EncodeInt32Key(v)), v);
    EXPECT_EQ(DecodeInt32KeyDescending(EncodeInt32KeyDescending(v)), v);
  }
  for (const int64_t v : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(DecodeInt64Key(EncodeInt64Key(v)), v);
    EXPECT_EQ(DecodeInt64KeyDescending(EncodeInt64KeyDescending(v)), v);
  }
  // EXPECT_EQ could not tell the zeros apart, since -0.0 == 0.0; signbit shows that the decoder
  // returns the positive one.
  EXPECT_FALSE(std::signbit(DecodeDoubleKey(EncodeDoubleKey(-0.0))));
  EXPECT_EQ(DecodeDoubleKey(EncodeDoubleKey(-2.5)), -2.5);
  EXPECT_EQ(DecodeFloatKey(EncodeFloatKey(-std::numeric_limits<float>::infinity())),
            -std::numeric_limits<float>::infinity());
  // The decoder reads just the first four bytes, so a key followed by other data still decodes.
  EXPECT_EQ(DecodeFloatKey(EncodeFloatKey(3.5f) + "extra"), 3.5f);
}

TEST(OrderedKeyTest, DocumentedValuesSortAsBytes) {
  const std::vector<double> values = {-2.5, -1, 0, 3, 1e300};
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_LT(EncodeDoubleKey(values[i - 1]), EncodeDoubleKey(values[i])) << values[i];
  }
  // Negation sets the sign bit of the NaN. With the usual bits fff8000000000000 its key is
  // 0008000000000000, below 0010000000000000 for negative infinity.
  EXPECT_LT(EncodeDoubleKey(-std::numeric_limits<double>::quiet_NaN()),
            EncodeDoubleKey(-std::numeric_limits<double>::infinity()));
  EXPECT_GT(EncodeDoubleKey(std::numeric_limits<double>::quiet_NaN()),
            EncodeDoubleKey(std::numeric_limits<double>::infinity()));
}

template <typename T>
T FromBits(uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Random values sorted as numbers and their keys sorted as unsigned bytes
// (std::string compares bytes as unsigned) come out in the same order.
template <typename T, typename Encode, typename Decode>
void ExpectByteOrderIsValueOrder(const std::vector<T>& values, Encode encode, Decode decode) {
  // Sorts a copy, because the keys are made from the values in their original order.
  std::vector<T> by_value = values;
  std::sort(by_value.begin(), by_value.end());
  std::vector<std::string> keys;
  for (const T v : values) keys.push_back(encode(v));
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), by_value.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Equal values may be distinct only as zeros; the key order is the same.
    ASSERT_EQ(decode(keys[i]), by_value[i]) << i;
  }
}

TEST(OrderedKeyTest, RandomValuesSortAsTheirKeys) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(17);
  std::vector<int32_t> i32;
  std::vector<int64_t> i64;
  std::vector<float> f32;
  std::vector<double> f64;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    i32.push_back(static_cast<int32_t>(bits));
    i64.push_back(static_cast<int64_t>(bits));
    const float f = FromBits<float>(bits & 0xFFFFFFFF);
    // NaN is left out because it breaks the ordering std::sort needs and never compares equal
    // after decoding.
    if (!std::isnan(f)) f32.push_back(f);
    const double d = FromBits<double>(bits);
    if (!std::isnan(d)) f64.push_back(d);
  }
  for (const double special : {0.0, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min()}) {
    f64.push_back(special);
    // The smallest double denormal is far below the float range and becomes 0.0f here, adding one
    // more zero to the float values.
    f32.push_back(static_cast<float>(special));
  }
  i32.push_back(std::numeric_limits<int32_t>::min());
  i32.push_back(std::numeric_limits<int32_t>::max());
  ExpectByteOrderIsValueOrder(i32, [](int32_t v) { return EncodeInt32Key(v); }, DecodeInt32Key);
  ExpectByteOrderIsValueOrder(i64, [](int64_t v) { return EncodeInt64Key(v); }, DecodeInt64Key);
  ExpectByteOrderIsValueOrder(f32, [](float v) { return EncodeFloatKey(v); }, DecodeFloatKey);
  ExpectByteOrderIsValueOrder(f64, [](double v) { return EncodeDoubleKey(v); }, DecodeDoubleKey);

  // Descending keys sort the values from the largest down.
  std::vector<std::string> keys;
  for (const int64_t v : i64) keys.push_back(EncodeInt64KeyDescending(v));
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    // Allows equality, since the random values may contain duplicates.
    ASSERT_GE(DecodeInt64KeyDescending(keys[i - 1]), DecodeInt64KeyDescending(keys[i]));
  }
}

TEST(OrderedKeyDeathTest, IntegerDecodersCheckTheSize) {
  // The pattern includes the checked expression as text, so renaming the ui32 alias or rewording
  // the check in the decoder makes this test fail.
  EXPECT_DEATH(DecodeInt32Key("12345"), "Check failed: key.size\\(\\) == sizeof\\(ui32\\) \\(5 vs. 4\\)");
  EXPECT_DEATH(DecodeInt64Key("1234"), "Check failed: key.size\\(\\) == sizeof\\(ui64\\) \\(4 vs. 8\\)");
  EXPECT_DEATH(DecodeInt32KeyDescending(""), "sizeof\\(ui32\\)");
  EXPECT_DEATH(DecodeInt64KeyDescending("123456789"), "sizeof\\(ui64\\)");
}

}  // namespace
