/*
 * Checks the UTF-8 library by feeding it byte-escaped literals and comparing exact output bytes,
 * prefix lengths, exit codes and log text. Validity tests come first, then repair, conversions,
 * width changes and escaping. String forms are compared by their result alone, while buffer forms
 * are also checked through the consumed and filled counts, with filled delimiting the written part
 * of dst. Repair is additionally compared with Python's codec on generated bytes. Literals are
 * split after a hex escape when the next character is itself a hex digit, since the escape would
 * otherwise absorb it.
 */
#include "util/utf8/internal/unilib.h"

#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/utf8_tables.h"

namespace {

TEST(InterchangeTest, CodePoints) {
  const std::vector<std::pair<int, bool>> cases = {
      {0x09, true},   {0x0B, false},   {0x7F, false},     {0x9F, false},
      {0xA0, true},   {0xD800, false}, {0xFDCF, true},    {0xFDD0, false},
      {0xFDEF, false}, {0xFDF0, true}, {0xFFFE, false},   {0x10FFFF, false},
      {0x10FFFD, true}, {-1, false},   {0x110000, false}, {0x20, true},
  };
  for (const auto& [c, valid] : cases) {
    EXPECT_EQ(IsInterchangeValidCodePoint(c), valid) << std::hex << c;
  }
  EXPECT_TRUE(IsInterchangeValid("a\xE2\x82\xAC\t"));
  EXPECT_FALSE(IsInterchangeValid("a\x01"));
  // EF BF BF is well-formed UTF-8 for U+FFFF, but that code point is not interchange-valid, so the
  // prefix ends after "ab".
  EXPECT_EQ(InterchangeValidPrefixLength("ab\xEF\xBF\xBF"), 2);
}

TEST(CleanAsciiTest, PrefixLength) {
  EXPECT_TRUE(IsCleanAscii("hello, world\t\r\n"));
  EXPECT_FALSE(IsCleanAscii("hello\x7F"));
  // The stops at 16, 7 and 8 sit on or next to multiples of eight, where a scan working in blocks
  // would be most likely to miscount.
  EXPECT_EQ(CleanAsciiPrefixLength("0123456789abcdef\x0B"), 16);
  EXPECT_EQ(CleanAsciiPrefixLength("0123456\x01" "89abcdef"), 7);
  EXPECT_EQ(CleanAsciiPrefixLength("01234567\xC3\xA9"), 8);
  EXPECT_EQ(CleanAsciiPrefixLength(""), 0);
  for (int b = 0; b < 256; ++b) {
    // The byte under test sits at offset 11 of a 16-byte text (11 + 1 + 4), so a clean byte gives
    // 16 and any other gives 11. Building a std::string keeps the length right when b is 0.
    const std::string text = std::string(11, 'x') + static_cast<char>(b) + "yyyy";
    const bool clean = b == 9 || b == 10 || b == 12 || b == 13 || (b >= 0x20 && b <= 0x7E);
    EXPECT_EQ(CleanAsciiPrefixLength(text), clean ? 16 : 11) << b;
  }
}

TEST(BoundaryTest, TruncateAndFirstCharacter) {
  // Offset 3 falls inside the three-byte character that starts at 1, so the cut moves back to 1;
  // offset 4 is just past it and stays.
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82\xAC", 3), 1);
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82\xAC", 4), 4);
  EXPECT_EQ(TruncateToCharBoundary("a", 1), 1);
  // With nothing but continuation bytes there is no character start to find, and the result stops
  // at 0.
  EXPECT_EQ(TruncateToCharBoundary("\x80\x80", 2), 0);
  EXPECT_EQ(TruncateToCharBoundary("abc", 0), 0);
  EXPECT_TRUE(SameFirstCharacter("\xE2\x82\xAC" "a", "\xE2\x82\xAC" "b"));
  EXPECT_FALSE(SameFirstCharacter("\xE2\x82\xAC", "\xE2\x82\xAD"));
  EXPECT_FALSE(SameFirstCharacter("\xE2\x82\xAC", "\xE2\x82"));
}

TEST(RepairTest, ReplacesEveryBadByte) {
  EXPECT_EQ(FixUtf8("a\xE2\x82", 3, ' '), "a  ");
  EXPECT_EQ(FixUtf8("\xC0\x80" "b", 3, '?'), "??b");
  EXPECT_EQ(FixUtf8("ok\xC3\xA9", 4, '?'), "ok\xC3\xA9");
  std::string text = "\xFF" "a\xED\xA0\x80";
  FixUtf8InPlace(&text, '_');
  // ED A0 80 would encode a surrogate, so all three bytes are bad and each gets its own
  // underscore; the repair keeps the length at five.
  EXPECT_EQ(text, "_a___");
  FixUtf8InPlace(nullptr, '_');
  std::string scratch;
  const absl::string_view good = "fine";
  // Comparing data pointers, not contents, proves that well-formed text is returned as is and not
  // by way of scratch.
  EXPECT_EQ(FixUtf8View(good, &scratch, '?').data(), good.data());
  EXPECT_EQ(FixUtf8View("b\xFF", &scratch, '?'), "b?");
  // One control byte plus the three bytes of U+FFFF give four spaces.
  EXPECT_EQ(FixInterchange("a\x01\xEF\xBF\xBF" "b", ' '), "a    b");
  std::string in_place = "\x7F\xC3\xA9";
  FixInterchangeInPlace(&in_place, '.');
  EXPECT_EQ(in_place, ".\xC3\xA9");
}

TEST(RepairTest, MaximalSubpartsBecomeFffd) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A subpart is maximal while it could still begin a valid character. E2 82 could, so it yields
  // one U+FFFD; F0 must be followed by 90 to BF, so in F0 80 80 each byte stands alone and yields
  // three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE2\x82\x41", fffd + "A"},
      {"\xC0\x80", fffd + fffd},
      {"\xF0\x80\x80", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"x\xF4\x8F\xBF", "x" + fffd},
      {"\xF1\x80\x41", fffd + "A"},
      {"good", "good"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ReplaceInvalidWithFffd(in), out) << absl::CHexEscape(in);
    std::string text = in;
    ReplaceInvalidWithFffdInPlace(&text);
    EXPECT_EQ(text, out);
  }
}

