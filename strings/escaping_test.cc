/*
 * Tests the escaping functions with fixed tables, with random texts and against Abseil. The
 * backslash tests check each operation alone and then as a round trip. The C escape cases run
 * through one parameterized test that decodes each source into a string and again in place, and
 * compares the captured stderr with the expected log text. The random tests use fixed seeds, so a
 * failure repeats on the next run.
 */
#include "strings/escaping.h"

#include <cstring>
#include <random>
#include <string>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr size_t npos = std::string::npos;

// ---------------------------------------------------------------------------
// Backslash escaping of chosen characters.

TEST(ByteSetTest, HoldsMembers) {
  // Where char is signed, \xff is negative, so this member checks that the set indexes its words
  // by the unsigned value.
  const ByteSet set("\\,\xff");
  EXPECT_TRUE(set.Contains('\\'));
  EXPECT_TRUE(set.Contains(','));
  EXPECT_TRUE(set.Contains('\xff'));
  EXPECT_FALSE(set.Contains('a'));
  EXPECT_FALSE(ByteSet().Contains('\0'));
}

TEST(EscapeWithBackslashTest, EscapesOnlyChosenCharacters) {
  // The existing content must survive, since the function appends.
  std::string out = ">";
  EscapeWithBackslash("a,b\\c", ',', &out);
  // The backslash is not chosen here and stays single, so the result no longer shows which
  // backslashes were added.
  EXPECT_EQ(out, ">a\\,b\\c");
  out.clear();
  EscapeWithBackslash("a,b\\c", ByteSet(",\\"), &out);
  EXPECT_EQ(out, "a\\,b\\\\c");
  out.clear();
  EscapeWithBackslash("", ',', &out);
  EXPECT_THAT(out, IsEmpty());
}

TEST(UndoBackslashEscapesTest, RemovesEscapingBackslashes) {
  // In the case of three backslashes with the backslash chosen, the first two become one and the
  // last, which escapes nothing, is kept, giving two.
  const struct {
    const char* text;
    const char* chosen;
    const char* result;
  } kCases[] = {
      {"a\\,b", ",", "a,b"},       {"a\\xb", ",", "a\\xb"},   {"a\\", ",", "a\\"},
      {"a\\\\b", "\\", "a\\b"},    {"\\\\\\", "\\", "\\\\"},  {"a\\\\,", ",", "a\\,"},
      {"\\\\,", ",\\", "\\,"},     {"", ",", ""},
  };
  for (const auto& c : kCases) {
    std::string out = "<";
    // A single chosen character exercises the char overload, and a longer list the ByteSet one.
    if (std::strlen(c.chosen) == 1) {
      UndoBackslashEscapes(c.text, c.chosen[0], &out);
    } else {
      UndoBackslashEscapes(c.text, ByteSet(c.chosen), &out);
    }
    EXPECT_EQ(out, std::string("<") + c.result) << c.text;
  }
}

TEST(FindFirstUnescapedTest, SkipsEscapedBytes) {
  EXPECT_EQ(FindFirstUnescaped("a\\,b,c", ','), 4u);
  EXPECT_EQ(FindFirstUnescaped("a\\,", ','), npos);
  EXPECT_EQ(FindFirstUnescaped("a,", ','), 1u);
  EXPECT_EQ(FindFirstUnescaped("a\\", ','), npos);
  // The pair at 2 and 3 cancels out, so the lone backslash at 5 is the first unescaped one.
  EXPECT_EQ(FindFirstUnescaped("ab\\\\c\\d", '\\'), 5u);
  EXPECT_EQ(FindFirstUnescaped("ab\\\\c", '\\'), npos);
  EXPECT_EQ(FindFirstUnescaped("\\\\\\", '\\'), 2u);
  EXPECT_EQ(FindFirstUnescaped("x\\", '\\'), 1u);
  EXPECT_EQ(FindFirstUnescaped("a\\;b;", ByteSet(";,")), 4u);
  EXPECT_EQ(FindFirstUnescaped("\\\\;", ByteSet(";\\")), 2u);
  // With the backslash chosen, a lone one is itself unescaped and is found before the semicolon it
  // precedes.
  EXPECT_EQ(FindFirstUnescaped("\\;", ByteSet(";\\")), 0u);
}

// Escaping the chosen set and the backslash, then undoing it, gives back the
// text; the first unescaped chosen byte of the escaped text is not there.
TEST(BackslashEscapingTest, RandomTextsRoundTrip) {
  std::mt19937 random(17);
  const std::string alphabet = "ab,;\\\x00\xff";
  const ByteSet chosen(",;\\");
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = random() % 20;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    std::string escaped;
    // The chosen set includes the backslash; without it, a backslash already in the text could not
    // be told from an added one.
    EscapeWithBackslash(text, chosen, &escaped);
    std::string restored;
    UndoBackslashEscapes(escaped, chosen, &restored);
    ASSERT_EQ(restored, text);
    ASSERT_EQ(FindFirstUnescaped(escaped, ByteSet(",;")), npos) << escaped;
    // A comma added at the end must be found, which shows that the escaped text does not end in a
    // backslash that would escape it.
    ASSERT_EQ(FindFirstUnescaped(escaped + ",", ByteSet(",;")), escaped.size()) << escaped;
  }
}

