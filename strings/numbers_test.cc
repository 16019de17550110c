/*
 * Checks the number formatters and readers against tables of exact texts and values, random bit
 * patterns and the behaviour under a host locale. Table tests loop over local cases and stream the
 * input into the failure message. The random tests use fixed seeds, so a failing value comes back
 * on the next run. Many range cases go through ExpectRanges, with settings that start from
 * DashSettings and change a few fields. For the locale check, FormatSamples runs once in SetUp
 * before the base fixture's own SetUp and again in the test body, and the two lists are compared
 * entry by entry.
 */
#include "strings/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/testing/test_locale.h"

namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Floating point.

TEST(FormatDoubleTest, UsesFifteenDigitsWhenTheyReadBack) {
  // The rows cover both precisions. With 15 digits 1.0 / 3 would be 0.333333333333333, which reads
  // back as a smaller double, so 17 digits are expected; 0.1 reads back from 15 and must not
  // become 0.10000000000000001, while its upper neighbour needs the longer form.
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.33333333333333331"},
      {1e100, "1e+100"},
      {1.5e-7, "1.5e-07"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1e+15"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
      {std::nextafter(0.1, 1.0), "0.10000000000000002"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {0.3 + 0.6, "0.89999999999999991"},  // 16 digits would read back too
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatDouble(c.value), c.text) << c.text;
    // The buffer has exactly the documented minimum size, so the longest texts are tried in the
    // least space a caller may give.
    char buffer[kFastToBufferSize];
    EXPECT_STREQ(FormatDoubleInto(c.value, buffer), c.text);
  }
}