// Python's strict codec agrees on well-formedness, and its "replace" handler
// substitutes maximal subparts the same way.
TEST(RepairTest, AgreesWithPythonsCodec) {
  // pybind11 objects need a live interpreter; declared before scope, this one is destroyed after
  // it.
  orbin::testing::EmbeddedPython python;
  pybind11::dict scope;
  pybind11::exec(R"(
def replaced(b):
    return b.decode('utf-8', 'replace').encode('utf-8')

def strict_ok(b):
    try:
        b.decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False
)",
                 scope);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = 0; i < 24; ++i) {
      // Values below 0x60 fold into 80 to BF (0x45 becomes 0x85), 0x60 to 0x6F become ASCII 0x20
      // to 0x2F, and the rest stay as drawn, which supplies the lead bytes.
      const int b = byte(rng);
      // Mostly continuation and lead bytes, where the cases are.
      text.push_back(static_cast<char>(b < 0x60 ? 0x80 + b % 0x40 : b < 0x70 ? b - 0x40 : b));
    }
    // Passed as bytes because pybind11 would decode a std::string as UTF-8 to make a str, and fail
    // on ill-formed text.
    const pybind11::bytes bytes(text);
    ASSERT_EQ(ReplaceInvalidWithFffd(text), scope["replaced"](bytes).cast<std::string>())
        << absl::CHexEscape(text);
    ASSERT_EQ(IsWellFormedUtf8(text.data(), static_cast<int>(text.size())),
              scope["strict_ok"](bytes).cast<bool>())
        << absl::CHexEscape(text);
  }
}

TEST(RepairDeathTest, Preconditions) {
  char dst[2];
  EXPECT_DEATH(FixUtf8Into("abc", 3, ' ', dst, 2), "dst_bytes >= src_bytes");
  // The sizes match here, so only the replace_char check can fire.
  EXPECT_DEATH(FixUtf8Into("ab", 2, '\n', dst, 2),
               "replace_char >= 0x20 && replace_char <= 0x7E");
  EXPECT_DEATH(FixInterchangeInto("abc", 3, ' ', dst, 2), "dst_bytes >= src_bytes");
}