// ---------------------------------------------------------------------------
// C escape sequences.

struct DecodeCase {
  // Both texts are std::string rather than const char* so that they can hold zero bytes.
  std::string source;
  std::string decoded;
  const char* log;  // expected ERROR text, or nullptr for none
};

class DecodeCEscapesTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCEscapesTest, DecodesAndReportsBadSequences) {
  const DecodeCase& c = GetParam();
  // Capturing brackets the one decoding call, so the log holds just what that call wrote.
  testing::internal::CaptureStderr();
  std::string decoded;
  EXPECT_EQ(DecodeCEscapes(c.source, &decoded), static_cast<int>(c.decoded.size()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(decoded, c.decoded);
  if (c.log == nullptr) {
    EXPECT_THAT(log, IsEmpty());
  } else {
    EXPECT_THAT(log, testing::StartsWith("E"));
    // The text between the end of the log prefix and the newline must match in full, so a longer
    // or shorter message fails.
    EXPECT_THAT(log, HasSubstr(std::string("] ") + c.log + "\n"));
  }

  // The same in place, and into a separate buffer.
  std::string in_place = c.source.substr(0, c.source.find('\0'));
  // The pointer version stops at a NUL, and storing one in the string lets the test check the byte
  // at length.
  in_place.push_back('\0');
  // In place, a message can quote a source that is already partly overwritten, so this second log
  // is captured but not compared.
  testing::internal::CaptureStderr();
  const int length = DecodeCEscapes(&in_place[0], &in_place[0]);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(in_place.substr(0, length), c.decoded);
  EXPECT_EQ(in_place[length], '\0');
}

// Several cases fix where a sequence ends. \18 stops at the 8, which is not octal. \x0041 is a
// single A, as leading zeros do not make the value too large. \U02000000 passes the limit at its
// seventh digit, 0x200000, so the last 0 remains as text. In the final case decoding ends at the
// embedded NUL, so the bad \q after it is not logged.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeCEscapesTest,
    testing::Values(
        DecodeCase{"plain", "plain", nullptr},
        DecodeCase{"\\101\\x42\\u00e9", "AB\xc3\xa9", nullptr},
        DecodeCase{"\\\"\\'\\?\\\\", "\"'?\\", nullptr},
        DecodeCase{"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v", nullptr},
        DecodeCase{"\\0\\x00\\u0000z", std::string("\0\0\0z", 4), nullptr},
        DecodeCase{"\\18", "\x01" "8", nullptr},
        DecodeCase{"\\1234", "S4", nullptr},
        DecodeCase{"\\377", "\xff", nullptr},
        DecodeCase{"\\xff", "\xff", nullptr},
        DecodeCase{"\\X41", "A", nullptr},
        DecodeCase{"\\x0041", "A", nullptr},
        DecodeCase{"\\u20AC", "\xe2\x82\xac", nullptr},
        DecodeCase{"\\U0001F600", "\xf0\x9f\x98\x80", nullptr},
        DecodeCase{"\\U0010FFFF", "\xf4\x8f\xbf\xbf", nullptr},
        DecodeCase{"\\U00000041", "A", nullptr},
        DecodeCase{"a\\777b", "ab", "Value of \\777 exceeds 8 bits"},
        DecodeCase{"a\\x100z", "az", "Value of \\x100 exceeds 8 bits"},
        DecodeCase{"\\x1234567890123456789", "", "Value of \\x1234567890123456789 exceeds 8 bits"},
        DecodeCase{"ab\\x", "ab", "String cannot end with \\x"},
        DecodeCase{"\\xg1", "g1", "\\x cannot be followed by a non-hex digit: \\xg"},
        DecodeCase{"\\X-", "-", "\\x cannot be followed by a non-hex digit: \\X-"},
        DecodeCase{"\\u12G", "G", "\\u must be followed by 4 hex digits: \\u12"},
        DecodeCase{"\\u", "", "\\u must be followed by 4 hex digits: \\u"},
        DecodeCase{"\\U0012345", "", "\\U must be followed by 8 hex digits: \\U0012345"},
        DecodeCase{"\\U00110000x", "x", "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
        DecodeCase{"\\UFFFFFFFF", "FF", "Value of \\UFFFFFF exceeds Unicode limit (0x10FFFF)"},
        DecodeCase{"\\U0011FFFF", "", "Value of \\U0011FFFF exceeds Unicode limit (0x10FFFF)"},
        DecodeCase{"\\U02000000", "0", "Value of \\U0200000 exceeds Unicode limit (0x10FFFF)"},
        DecodeCase{"\\uD800!", "!", "surrogate character (0xD800-DFFF): \\uD800"},
        DecodeCase{"\\U0000DFFF", "", "surrogate character (0xD800-DFFF): \\U0000DFFF"},
        DecodeCase{"a\\qb", "ab", "Unknown escape sequence: \\q"},
        DecodeCase{"\\8", "", "Unknown escape sequence: \\8"},
        DecodeCase{"ab\\", "ab", "String cannot end with \\: ab\\"},
        DecodeCase{std::string("a\0\\q", 4), "a", nullptr}));

TEST(DecodeCEscapesTest, OneArgumentFormReturnsTheBytes) {
  EXPECT_EQ(DecodeCEscapes("\\x41\\n"), "A\n");
}

TEST(DecodeCEscapesTest, InPlaceMessageQuotesTheRewrittenSource) {
  char source[] = "\\x41z\\";
  testing::internal::CaptureStderr();
  EXPECT_EQ(DecodeCEscapes(source, source), 2);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("String cannot end with \\: Az41z\\\n"));
  EXPECT_STREQ(source, "Az");
}

TEST(DecodeCEscapesDeathTest, RequiresADestination) {
  // The cast selects the std::string overload; a bare nullptr would also convert to char*.
  EXPECT_DEATH(DecodeCEscapes("a", static_cast<std::string*>(nullptr)), "Check failed: dest ");
}

// The decoder agrees with Abseil's on every text both accept.
TEST(DecodeCEscapesTest, RandomTextsAgreeWithAbseil) {
  std::mt19937 random(17);
  // The backslash is listed three times so that escape sequences come up often.
  const std::string alphabet = "\\\\\\xXuU0178afAFgn'\"?q";
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Short enough that Abseil's hex accumulator cannot wrap.
    const size_t length = random() % 11;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    std::string expected;
    std::string error;
    if (!absl::CUnescape(text, &expected, &error)) continue;
    testing::internal::CaptureStderr();
    const std::string decoded = DecodeCEscapes(text);
    const std::string log = testing::internal::GetCapturedStderr();
    // A logged sequence was dropped from the result, so the two outputs could not be expected to
    // match.
    if (!log.empty()) continue;  // refused here, accepted there
    ++compared;
    ASSERT_EQ(decoded, expected) << text;
  }
  // Guards against a loop that skips nearly every text and so passes without comparing anything.
  EXPECT_GT(compared, 1000);
}