TEST(FormatFloatTest, WritesShortTextsInTheNotationOfTheMagnitude) {
  // The rows sit on both sides of the switch in notation. 99999992 is the largest float below 1e8,
  // where floats are 8 apart, and stays fixed; 1e8 turns to an exponent. 123456792 is written with
  // the digits 12345679 because 123456790 is still nearer to it than to its neighbour 123456784.
  const struct {
    float value;
    const char* text;
  } kCases[] = {
      {0.1f, "0.1"},
      {1e8f, "1e+08"},
      {16777216.0f, "16777216"},
      {100.0f, "100"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1e-5f, "1e-05"},
      {1e-4f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {0.5f, "0.5"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {99999992.0f, "99999992"},
      {33554436.0f, "33554436"},
      {1234567.9f, "1234567.9"},
      {123456792.0f, "1.2345679e+08"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "nan"},
      {-std::nanf(""), "nan"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
    char buffer[kFastToBufferSize];
    EXPECT_STREQ(FormatFloatInto(c.value, buffer), c.text);
  }
}

// Every power of ten outside the fixed range is one digit with its exponent
// suffix, from e-45 to e+38 (the largest finite float is below 1e39).
TEST(FormatFloatTest, WritesEveryPowerOfTenWithItsExponent) {
  // At the low end 1e-45 reads as the smallest denormal, about 1.4e-45, for which the single digit
  // 1 is enough.
  for (int exponent = -45; exponent <= 38; ++exponent) {
    // Powers from 1e-4 to 1e7 are written in fixed notation, so the suffix built below would not
    // match them.
    if (exponent >= -4 && exponent < 8) continue;
    const float value = std::strtof(absl::StrCat("1e", exponent).c_str(), nullptr);
    char suffix[8];
    // The sign is written separately and the exponent passed as its absolute value, so that %02d
    // pads to two digits: -5 gives "1e-05", where %d alone would give "1e-5".
    std::snprintf(suffix, sizeof(suffix), "1e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    EXPECT_EQ(FormatFloat(value), suffix);
  }
  // Spot checks inside the range the loop skips, including both of its ends, 1e-4 and 1e7.
  EXPECT_EQ(FormatFloat(1e-4f), "0.0001");
  EXPECT_EQ(FormatFloat(1e-3f), "0.001");
  EXPECT_EQ(FormatFloat(1e7f), "10000000");
}

// The digits must lie strictly between the midpoint to the next float below
// and the same distance above, so they read back as the same float.
TEST(FormatFloatTest, RandomFloatsReadBackWithinTheSymmetricInterval) {
  std::mt19937 random(17);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t word = bits(random);
    float value;
    // Copying random bits gives every exponent the same chance, so tiny and huge floats turn up as
    // often as ordinary ones. memcpy does this without breaking the aliasing rules.
    std::memcpy(&value, &word, sizeof(value));
    // Infinities and NaNs have no interval to check. Zero has no float below its magnitude, so its
    // interval would be empty and the strict comparisons would fail.
    if (!std::isfinite(value) || value == 0) continue;
    const std::string text = FormatFloat(value);
    const double magnitude = std::fabs(static_cast<double>(value));
    // At a power of two the float below is only half as far away as the one above. For 1.0 the
    // neighbour below is 1 - 2^-24, so the text must lie within 2^-25 on either side, although up
    // to 2^-24 above would still round to 1.0.
    const double below = std::nextafter(std::fabs(value), 0.0f);
    const double low = (magnitude + below) / 2;
    // Read as a double, to see where the decimal text itself lies; strtof would already have
    // rounded it to a float and hidden the distance.
    const double read = std::fabs(std::strtod(text.c_str(), nullptr));
    ASSERT_GT(read, low) << text;
    ASSERT_LT(read, magnitude + (magnitude - low)) << text;
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    // Fifteen is a sign, nine digits, a point and a four-character exponent. The longest fixed
    // form comes to the same: "-0.", three zeros and nine digits.
    ASSERT_LE(text.size(), 15u) << text;
  }
}

// The text is printf's "%.15g" when strtod reads that back as the value,
// else "%.17g"; either way it reads back.
TEST(FormatDoubleTest, RandomDoublesMatchPrintfAndReadBack) {
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> small(-1e6, 1e6);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t word = random();
    double value;
    std::memcpy(&value, &word, sizeof(value));
    // Odd rounds keep the raw bit pattern. Even rounds alternate between a uniform value within a
    // million of zero and a whole number divided by 100, such as 1234.56, which has few decimals
    // and so exercises the 15-digit branch that random bits rarely reach.
    if (i % 2 == 0) value = i % 4 == 0 ? small(random) : static_cast<int>(small(random)) / 100.0;
    // A NaN never equals itself, so the read-back check could not hold. Infinities stay in, since
    // printf and strtod agree on "inf".
    if (std::isnan(value)) continue;
    char expected[64];
    // snprintf takes its decimal point from the process locale, so this comparison holds only
    // while that point is a period.
    std::snprintf(expected, sizeof(expected), "%.15g", value);
    if (std::strtod(expected, nullptr) != value) {
      std::snprintf(expected, sizeof(expected), "%.17g", value);
    }
    const std::string text = FormatDouble(value);
    ASSERT_EQ(text, expected);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

// ---------------------------------------------------------------------------
// Integers as text.

TEST(FormatHexTest, PadsToFixedWidth) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
  EXPECT_EQ(FormatHex64(0), "0000000000000000");
  EXPECT_EQ(FormatHex64(0xABCDEF), "0000000000abcdef");
  EXPECT_EQ(FormatHex64(~uint64_t{0}), "ffffffffffffffff");
  // MakeUint128 takes the high word first, so the 1 ends the first sixteen digits and ff ends the
  // second sixteen.
  EXPECT_EQ(FormatHex128(absl::MakeUint128(1, 0xff)), "000000000000000100000000000000ff");
}

TEST(FormatHumanReadableSizeTest, UsesTheLargestUnitHeldTwice) {
  // Division truncates: 3071 is just under 3 * 1024 and stays "2K", and one byte less than 2M is
  // still "2047K". T is the last unit, so larger counts just grow in digits. The minimum, -2^63,
  // is -2^23 * 2^40 and gives -8388608T; its magnitude does not fit in int64_t, so a plain
  // negation would overflow.
  const struct {
    int64_t bytes;
    const char* text;
  } kCases[] = {
      {0, "0"},
      {2047, "2047"},
      {2048, "2K"},
      {3071, "2K"},
      {(int64_t{2} << 20) - 1, "2047K"},
      {3145728, "3M"},
      {-3145728, "-3M"},
      {int64_t{2} << 30, "2G"},
      {(int64_t{2} << 40) - 1, "2047G"},
      {int64_t{2} << 40, "2T"},
      {std::numeric_limits<int64_t>::min(), "-8388608T"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatHumanReadableSize(c.bytes), c.text) << c.bytes;
}

TEST(ParseHumanReadableSizeTest, ReadsNumberAndUnitLetter) {
  // "10KB" shows that the letter after the unit is ignored, and " 5K" and "-1K" that leading space
  // and sign belong to the number.
  const struct {
    const char* text;
    int64_t bytes;
  } kCases[] = {
      {"10k", 10240}, {"10KB", 10240}, {"7", 7},          {"3M", 3 << 20},
      {"1g", 1 << 30}, {"2T", int64_t{2} << 40}, {" 5K", 5120},
      {"-1K", -1024},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseHumanReadableSize(c.text), c.bytes) << c.text;
}

TEST(ParseHumanReadableSizeTest, ReportsAnUnknownUnitAndUsesFactorOne) {
  // Capture has to begin before the call, because the report is written while the text is parsed.
  // GetCapturedStderr ends the capture. The expected message shows the letter in upper case
  // although the input has 'x'.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseHumanReadableSize("2x"), 2);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Invalid mnemonic: 'X'; should be one of 'K', 'M', 'G', and 'T'."));
}

TEST(FormatBase36Test, WritesDigitsWhenTheyFit) {
  char buffer[16];
  EXPECT_EQ(FormatBase36(35, sizeof(buffer), buffer), 1);
  EXPECT_STREQ(buffer, "z");
  EXPECT_EQ(FormatBase36(36, sizeof(buffer), buffer), 2);
  EXPECT_STREQ(buffer, "10");
  EXPECT_EQ(FormatBase36(0, sizeof(buffer), buffer), 1);
  EXPECT_STREQ(buffer, "0");
  // The largest value needs 13 digits, as 36^12 is below 2^64 and 36^13 above it, so a buffer of
  // 14 bytes holds any value with its NUL.
  EXPECT_EQ(FormatBase36(~uint64_t{0}, sizeof(buffer), buffer), 13);
  EXPECT_STREQ(buffer, "3w5e11264sgsf");
  // 36 is "10" in base 36: a size of 2 leaves one byte beside the NUL and fails, a size of 3 just
  // fits.
  EXPECT_EQ(FormatBase36(36, 2, buffer), 0);
  EXPECT_EQ(FormatBase36(36, 3, buffer), 2);
  // A size of 1 has room for the NUL alone, so even the single digit of zero is refused.
  EXPECT_EQ(FormatBase36(0, 1, buffer), 0);
}

TEST(FormatBase36DeathTest, RefusesAnEmptyOrMissingBuffer) {
  char buffer[4];
  // Each statement breaks one precondition and runs in a child process, so the test itself
  // survives. The message is matched as a regular expression, hence the escaped period.
  EXPECT_DEATH(FormatBase36(1, 0, buffer), "Buffer size must be positive\\.");
  EXPECT_DEATH(FormatBase36(1, 4, nullptr), "Output buffer must not be nullptr\\.");
}

TEST(FormatRfc1123DateTest, WritesHttpDatesOfTheYears1To9999) {
  // The rows sit on both sides of each limit: 253402300799 is the last second of year 9999 and
  // -62135596800 the first of year 1. The epoch itself cannot be in the table, since 0 asks for
  // the current time; 1 and -1 stand next to it.
  const struct {
    int64_t seconds;
    const char* text;
  } kCases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Invalid:253402300800"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {-62135596801, "Invalid:-62135596801"},
      {-93692592000, "Invalid:-93692592000"},    // year -999
      {-210000000000, "Invalid:-210000000000"},  // year -4685, once cut
      {std::numeric_limits<int64_t>::min(), "Invalid:-9223372036854775808"},
  };
  for (const auto& c : kCases) {
    // A date takes 29 characters and a NUL, exactly this size. The longest refusal, "Invalid:"
    // with the 20 characters of the int64_t minimum, takes 29 bytes with its NUL.
    char buffer[kRfc1123DateBufferSize];
    EXPECT_STREQ(FormatRfc1123Date(c.seconds, buffer), c.text);
  }
  char buffer[kRfc1123DateBufferSize];
  // Zero means now: some date of this century.
  EXPECT_THAT(FormatRfc1123Date(0, buffer), testing::MatchesRegex(".*, .. ... 2... ..:..:.. GMT"));
}

TEST(TrimLeadingZerosTest, KeepsOneZero) {
  // The last character is kept even if it is a zero, so "000" gives "0". What follows the zeros
  // need not be a digit, as "00a" shows.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"0042", "42"}, {"000", "0"}, {"0", "0"}, {"42", "42"}, {"", ""}, {"00a", "a"}};
  for (const auto& c : kCases) {
    std::string digits = c.in;
    TrimLeadingZeros(&digits);
    EXPECT_EQ(digits, c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Leading numbers with a default.

TEST(ReadLeadingTest, Int32FamilyKeeps32BitSemantics) {
  EXPECT_EQ(ReadLeadingInt32("  42abc", -1), 42);
  EXPECT_EQ(ReadLeadingInt32("abc", -1), -1);
  EXPECT_EQ(ReadLeadingInt32("", -1), -1);
  EXPECT_EQ(ReadLeadingInt32("0x1F", -1), 31);
  EXPECT_EQ(ReadLeadingInt32("010", -1), 8);
  EXPECT_EQ(ReadLeadingDecimalInt32("010", -1), 10);
  // In base 10 the reading stops at the x, but the 0 before it was a digit, so the result is 0 and
  // not the default.
  EXPECT_EQ(ReadLeadingDecimalInt32("0x1F", -1), 0);
  EXPECT_EQ(ReadLeadingInt32("99999999999", -1), 2147483647);
  EXPECT_EQ(ReadLeadingInt32("2147483647", -1), 2147483647);
  // One past the limit. A 64-bit long holds this number without any range error from strtol, so
  // the 32-bit limit has to be applied separately; the twenty-digit case below overflows 64 bits
  // as well.
  EXPECT_EQ(ReadLeadingInt32("2147483648", -1), 2147483647);
  EXPECT_EQ(ReadLeadingInt32("-2147483648", -1), -2147483647 - 1);
  EXPECT_EQ(ReadLeadingInt32("-2147483649", -1), -2147483647 - 1);
  EXPECT_EQ(ReadLeadingInt32("-99999999999999999999", -1), -2147483647 - 1);
  // Only one sign is taken and a digit must follow it directly; otherwise nothing was read and the
  // default comes back.
  EXPECT_EQ(ReadLeadingInt32("--5", -1), -1);
  EXPECT_EQ(ReadLeadingInt32("- 5", -1), -1);
  // The literal is split because "\034" would be read as a single octal escape. The explicit
  // length keeps the bytes after the NUL in the view, so the stop at 12 is the reader's doing.
  EXPECT_EQ(ReadLeadingInt32(absl::string_view("12\0" "34", 5), -1), 12);
  EXPECT_EQ(ReadLeadingUInt32("4294967295", 7), 4294967295u);
  EXPECT_EQ(ReadLeadingUInt32("4294967296", 7), 4294967295u);
  // A minus sign wraps modulo 2^32 as long as the magnitude fits: 2^32 - 4294967295 is 1. For
  // 4294967296 the magnitude is already out of range, so the result saturates instead of wrapping
  // to 0.
  EXPECT_EQ(ReadLeadingUInt32("-1", 7), 4294967295u);
  EXPECT_EQ(ReadLeadingUInt32("-4294967295", 7), 1u);
  EXPECT_EQ(ReadLeadingUInt32("-4294967296", 7), 4294967295u);
  EXPECT_EQ(ReadLeadingDecimalUInt32("0x10", 7), 0u);
  EXPECT_EQ(ReadLeadingDecimalUInt32("x", 7), 7u);
}

TEST(ReadLeadingTest, Int64FamilyUsesTheFullWidth) {
  EXPECT_EQ(ReadLeadingInt64("9223372036854775807", 0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadLeadingInt64("9223372036854775808", 0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadLeadingInt64("-9223372036854775809", 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ReadLeadingInt64("0x10", 0), 16);
  EXPECT_EQ(ReadLeadingDecimalInt64("010", 0), 10);
  EXPECT_EQ(ReadLeadingUInt64("18446744073709551616", 0), ~uint64_t{0});
  // The 64-bit reader wraps a negative number in the same way, modulo 2^64.
  EXPECT_EQ(ReadLeadingUInt64("-1", 0), ~uint64_t{0});
  EXPECT_EQ(ReadLeadingHexUInt64("ff", 0), 255u);
  EXPECT_EQ(ReadLeadingHexUInt64("0xff", 0), 255u);
  EXPECT_EQ(ReadLeadingDecimalUInt64("12z", 0), 12u);
  EXPECT_EQ(ReadLeadingDecimalUInt64("z", 3), 3u);
}

TEST(ReadLeadingTest, LeavesErrnoAloneOnSuccess) {
  // strtol reports overflow through errno, so a reader may need to clear it first. A caller's
  // earlier value must still be there after a successful read.
  errno = 5;
  EXPECT_EQ(ReadLeadingInt32("12", 0), 12);
  EXPECT_EQ(errno, 5);
}

TEST(ReadDoubleOrTest, FallsBackOnNothingOrRangeError) {
  EXPECT_EQ(ReadDoubleOr("2.5kg", -1), 2.5);
  // strtod would return an infinity of either sign here; the reader gives the default instead.
  EXPECT_EQ(ReadDoubleOr("1e999", -1), -1);
  EXPECT_EQ(ReadDoubleOr("-1e999", -1), -1);
  EXPECT_EQ(ReadDoubleOr("kg", -1), -1);
  EXPECT_EQ(ReadDoubleOr(" 0x10", -1), 16);
}

TEST(ReadBoolOrTest, DecidesByTheWord) {
  // The whole run of letters and digits must match: "TRUE!" ends at the '!' and counts, while
  // "truly", "ye" and "10" are longer or shorter than any known word. "?yes" starts with an empty
  // run and gives the default.
  const struct {
    const char* text;
    int result;  // -1: the default
  } kCases[] = {
      {" Yes", 1},  {"TRUE!", 1}, {"truly", -1}, {"N", 0},   {"y", 1},  {"", -1},
      {"10", -1},   {"0", 0},     {"1", 1},      {"nO", 0},  {"FaLsE", 0}, {"\t\nno,", 0},
      {"ye", -1},   {"?yes", -1},
  };
  for (const auto& c : kCases) {
    // Each text is read with both defaults. A recognised word gives the same answer twice, an
    // unrecognised one follows the default, so the two cannot be confused.
    const bool expected_true = c.result == -1 ? true : c.result == 1;
    const bool expected_false = c.result == -1 ? false : c.result == 1;
    EXPECT_EQ(ReadBoolOr(c.text, true), expected_true) << c.text;
    EXPECT_EQ(ReadBoolOr(c.text, false), expected_false) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Strict readers.

TEST(ParseUInt64WithBaseTest, ReadsWithBaseDetection) {
  // On failure the value shows how far the reading went: "12a" leaves 12 and "102" in base 2
  // leaves 2, from "10". With base 0 the leading zero of "09" selects octal, where 9 is a bad
  // digit, so 0 is left. A bare "0x" has no digit after its prefix and fails, and bases 1 and 37
  // lie outside the permitted range.
  const struct {
    const char* text;
    int base;
    bool ok;
    uint64_t value;
  } kCases[] = {
      {"0x10", 0, true, 16},
      {"010", 0, true, 8},
      {"0", 0, true, 0},
      {"7", 0, true, 7},
      {"8", 0, true, 8},
      {" 42 ", 10, true, 42},
      {"+42", 10, true, 42},
      {"-1", 0, false, 0},
      {"-", 0, false, 0},
      {"", 0, false, 0},
      {"  ", 0, false, 0},
      {"18446744073709551615", 0, true, ~uint64_t{0}},
      {"18446744073709551616", 0, false, ~uint64_t{0}},
      {"12a", 0, false, 12},
      {"0x", 16, false, 0},
      {"0x", 0, false, 0},
      {"0xff", 16, true, 255},
      {"+0XfF", 16, true, 255},
      {"+0x10", 0, true, 16},
      {"+-1", 10, false, 0},
      {"ff", 16, true, 255},
      {"zz", 36, true, 36 * 35 + 35},
      {"102", 2, false, 2},
      {"1", 1, false, 0},
      {"1", 37, false, 0},
      {"09", 0, false, 0},
  };
  for (const auto& c : kCases) {
    // Starting from 99 shows that a 0 in the table was written by the parser and not left over.
    uint64_t value = 99;
    EXPECT_EQ(ParseUInt64WithBase(c.text, &value, c.base), c.ok) << c.text << " base " << c.base;
    EXPECT_EQ(value, c.value) << c.text << " base " << c.base;
  }
  uint64_t value = 99;
  // A default-constructed view has a null data pointer, unlike the view of "" in the table.
  EXPECT_FALSE(ParseUInt64WithBase(absl::string_view(), &value, 10));
  EXPECT_EQ(value, 0u);
}

TEST(ParseFixedHexTest, TakesExactlySixteenDigits) {
  uint64_t value = 7;
  EXPECT_TRUE(ParseFixedHex64("00000000000000ff", &value));
  EXPECT_EQ(value, 255u);
  EXPECT_TRUE(ParseFixedHex64("FFFFFFFFFFFFFFFF", &value));
  EXPECT_EQ(value, ~uint64_t{0});
  // Back to a value that none of the refused texts would produce, so the check after them shows
  // that failure leaves it untouched.
  value = 7;
  EXPECT_FALSE(ParseFixedHex64("ff", &value));
  EXPECT_FALSE(ParseFixedHex64("0000000000000ffg", &value));
  EXPECT_FALSE(ParseFixedHex64("00000000000000ff0", &value));
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(IsAllHexDigits(""));
  EXPECT_TRUE(IsAllHexDigits("09afAF"));
  EXPECT_FALSE(IsAllHexDigits("0x"));
}

TEST(ConsumeHex128Test, SplitsHighAndLowWords) {
  absl::uint128 value;
  // Seventeen digits: the leading 1 spills over into the high word, giving 2^64.
  absl::string_view text = "10000000000000000";
  EXPECT_TRUE(ConsumeHex128(&text, &value));
  EXPECT_EQ(value, absl::MakeUint128(1, 0));
  EXPECT_TRUE(text.empty());

  // A view does not own its bytes, so the string needs a name; a temporary would be gone before
  // the next statement.
  const std::string digits32(32, 'f');
  text = digits32;
  EXPECT_TRUE(ConsumeHex128(&text, &value));
  EXPECT_EQ(value, absl::Uint128Max());

  const std::string digits33(33, '1');
  text = digits33;
  // Too many digits are refused before the first is consumed, so the view keeps its full 33 bytes.
  EXPECT_FALSE(ConsumeHex128(&text, &value));
  EXPECT_EQ(text.size(), 33u);

  // A bad byte is found only on the way, so here "12" has been consumed and the view starts at the
  // 'g', but the value is zero and not 0x12.
  text = "12g4";
  EXPECT_FALSE(ConsumeHex128(&text, &value));
  EXPECT_EQ(text, "g4");
  EXPECT_EQ(value, 0);

  text = "";
  // No digits at all is a failure here, although IsAllHexDigits accepts an empty text.
  EXPECT_FALSE(ConsumeHex128(&text, &value));
}

// ---------------------------------------------------------------------------
// Natural ordering.

TEST(NaturalCompareTest, ComparesDigitRunsAsNumbers) {
  // In "x9y" against "x10" the numbers 9 and 10 decide before the 'y' is looked at. Bytes compare
  // as unsigned: as a signed char, "\xff" would be -1 and rank before "a".
  const struct {
    const char* a;
    const char* b;
    bool rank_zeros;
    int result;
  } kCases[] = {
      {"file2", "file10", false, -1},
      {"file10", "file2", false, 1},
      {"a01", "a1", false, 0},
      {"a01", "a1", true, -1},
      {"a1", "a01", true, 1},
      {"abc", "abcd", false, -1},
      {"abc", "abc", false, 0},
      {"", "", false, 0},
      {"", "a", false, -1},
      {"a10b", "a10c", false, -1},
      {"a000", "a0", false, 0},
      {"a000", "a0", true, -1},
      {"x9y", "x10", false, -1},
      {"\xff", "a", false, 1},
      {"12", "12a", false, -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NaturalCompare(c.a, c.b, c.rank_zeros), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(NaturalCompare(absl::string_view(c.a), absl::string_view(c.b), c.rank_zeros),
              c.result);
  }
  // A view carries its length, so the NUL counts as a further byte and the longer text ranks after
  // its prefix.
  EXPECT_EQ(NaturalCompare(absl::string_view("a\0", 2), absl::string_view("a"), false), 1);
}

// ---------------------------------------------------------------------------
// Numeric ranges.

struct RangeCase {
  const char* text;
  bool ok;
  // The bounds and the end are compared only when ok is true; refused cases carry zeros as
  // fillers.
  double from;
  double to;
  int end;  // offset of the reported end
};

void ExpectRanges(const NumberRangeSettings& settings, const std::vector<RangeCase>& cases) {
  for (const RangeCase& c : cases) {
    double from = 0;
    double to = 0;
    const char* end = nullptr;
    EXPECT_EQ(ParseNumberRange(c.text, -1, &end, &from, &to, nullptr, settings), c.ok) << c.text;
    // A refused range leaves its outputs holding whatever was read so far, so there is nothing
    // fixed to compare.
    if (!c.ok) continue;
    EXPECT_EQ(from, c.from) << c.text;
    EXPECT_EQ(to, c.to) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
}

// Baseline for the range tests. Only the space terminator differs from the struct's defaults; the
// other fields are set again so that these cases do not depend on them.
NumberRangeSettings DashSettings() {
  NumberRangeSettings settings;
  settings.separators = "-";
  settings.terminators = " ";
  settings.accept_end_of_text = true;
  settings.required_bounds = 1;
  return settings;
}

TEST(ParseNumberRangeTest, ReadsDashRanges) {
  // A leading dash has two readings. In "-5" it is the separator with the lower bound missing,
  // giving -inf to 5; in "-5-10" a second dash follows, so the first is the sign of -5. The end
  // stops before a terminator, as "5 x" with end 1 shows, and "5x" fails because x is none.
  ExpectRanges(DashSettings(), {
                                   {"5-10", true, 5, 10, 4},
                                   {"-5", true, -kInf, 5, 2},
                                   {"-5-10", true, -5, 10, 5},
                                   {"5-", true, 5, kInf, 2},
                                   {"5", true, 5, kInf, 1},
                                   {"5 x", true, 5, kInf, 1},
                                   {"5-10 x", true, 5, 10, 4},
                                   {"5x", false, 0, 0, 0},
                                   {"x", false, 0, 0, 0},
                                   {"1.5-2.5", true, 1.5, 2.5, 7},
                               });
}

TEST(ParseNumberRangeTest, HonoursBoundCountsAndSeparatorRule) {
  NumberRangeSettings settings = DashSettings();
  settings.required_bounds = 2;
  ExpectRanges(settings, {{"5-10", true, 5, 10, 4},
                          {"5-", false, 0, 0, 0},
                          {"5", false, 0, 0, 0},
                          {"-5-10", true, -5, 10, 5}});
  settings = DashSettings();
  settings.require_separator = true;
  ExpectRanges(settings, {{"5", false, 0, 0, 0}, {"5-6", true, 5, 6, 3}});
  settings = DashSettings();
  // With the end of the text no longer accepted, "5-6" needs a terminator after it; the trailing
  // space provides it and is not counted in the end offset.
  settings.accept_end_of_text = false;
  ExpectRanges(settings, {{"5-6", false, 0, 0, 0}, {"5-6 ", true, 5, 6, 3}});
}

TEST(ParseNumberRangeTest, ReadsComparators) {
  NumberRangeSettings settings = DashSettings();
  settings.allow_comparators = true;
  settings.allow_currency = true;
  // The result does not tell strict from inclusive: ">3" and ">=3" both give 3 to +inf. The bound
  // must follow the comparator at once, so the space in "< 5" is refused.
  ExpectRanges(settings, {
                             {">=3", true, 3, kInf, 3},
                             {">3", true, 3, kInf, 2},
                             {"<20", true, -kInf, 20, 3},
                             {"<=$7", true, -kInf, 7, 4},
                             {"<", false, 0, 0, 0},
                             {"<x", false, 0, 0, 0},
                             {"< 5", false, 0, 0, 0},
                         });
  double from = 0;
  double to = 0;
  bool currency = false;
  const char* end = nullptr;
  EXPECT_TRUE(ParseNumberRange("<$5", -1, &end, &from, &to, &currency, settings));
  EXPECT_TRUE(currency);
}

TEST(ParseNumberRangeTest, ReadsDotSeparatorsCurrencyAndMarkers) {
  NumberRangeSettings settings = DashSettings();
  settings.separators = "-.";
  // With '.' as a separator too, one point between digits still belongs to the number, so "1.5" is
  // a single bound, while two points in "1..5" separate 1 from 5.
  ExpectRanges(settings, {{"1..5", true, 1, 5, 4}, {"1.5", true, 1.5, kInf, 3}});

  settings = DashSettings();
  settings.allow_currency = true;
  double from = 0;
  double to = 0;
  bool currency = true;
  const char* end = nullptr;
  EXPECT_TRUE(ParseNumberRange("$3-$7", -1, &end, &from, &to, &currency, settings));
  EXPECT_EQ(from, 3);
  EXPECT_EQ(to, 7);
  EXPECT_TRUE(currency);
  // The flag is still true from the call before, so a false afterwards shows that the parser
  // clears it.
  EXPECT_TRUE(ParseNumberRange("3-7", -1, &end, &from, &to, &currency, settings));
  EXPECT_FALSE(currency);

  settings = DashSettings();
  settings.allow_unbounded_marker = true;
  settings.required_bounds = 2;
  // Two bounds are required, and '?' satisfies that count while leaving its side infinite.
  ExpectRanges(settings, {{"?-5", true, -kInf, 5, 3}, {"3-?", true, 3, kInf, 3}});
}

TEST(ParseNumberRangeTest, StopsAtTheGivenLength) {
  double from = 0;
  double to = 0;
  const char* end = nullptr;
  const char* text = "5-10";
  // A length of 3 cuts the text to "5-1". The 0 behind it is a digit in the same memory and must
  // not be read, or the upper bound would be 10.
  EXPECT_TRUE(ParseNumberRange(text, 3, &end, &from, &to, nullptr, DashSettings()));
  EXPECT_EQ(to, 1);
  EXPECT_EQ(end, text + 3);
}

TEST(ParseNumberRangeTest, ReportsTheEndBeforeADotTerminator) {
  NumberRangeSettings settings = DashSettings();
  settings.terminators = ".";
  ExpectRanges(settings, {{"1e5.", true, 1e5, kInf, 2}, {"5-1e1.", true, 5, 10, 4}});
  // Nothing read: the end stays at the start of the text.
  settings.required_bounds = 0;
  // With no bounds required, a terminator alone is a valid range, open on both sides.
  ExpectRanges(settings, {{".", true, -kInf, kInf, 0}});
}

TEST(ParseNumberRangeTest, PreservesOutputsWhenAsked) {
  NumberRangeSettings settings = DashSettings();
  settings.preserve_unbounded_outputs = true;
  double from = 1;
  double to = 2;
  const char* end = nullptr;
  // "-5" has no lower bound, so from keeps the 1 set above where the default settings would store
  // -inf.
  EXPECT_TRUE(ParseNumberRange("-5", -1, &end, &from, &to, nullptr, settings));
  EXPECT_EQ(from, 1);
  EXPECT_EQ(to, 5);
}

// ---------------------------------------------------------------------------
// The host's locale: a desktop host may switch the process to the user's
// locale. Texts and values stay those of the "C" locale.

// Random bit patterns: floats and doubles of every magnitude, some of them
// infinities and NaNs.
std::vector<uint64_t> SampleBits() {
  // The generator is created anew with the same seed on each call, so two calls return the same
  // words. The comparison between the two runs of FormatSamples depends on it.
  std::mt19937_64 random(29);
  std::vector<uint64_t> bits(20000);
  for (uint64_t& word : bits) word = random();
  return bits;
}

std::vector<std::string> FormatSamples() {
  std::vector<std::string> texts;
  for (const uint64_t word : SampleBits()) {
    float f;
    // The float uses the low half of the word and the double the whole of it, so one word yields
    // two texts, pushed in a fixed order.
    const uint32_t low = static_cast<uint32_t>(word);
    std::memcpy(&f, &low, sizeof(f));
    double d;
    std::memcpy(&d, &word, sizeof(d));
    texts.push_back(FormatFloat(f));
    texts.push_back(FormatDouble(d));
  }
  // Fixed values beside the random ones: both precisions, both notations, the smallest denormal
  // and the infinities.
  for (const double d : {0.1, 1.0 / 3, 1e100, 1.5e-7, 5e-324, kInf, -kInf}) {
    texts.push_back(FormatDouble(d));
  }
  return texts;
}

// Texts written in the "C" locale first, to compare with.
class FormatInHostLocaleTest : public orbin::port::HostLocaleTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp. In the reverse order both lists would be written under
    // the same locale and their equality would prove nothing.
    c_locale_texts_ = FormatSamples();
    HostLocaleTest::SetUp();
  }

  std::vector<std::string> c_locale_texts_;
};

TEST_F(FormatInHostLocaleTest, WritesTheTextsOfTheCLocale) {
  EXPECT_EQ(FormatFloat(1.5f), "1.5");
  EXPECT_EQ(FormatFloat(123.456f), "123.456");
  EXPECT_EQ(FormatFloat(1.5e-7f), "1.5e-07");
  EXPECT_EQ(FormatFloat(0.00012345f), "0.00012345");
  EXPECT_EQ(FormatFloat(1234567.9f), "1234567.9");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::denorm_min()), "4.94065645841247e-324");
  const std::vector<std::string> texts = FormatSamples();
  // Equal sizes must be established first, since the loop indexes both lists with the same
  // counter.
  ASSERT_EQ(texts.size(), c_locale_texts_.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], c_locale_texts_[i]);
}

using ReadInHostLocaleTest = orbin::port::HostLocaleTest;

TEST_F(ReadInHostLocaleTest, ReadsDecimalPoints) {
  EXPECT_EQ(ReadDoubleOr("2.5kg", 0), 2.5);
  // The comma ends the number even where the host's locale uses it as the decimal point, so the
  // result is 1 and not 1.5.
  EXPECT_EQ(ReadDoubleOr("1,5", 0), 1);
  EXPECT_EQ(ReadDoubleOr(" -1.25e-3x", 0), -0.00125);
  EXPECT_EQ(ReadDoubleOr("1e999", 7), 7);
  EXPECT_EQ(ParseHumanReadableSize("10k"), 10240);
  EXPECT_EQ(ReadLeadingInt64(" -0x1F", 0), -31);
  EXPECT_EQ(ReadLeadingDecimalUInt64("18446744073709551615", 0), 18446744073709551615u);

  NumberRangeSettings settings = DashSettings();
  // In "-.5 x" the dash is the separator and ".5" the upper bound, read without a digit before its
  // point.
  ExpectRanges(settings, {{"1.5-2.25", true, 1.5, 2.25, 8}, {"-.5 x", true, -kInf, 0.5, 3}});
  settings.separators = "-.";
  ExpectRanges(settings, {{"1..5", true, 1, 5, 4}, {"1.5", true, 1.5, kInf, 3}});
  settings = DashSettings();
  settings.allow_comparators = true;
  ExpectRanges(settings, {{">=2.5", true, 2.5, kInf, 5}});
}

}  // namespace