TEST(ConversionTest, StringForms) {
  EXPECT_EQ(ToLower("HeLLo \xC3\x89T\xC3\x89"), "hello \xC3\xA9t\xC3\xA9");
  // Upper-casing leaves U+00DF alone, whereas folding below expands it to "ss".
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e \xC7\x85"), "STRA\xC3\x9F" "E \xC7\x84");
  EXPECT_EQ(ToTitle("\xC7\x86x"), "\xC7\x85X");
  EXPECT_EQ(FoldCase("Stra\xC3\x9F" "e"), "strasse");
  // Full-width A becomes "a", and half-width U+FF76 with its voiced mark U+FF9E combines into the
  // single U+30AC.
  EXPECT_EQ(ToLowerNormalized("\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E", true, nullptr),
            "a\xE3\x82\xAC");
  EXPECT_EQ(ToLowerNormalized("\xEF\xBD\xB6\xEF\xBE\x9E", false, nullptr),
            "\xEF\xBD\xB6\xEF\xBE\x9E");
  EXPECT_EQ(ToLower(""), "");
}

TEST(ConversionTest, StringFormsGrowTheirBuffers) {
  // U+0130 folds to three bytes: 600 of them outgrow every first guess.
  std::string in;
  for (int i = 0; i < 600; ++i) in += "\xC4\xB0";
  std::string folded;
  for (int i = 0; i < 600; ++i) folded += "i\xCC\x87";
  EXPECT_EQ(FoldCase(in), folded);
  // Each three-byte U+FF02 becomes the six bytes of "&quot;", so 900 bytes grow to 1800.
  std::string quotes, escaped;
  for (int i = 0; i < 300; ++i) {
    quotes += "\xEF\xBC\x82";
    escaped += "&quot;";
  }
  EXPECT_EQ(FullWidthToHalfWidth(quotes, false), escaped);
}

TEST(ConversionTest, InvalidInputIsLoggedAndRepaired) {
  testing::internal::CaptureStderr();
  // C3 needs a continuation byte and 0x28 is "(", so only C3 turns into a space.
  EXPECT_EQ(ToLower("\xC3\x28"), " (");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid UTF-8: \\xc3("), std::string::npos) << log;

  char dst[8];
  int consumed, filled;
  testing::internal::CaptureStderr();
  // Bad input does not change the exit code: the repaired "a z" is converted to the end.
  EXPECT_EQ(ToUpperInto("a\xFF" "z", 3, dst, 8, &consumed, &filled), kExitDone);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid UTF-8: a\\xffz"),
            std::string::npos);
  EXPECT_EQ(std::string(dst, filled), "A Z");
}

TEST(ConversionTest, FoldCaseIntoLogsAtMost256Bytes) {
  const std::string in = std::string(300, 'A') + "\xFF";
  std::string out(400, '\0');
  int consumed, filled;
  testing::internal::CaptureStderr();
  FoldCaseInto(in.data(), static_cast<int>(in.size()), out.data(), 400, &consumed, &filled);
  const std::string log = testing::internal::GetCapturedStderr();
  // The first search finds 256 logged letters and the second rules out a 257th, while the output
  // still covers all 301 bytes.
  EXPECT_NE(log.find("Invalid UTF-8: " + std::string(256, 'A')), std::string::npos);
  EXPECT_EQ(log.find(std::string(257, 'A')), std::string::npos);
  EXPECT_EQ(out.substr(0, filled), std::string(300, 'a') + " ");
}

TEST(ConversionTest, BufferFormsWithOffsetMap) {
  OffsetMap map;
  char dst[32];
  int consumed, filled;
  const std::string in = "A\xC4\xB0Z";
  EXPECT_EQ(ToLowerInto(in.data(), 4, dst, 32, &consumed, &filled, &map), kExitDone);
  EXPECT_EQ(std::string(dst, filled), "aiz");
  // U+0130 shrinks from two bytes to "i", so Z moves from offset 3 to 2, and back again.
  EXPECT_EQ(map.MapForward(3), 2);
  EXPECT_EQ(map.MapBack(2), 3);
  OffsetMap kana;
  const std::string half = "\xEF\xBD\xB6\xEF\xBE\x9E";
  EXPECT_EQ(ToLowerNormalizedInto(half.data(), 6, true, dst, 32, &consumed, &filled, &kana),
            kExitDone);
  EXPECT_EQ(std::string(dst, filled), "\xE3\x82\xAC");
  // Six source bytes become three: three kept in length, three removed.
  EXPECT_EQ(kana.DebugString(), "{Offsetmap icu::Edits: =3 -3}");
}

struct WidthCase {
  std::string in;
  bool plain_text;
  std::string out;
};

