/*
 * Checks the rune functions by table, by round trip and against ICU. Malformed byte sequences run
 * through the bounded decoder, and through the unbounded one when the whole string is given; then
 * each code point is encoded and decoded back. Rune strings and UTF-8 strings are tried on small
 * buffers whose offsets can be counted by hand. The class and case lookups are checked first on
 * chosen runes, then against ICU over three planes, leaving out what was assigned or changed after
 * Unicode 6.1.
 */
#include "util/utf8/internal/rune.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "gtest/gtest.h"

namespace {

struct DecodeCase {
  std::string bytes;
  int length;  // for DecodeRuneBounded; -1: the whole string
  Rune rune;
  int consumed;
};

TEST(DecodeRuneTest, MalformedFormsAndLengths) {
  const std::vector<DecodeCase> cases = {
      {"\x41", -1, 0x41, 1},
      {"\xC0\x80", -1, kRuneError, 1},          // overlong 0
      {"\xE0\x80\x80", -1, kRuneError, 1},      // overlong
      {"\xED\xA0\x80", -1, 0xD800, 3},          // surrogates pass through
      {"\xF4\x90\x80\x80", -1, kRuneError, 1},  // above U+10FFFF
      {"\xF8\x88\x80\x80", -1, kRuneError, 1},
      {std::string("\x80\0", 2), -1, kRuneError, 1},  // stray continuation byte
      {"\xEF\xBF\xBD", -1, 0xFFFD, 3},
      {"\xF0\x9F\x98\x80", -1, 0x1F600, 4},
      {"\xE2\x82", 2, kRuneError, 0},           // proper prefix
      {"\xE2\x41", 2, kRuneError, 1},
      {"\xC3", 1, kRuneError, 0},
      {"\xF8\x80\x80", 3, kRuneError, 0},       // length tests come first
      {"\x41", 0, kRuneError, 0},
  };
  for (const DecodeCase& c : cases) {
    // Starts from a value no case expects, so a decoder that left it unset would show.
    Rune rune = -1;
    const int length = c.length < 0 ? static_cast<int>(c.bytes.size()) : c.length;
    EXPECT_EQ(DecodeRuneBounded(&rune, c.bytes.data(), length), c.consumed) << c.bytes;
    EXPECT_EQ(rune, c.rune) << c.bytes;
    // Cases with a length of their own test the limit, which DecodeRune does not have.
    if (c.length < 0) {
      EXPECT_EQ(DecodeRune(&rune, c.bytes.c_str()), c.consumed) << c.bytes;
      EXPECT_EQ(rune, c.rune);
    }
  }
}

TEST(DecodeRuneTest, ValidRuneTellsGenuineReplacementCharacter) {
  Rune rune;
  int consumed;
  EXPECT_TRUE(DecodeValidRune("\xEF\xBF\xBD", 3, &rune, &consumed));
  EXPECT_EQ(consumed, 3);
  // With one byte the decoder reports 0 consumed, with two it reports 1; both are invalid.
  EXPECT_FALSE(DecodeValidRune("\xFF", 1, &rune, &consumed));
  EXPECT_FALSE(DecodeValidRune("\xFF\x41", 2, &rune, &consumed));
  EXPECT_EQ(consumed, 1);
}

TEST(DecodeRuneTest, RoundTripsEveryRune) {
  for (Rune r = 0; r <= kRuneMax; ++r) {
    char buffer[kUtfMax];
    const int n = EncodeRune(buffer, &r);
    ASSERT_EQ(n, RuneLength(r));
    Rune back;
    ASSERT_EQ(DecodeRuneBounded(&back, buffer, n), n);
    ASSERT_EQ(back, r);
    ASSERT_TRUE(IsFullRune(buffer, n));
    // No shorter prefix may count as whole, the empty one included.
    for (int prefix = 0; prefix < n; ++prefix) ASSERT_FALSE(IsFullRune(buffer, prefix));
  }
}

TEST(EncodeRuneTest, UnencodableRunesBecomeReplacementCharacter) {
  for (Rune r : {-1, 0x110000}) {
    char buffer[kUtfMax];
    EXPECT_EQ(EncodeRune(buffer, &r), 3);
    EXPECT_EQ(std::string(buffer, 3), "\xEF\xBF\xBD");
    EXPECT_EQ(RuneLength(r), 3);
  }
  const Rune surrogate = 0xD800;
  char buffer[kUtfMax];
  ASSERT_EQ(EncodeRune(buffer, &surrogate), 3);
  EXPECT_EQ(std::string(buffer, 3), "\xED\xA0\x80");
  const Rune runes[] = {0x41, 0xE9, 0x20AC, 0x1F600};
  // 1 + 2 + 3 + 4 bytes, one rune of each length.
  EXPECT_EQ(RunesLength(runes, 4), 10);
  EXPECT_EQ(RunesLength(runes, 0), 0);
}

TEST(IsFullRuneTest, LooksAtTheLeadByteOnly) {
  EXPECT_TRUE(IsFullRune("\x41", 1));
  EXPECT_FALSE(IsFullRune("\xE2", 1));
  EXPECT_FALSE(IsFullRune("\xE2\x82", 2));
  EXPECT_FALSE(IsFullRune("\xF0\x9F\x98", 3));
  EXPECT_TRUE(IsFullRune("\xF0\x9F\x98\x80", 4));
  // The lead byte asks for three bytes and three are there; that they are no continuation bytes
  // does not matter.
  EXPECT_TRUE(IsFullRune("\xE2\x41\x41", 3));
  EXPECT_FALSE(IsFullRune("\x41", 0));
}

TEST(RuneStringTest, CopyCompareAndFind) {
  // Filled with 9 so that the zeros seen afterwards must come from the padding.
  Rune dst[5] = {9, 9, 9, 9, 9};
  const Rune seven[] = {7, 0};
  RuneStringCopyN(dst, seven, 5);
  EXPECT_EQ(std::vector<Rune>(dst, dst + 5), (std::vector<Rune>{7, 0, 0, 0, 0}));

  // Runes compare as signed: taken as unsigned, -1 would sort above 1.
  const Rune minus[] = {-1, 0};
  const Rune plus[] = {1, 0};
  EXPECT_EQ(RuneStringCompare(minus, plus), -1);
  EXPECT_EQ(RuneStringCompare(plus, minus), 1);
  EXPECT_EQ(RuneStringCompareN(minus, plus, 0), 0);

  Rune text[8] = {1, 0};
  const Rune more[] = {2, 3, 4, 0};
  RuneStringAppendN(text, more, 2);
  EXPECT_EQ(std::vector<Rune>(text, text + 4), (std::vector<Rune>{1, 2, 3, 0}));
  // 1 2 3 followed by 2 3 4 makes six runes, and with the terminator fills seven of the eight
  // slots.
  RuneStringAppend(text, more);
  EXPECT_EQ(RuneStringLength(text), 6);
  EXPECT_EQ(RuneStringFind(text, 3), text + 2);
  EXPECT_EQ(RuneStringFindLast(text, 3), text + 4);
  EXPECT_EQ(RuneStringFind(text, 0), text + 6);
  EXPECT_EQ(RuneStringFindLast(text, 0), text + 6);
  EXPECT_EQ(RuneStringFind(text, 9), nullptr);
  // The 3 at index 2 is followed by 2, so the search has to go on to index 4.
  const Rune needle[] = {3, 4, 0};
  EXPECT_EQ(RuneStringFindString(text, needle), text + 4);
  const Rune empty[] = {0};
  EXPECT_EQ(RuneStringFindString(text, empty), text);

  Rune* copy = RuneStringDuplicate(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(RuneStringCompare(copy, text), 0);
  free(copy);
}

TEST(RuneStringTest, CopyToEndStopsBeforeTheEnd) {
  const Rune src[] = {1, 2, 3, 4, 0};
  Rune dst[3];
  EXPECT_EQ(RuneStringCopyToEnd(dst, dst + 3, src), dst + 2);
  EXPECT_EQ(std::vector<Rune>(dst, dst + 3), (std::vector<Rune>{1, 2, 0}));
  const Rune two[] = {1, 2, 0};
  Rune exact[3];
  // An exact fit returns the slot after the terminator, which here is the end itself.
  EXPECT_EQ(RuneStringCopyToEnd(exact, exact + 3, two), exact + 3);
  EXPECT_EQ(RuneStringCopyToEnd(dst, dst, src), dst);
}

TEST(Utf8StringTest, CountFindAndCopy) {
  EXPECT_EQ(Utf8RuneCount("a\xE2\x82\xAC\xFF"), 3);
  EXPECT_EQ(Utf8RuneCountN("\xE2\x82\xAC\x41", 3), 1);
  EXPECT_EQ(Utf8RuneCountN("\xE2\x82\xAC\x41", 2), 0);
  EXPECT_EQ(Utf8RuneCountN("\xE2\x82\xAC\x41", 0), 0);

  // Byte offsets: x at 0, the first euro sign at 1 to 3, y at 5, the second euro sign at 7 to 9, z
  // at 11, the terminator at 12.
  const char* text = "x\xE2\x82\xAC y \xE2\x82\xAC z";
  EXPECT_EQ(Utf8FindRune(text, 0x20AC), text + 1);
  EXPECT_EQ(Utf8FindLastRune(text, 0x20AC), text + 7);
  EXPECT_EQ(Utf8FindRune(text, 'y'), text + 5);
  EXPECT_EQ(Utf8FindRune(text, 0), text + 12);
  EXPECT_EQ(Utf8FindRune(text, 0xE9), nullptr);
  EXPECT_EQ(Utf8FindString(text, "\xE2\x82\xAC z"), text + 7);
  EXPECT_EQ(Utf8FindString(text, "y "), text + 5);
  EXPECT_EQ(Utf8FindString(text, "\xC3\xA9"), nullptr);

  char dst[4];
  // All four slots fill without a terminator, so c at index 2 gives way to it.
  EXPECT_EQ(Utf8CopyToEnd(dst, dst + 4, "abcdef"), dst + 2);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(Utf8CopyToEnd(dst, dst + 4, "ab"), dst + 2);
  EXPECT_STREQ(dst, "ab");
  char euro[4];
  EXPECT_EQ(Utf8CopyToEnd(euro, euro + 4, "a\xE2\x82\xAC"), euro + 1);
  EXPECT_STREQ(euro, "a");
}

TEST(RuneClassTest, SampleRows) {
  EXPECT_EQ(ToUpperRune('a'), 'A');
  EXPECT_EQ(ToUpperRune(0xB5), 0x39C);
  EXPECT_EQ(ToLowerRune(0x130), 'i');
  EXPECT_EQ(ToLowerRune(0x212A), 'k');
  // 0x1C4, 0x1C5 and 0x1C6 are the upper, title and lower form of one letter, so title case
  // differs from upper case here.
  EXPECT_EQ(ToTitleRune(0x1C6), 0x1C5);
  EXPECT_EQ(ToUpperRune(0x1C5), 0x1C4);
  EXPECT_EQ(ToUpperRune(-5), -5);
  EXPECT_EQ(ToUpperRune(0xFF), 0x178);
  EXPECT_EQ(ToUpperRune(0x131), 'I');
  EXPECT_EQ(ToUpperRune(0x101), 0x100);
  EXPECT_EQ(ToLowerRune(0x100), 0x101);
  EXPECT_EQ(ToLowerRune(0x10A0), 0x2D00);
  EXPECT_EQ(ToLowerRune(0x10400), 0x10428);
  EXPECT_EQ(ToUpperRune(0x10D0), 0x10D0);  // Georgian gained capitals after 6.1
  EXPECT_EQ(ToLowerRune(0x13A0), 0x13A0);  // and so did Cherokee
  EXPECT_EQ(IsTitleRune('A'), 1);
  EXPECT_EQ(IsTitleRune(0x1C4), 0);
  EXPECT_EQ(IsTitleRune(0x1C5), 1);
  EXPECT_EQ(IsUpperRune(0x1C5), 0);
  EXPECT_EQ(IsUpperRune(0x100), 1);
  EXPECT_EQ(IsUpperRune(0x101), 0);
  EXPECT_EQ(IsUpperRune(0x2160), 1);
  EXPECT_EQ(IsLowerRune(0x24D0), 1);
  EXPECT_EQ(IsSpaceRune(0x180E), 0);
  EXPECT_EQ(IsSpaceRune(0xFEFF), 1);
  EXPECT_EQ(IsSpaceRune(0x0B), 1);
  EXPECT_EQ(IsIdeographicRune(0x9FBB), 1);
  EXPECT_EQ(IsIdeographicRune(0x9FBC), 0);
  EXPECT_EQ(IsDigitRune(0x1D7FF), 1);
  EXPECT_EQ(IsDigitRune(0x19DA), 0);
  EXPECT_EQ(IsLetterRune(0x2FA1D), 1);
  EXPECT_EQ(IsLetterRune(0x19B0), 0);  // a vowel sign in 6.1
  EXPECT_EQ(IsLetterRune(0x1885), 1);
  EXPECT_EQ(IsLetterRune(0x2A6D7), 0);
}

// Every code point that 6.1 assigned and whose data did not change since
// agrees with ICU.
TEST(RuneClassTest, AgreesWithIcuOnUnchangedCodePoints) {
  auto assigned_61 = [](UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    // ICU gives age 0.0 to unassigned code points, so the first test drops those; the second keeps
    // versions up to 6.1.
    return (age[0] != 0 || age[1] != 0) && (age[0] < 6 || (age[0] == 6 && age[1] <= 1));
  };
  auto changed_since = [](UChar32 c) {
    // Left out because their case partner or class changed after 6.1, as with the Georgian and
    // Cherokee letters checked above.
    return (c >= 0x10D0 && c <= 0x10FF) || (c >= 0x13A0 && c <= 0x13F5) ||
           (c >= 0x19B0 && c <= 0x19C9) || c == 0x1885 || c == 0x1886;
  };
  for (UChar32 c = 0; c < 0x30000; ++c) {
    if (!assigned_61(c) || changed_since(c)) continue;
    const int type = u_charType(c);
    // & binds tighter than ?:, so the mask test is the condition.
    ASSERT_EQ(IsLetterRune(c), U_GET_GC_MASK(c) & U_GC_L_MASK ? 1 : 0) << std::hex << c;
    ASSERT_EQ(IsDigitRune(c), type == U_DECIMAL_DIGIT_NUMBER ? 1 : 0) << std::hex << c;
    const UChar32 upper = u_toupper(c);
    // A partner that came after 6.1 cannot be in the tables, so the rune is then expected to map
    // to itself.
    ASSERT_EQ(ToUpperRune(c), assigned_61(upper) ? upper : c) << std::hex << c;
    const UChar32 lower = u_tolower(c);
    ASSERT_EQ(ToLowerRune(c), assigned_61(lower) ? lower : c) << std::hex << c;
  }
}

}  // namespace