// ---------------------------------------------------------------------------
// UTF-8 and Base64.

TEST(EncodeUtf8CodePointTest, WritesOneToFourBytes) {
  // The values sit on both sides of each change in length, and 0xD800 shows that surrogates are
  // encoded, not refused.
  const struct {
    uint32_t code_point;
    const char* bytes;
  } kCases[] = {
      {0x41, "A"},           {0x7F, "\x7f"},           {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},   {0x800, "\xe0\xa0\x80"},  {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xed\xa0\x80"},
  };
  for (const auto& c : kCases) {
    char out[4];
    const int count = EncodeUtf8CodePoint(out, c.code_point);
    // The function writes no NUL, so the string is built from the returned count.
    EXPECT_EQ(std::string(out, count), c.bytes) << c.code_point;
  }
  // Zero is tested apart from the table, whose const char* column would read a zero byte as an
  // empty string.
  char zero[4];
  EXPECT_EQ(EncodeUtf8CodePoint(zero, 0), 1);
  EXPECT_EQ(zero[0], '\0');
}

TEST(Base64Test, EncodesWithAndWithoutPadding) {
  // The old content must be gone afterwards, since Base64 output replaces and does not append.
  std::string out = "junk";
  Base64EncodeUnpadded("abc", &out);
  EXPECT_EQ(out, "YWJj");
  Base64EncodeUnpadded("ab", &out);
  EXPECT_EQ(out, "YWI");
  Base64EncodeUnpadded("", &out);
  EXPECT_EQ(out, "");

  static constexpr char kUrlSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const unsigned char bytes[] = {0xfb, 0xff, 0x61};
  EXPECT_EQ(Base64EncodeInto(bytes, 2, &out, true, kUrlSafe), 4u);
  // The bits of fb ff split into 62, 63 and 60, the last filled with two zero bits: '-', '_' and
  // '8', then one '=' to reach four characters.
  EXPECT_EQ(out, "-_8=");
  EXPECT_EQ(Base64EncodeInto(bytes, 3, &out, false, kUrlSafe), 4u);
  EXPECT_EQ(out, "-_9h");
}

TEST(Base64Test, RandomBytesMatchAbseil) {
  std::mt19937 random(17);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(random()));
    std::string padded;
    Base64EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &padded,
                     true, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    ASSERT_EQ(padded, absl::Base64Escape(bytes));
    std::string unpadded;
    Base64EncodeUnpadded(bytes, &unpadded);
    // Without padding, find returns npos and substr keeps the whole string.
    ASSERT_EQ(unpadded, padded.substr(0, padded.find('=')));
  }
}

}  // namespace