TEST(WidthTest, FullWidthToHalfWidth) {
  const std::vector<WidthCase> cases = {
      {"\xEF\xBC\x82", false, "&quot;"},
      {"\xEF\xBC\x82", true, "\""},
      {"\xEF\xBC\x86\xEF\xBC\x87\xEF\xBC\x9C\xEF\xBC\x9E", false, "&amp;&apos;&lt;&gt;"},
      {"\xE3\x80\x80", true, " "},
      {"\xEF\xBC\x81", true, "!"},
      {"\xEF\xBD\x9F", true, "\xE2\xA6\x85"},
      {"\xEF\xBF\xA6", true, "\xE2\x82\xA9"},
      {"\xEF\xBF\xA3", true, "\xC2\xAF"},
      {"ab\xEF\xBC\xA1" "c", true, "abAc"},
      {"\xE3\x82\xA2", true, "\xE3\x82\xA2"},
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(FullWidthToHalfWidth(c.in, c.plain_text), c.out) << absl::CHexEscape(c.in);
  }
  // U+FF01 is neither letter nor digit, so it stays full-width here, though FullWidthToHalfWidth
  // turns it into "!".
  EXPECT_EQ(FullWidthAlnumToAscii("\xEF\xBC\x90\xEF\xBC\xBA\xEF\xBD\x9A\xEF\xBC\x81"),
            "0Zz\xEF\xBC\x81");
}

TEST(WidthTest, KatakanaToHalfWidth) {
  // Voiced kana split into a base and a mark, so U+30AC grows from three bytes to six.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE3\x82\xA2", "\xEF\xBD\xB1"},                              // U+30A2
      {"\xE3\x82\xAC", "\xEF\xBD\xB6\xEF\xBE\x9E"},                  // U+30AC
      {"\xE3\x83\xB4", "\xEF\xBD\xB3\xEF\xBE\x9E"},                  // U+30F4
      {"\xE3\x83\xB7", "\xEF\xBE\x9C\xEF\xBE\x9E"},                  // U+30F7
      {"\xE3\x83\x91", "\xEF\xBE\x8A\xEF\xBE\x9F"},                  // U+30D1
      {"\xE3\x80\x8E\xE3\x80\x8F", "\xEF\xBD\xA2\xEF\xBD\xA3"},      // U+300E, U+300F
      {"\xE3\x82\x9B", "\xEF\xBE\x9E"},                              // U+309B
      {"\xE3\x83\xAE\xE3\x83\xB5", "\xE3\x83\xAE\xE3\x83\xB5"},      // U+30EE, U+30F5 stay
      {"\xE3\x80\x81x", "\xEF\xBD\xA4x"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(KatakanaToHalfWidth(in), out) << absl::CHexEscape(in);
  }
}

TEST(WidthTest, ScanThenReplaceNeedsRoom) {
  char dst[2];
  // Starting at -1 shows that the zero counts are really written. The result "!" would fit in two
  // bytes, but the call refuses because dst_len is below the input length of 3.
  int consumed = -1, filled = -1;
  EXPECT_EQ(FullWidthToHalfWidthInto("\xEF\xBC\x81", 3, dst, 2, true, &consumed, &filled),
            kExitOutputFull);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(filled, 0);
}

TEST(EscapeTest, Literals) {
  EXPECT_EQ(EscapeUtf8("a\xC3\xA9\xF0\x9F\x98\x80"), "a\\u00E9\\U0001F600");
  EXPECT_EQ(EscapeUtf8("\t"), "\\t");
  EXPECT_EQ(EscapeUtf8("\x7F"), "\\u007F");
  EXPECT_EQ(EscapeUtf8("\"'\\\n\r"), "\\\"\\'\\\\\\n\\r");
  char dst[8];
  int consumed, filled;
  // "ab" takes two bytes and the escape six, so 7 leaves the escape out whole and 8 fits exactly.
  EXPECT_EQ(EscapeUtf8Into("ab\xC3\xA9", 4, dst, 7, &consumed, &filled), kExitOutputFull);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(std::string(dst, filled), "ab");
  EXPECT_EQ(EscapeUtf8Into("ab\xC3\xA9", 4, dst, 8, &consumed, &filled), kExitDone);
  EXPECT_EQ(std::string(dst, filled), "ab\\u00E9");
}

}  // namespace
