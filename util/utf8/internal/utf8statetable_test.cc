/*
 * Tests a table-driven UTF-8 scanner, property lookups and the case and width converters, partly
 * with fixed cases and partly against ICU or a formula. Small helpers encode code points, build
 * broken text and work out the expected answers, while a shared function-pointer signature lets
 * Convert and ExpectEveryCodePoint drive the different converters. Checks on scans and conversions
 * look at the exit code together with the number of input bytes consumed, because a caller resumes
 * or reports from that offset. ICU may carry newer Unicode data than the tables, so expected
 * single-character mappings are cut off at version 13.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/utf8_tables.h"

namespace {

#include "util/utf8/internal/utf8_test_tables.inc"

// Encodes without checking, so a surrogate comes out as three bytes (U+D800 as ED A0 80) instead
// of failing. The sweep over the interchange table relies on that. Four bytes are enough up to
// U+10FFFF.
std::string Utf8(UChar32 c) {
  char buffer[4];
  int n = 0;
  U8_APPEND_UNSAFE(buffer, n, c);
  return std::string(buffer, n);
}

// ICU reports age 0.0 for an unassigned code point, so that value has to be excluded before the
// upper limit is applied. Noncharacters and surrogates have an age too and count as assigned here.
bool AssignedIn13(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return (age[0] != 0 || age[1] != 0) && age[0] <= 13;
}

// ---- Scanning and validity -------------------------------------------------

struct ScanCase {
  std::string text;
  int exit;
  // Length of the accepted prefix, which is also the offset where the offending character starts,
  // not the byte at which the error shows. For "a" followed by a truncated E2 82 it is 1.
  int consumed;
};

TEST(ScanUtf8Test, InterchangeValidTable) {
  // Rejected means well-formed but not wanted, malformed means not UTF-8. U+FFFE is rejected, for
  // example, while C0 80 is malformed because it is an overlong form. The two long texts check
  // that the stop is exact after a run of plain ASCII: 16 letters, then 01, gives 16.
  const std::vector<ScanCase> cases = {
      {"a\xE2\x82\xAC", kExitDone, 4},
      {std::string(1, '\0'), kExitRejected, 0},
      {"\x7F", kExitRejected, 0},
      {"\xEF\xB7\x90", kExitRejected, 0},      // U+FDD0
      {"\xEF\xBF\xBE", kExitRejected, 0},      // U+FFFE
      {"\xF0\x9F\xBF\xBF", kExitRejected, 0},  // U+1FFFF
      {"\xED\xA0\x80", kExitRejected, 0},      // a surrogate
      {"\xC0\x80", kExitMalformed, 0},
      {"\xE0\x80\x80", kExitMalformed, 0},
      {"\xF4\x90\x80\x80", kExitMalformed, 0},
      {"\xF5\x80\x80\x80", kExitMalformed, 0},
      {"\x80", kExitMalformed, 0},
      {"a\xE2\x82", kExitMalformed, 1},
      {"", kExitDone, 0},
      {"abcdefghijklmnop\x01qrs", kExitRejected, 16},
      {"abcdefgh\xC2\x85 long enough", kExitRejected, 8},
  };
  for (const ScanCase& c : cases) {
    // Starts at a value no scan should return, so a scan that leaves the count unwritten fails,
    // even where 0 is expected.
    int consumed = -1;
    EXPECT_EQ(ScanUtf8(&kInterchangeValidTable, c.text.data(), static_cast<int>(c.text.size()),
                       &consumed),
              c.exit)
        << absl::CHexEscape(c.text);
    EXPECT_EQ(consumed, c.consumed) << absl::CHexEscape(c.text);
  }
}

// States the table's rule as a formula, independent of the generated data. U+000B is left out of
// the accepted controls.
bool IsInterchangeValid(UChar32 c) {
  if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || (c >= 0x20 && c <= 0x7E)) return true;
  // The accepted characters below 0xA0 have already returned, so the first condition catches the
  // other controls, DEL and U+0080 to U+009F.
  if (c < 0xA0 || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  // Drops the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, so U+1FFFF is
  // refused just as U+FFFF is.
  return (c & 0xFFFE) != 0xFFFE;
}

TEST(ScanUtf8Test, InterchangeValidTableOnEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // The two letters in front make a rejection report offset 2, which tells a correct count apart
    // from a plain zero.
    const std::string text = "ab" + Utf8(c);
    int consumed;
    const int e = ScanUtf8(&kInterchangeValidTable, text.data(), static_cast<int>(text.size()),
                           &consumed);
    if (IsInterchangeValid(c)) {
      ASSERT_EQ(e, kExitDone) << std::hex << c;
      ASSERT_EQ(consumed, static_cast<int>(text.size()));
    } else {
      // This covers surrogates as well: the table treats their three-byte form as rejected, not as
      // malformed.
      ASSERT_EQ(e, kExitRejected) << std::hex << c;
      ASSERT_EQ(consumed, 2);
    }
  }
}

TEST(WellFormedTest, Cases) {
  // The cases sit on both sides of the limits. ED 9F BF is U+D7FF, the last code point before the
  // surrogates, and F4 8F BF BF is U+10FFFF. The latter is a noncharacter yet well-formed, so this
  // check is looser than the interchange table.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"\xE0\x9F\x80", false},
      {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},
      {"\xC1\x81", false},
      {"abc\xE2\x82", false},
  };
  for (const auto& [text, valid] : cases) {
    const int len = static_cast<int>(text.size());
    EXPECT_EQ(IsWellFormedUtf8(text.data(), len), valid) << absl::CHexEscape(text);
    EXPECT_EQ(CheckWellFormedUtf8Bytes(text.data(), text.data() + len), valid);
  }
  // The two bytes after "abc" begin a three-byte character that never ends, so the span stops
  // before them at 3.
  EXPECT_EQ(SpanWellFormedUtf8("abc\xE2\x82", 5), 3);
  EXPECT_EQ(SpanWellFormedUtf8("", 0), 0);
  EXPECT_EQ(WellFormedUtf8PrefixLength("\xC3\xA9\xFF", "\xC3\xA9\xFF" + 3), 2);
}

// The longest well-formed prefix by ICU's own decoder.
int IcuWellFormedPrefix(const std::string& text) {
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (i < length) {
    // U8_NEXT moves i past the bad bytes before it reports them with a negative c, so the start
    // has to be kept to give the length of the good prefix.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (c < 0) return start;
  }
  return length;
}

// Random text mixing well-formed characters with the bytes that go wrong.
std::string AdversarialText(std::mt19937* rng, int size) {
  // Whole characters stand beside lone trail bytes, overlong beginnings and cut-off sequences.
  // Neighbours can join into something valid: C2 followed by 80 is U+0080, so the right answer
  // depends on the final text and not on the pieces chosen.
  static const char* const kPieces[] = {
      "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEF\xBF\xBD",
      "\x80", "\xBF", "\xC0", "\xC1", "\xC2", "\xE0", "\xE0\x9F", "\xED\xA0", "\xF0\x8F",
      "\xF4\x90", "\xF5", "\xFF", "\xF4\x8F\xBF\xBF", "\xE2\x82", "xxxxxxxxx"};
  std::string text;
  std::uniform_int_distribution<int> pick(0, sizeof(kPieces) / sizeof(kPieces[0]) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  // The last piece is added whole, so the text can end up longer than the requested size.
  while (static_cast<int>(text.size()) < size) {
    // About one step in eight adds an arbitrary byte, which may be NUL; callers therefore have to
    // pass the length along.
    if ((*rng)() % 8 == 0) {
      text.push_back(static_cast<char>(byte(*rng)));
    } else {
      text += kPieces[pick(*rng)];
    }
  }
  return text;
}

TEST(WellFormedTest, AgreesWithIcuOnRandomText) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Sizes run from 1 to 40 so that errors fall at many distances from the start and the end.
    const std::string text = AdversarialText(&rng, 1 + round % 40);
    const int len = static_cast<int>(text.size());
    const int expected = IcuWellFormedPrefix(text);
    ASSERT_EQ(SpanWellFormedUtf8(text.data(), len), expected) << absl::CHexEscape(text);
    ASSERT_EQ(IsWellFormedUtf8(text.data(), len), expected == len);
    ASSERT_EQ(WellFormedUtf8PrefixLength(text.data(), text.data() + len), expected);
    int consumed;
    const int e = ScanUtf8(&kInterchangeValidTable, text.data(), len, &consumed);
    // The interchange table may stop earlier than ICU, at a well-formed character it rejects such
    // as a control. Only a malformed exit has to land exactly where ICU stops.
    ASSERT_LE(consumed, expected);
    if (e == kExitMalformed) {
      ASSERT_EQ(consumed, expected) << absl::CHexEscape(text);
    }
  }
}

TEST(TrimPartialUtf8Test, Cases) {
  // Stray trail bytes at the front and an incomplete character at the back are both cut, and a
  // text of nothing but trail bytes becomes empty. The first literal is split because "a" and "b"
  // are hex digits and would otherwise extend the \x80 escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x80\x80" "ab\xE2\x82", "ab"},
      {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},
      {"ab\xE2\x82\xAC\x80", "ab\xE2\x82\xAC"},
      {"\x80\x80\x80", ""},
      {"", ""},
      {"abc", "abc"},
  };
  for (const auto& [in, out] : cases) {
    // The view is trimmed in place through the pointer, while the bytes it refers to stay in the
    // case table.
    absl::string_view text = in;
    TrimPartialUtf8(&text);
    EXPECT_EQ(text, out) << absl::CHexEscape(in);
  }
}

// ---- Property lookups ----------------------------------------------------------

TEST(PropertyTest, LookupsReadOneCharacter) {
  // Holds characters of one, two, three, four and three bytes. Each lookup moves src forward and
  // lowers len by one character, so the loops end after five values.
  const std::string text = "a\xCE\xB1\xE4\xB8\x80\xF0\x9F\x98\x80\xEE\x80\x80";
  const uint8_t* src = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  std::vector<int> values;
  while (len > 0) values.push_back(LookupUtf8Property(&kTestPropertyTable, &src, &len));
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 0}));

  src = reinterpret_cast<const uint8_t*>(text.data());
  len = static_cast<int32_t>(text.size());
  values.clear();
  while (len > 0) values.push_back(LookupUtf8Property16(&kTestPropertyTable16, &src, &len));
  // U+E000 has the value 0x1234, which would not fit a one-byte entry; the byte table gives 0 for
  // the same character.
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 0x1234}));

  // This form takes no length, so the pointer must lead to a complete character.
  EXPECT_FALSE(HasUtf8Property(&kTestPropertyTable, reinterpret_cast<const uint8_t*>("a")));
  EXPECT_TRUE(HasUtf8Property(&kTestPropertyTable,
                              reinterpret_cast<const uint8_t*>("\xF0\x9F\x98\x80")));
  EXPECT_TRUE(HasUtf8Property16(&kTestPropertyTable16,
                                reinterpret_cast<const uint8_t*>("\xEE\x80\x80")));

  int consumed;
  // The span covers characters without a property: "ab" and U+00E9 take four bytes, then U+03B1
  // has value 1 and ends it. Stopping there is a normal exit.
  EXPECT_EQ(SpanUtf8Property16(&kTestPropertyTable16, "ab\xC3\xA9\xCE\xB1x", 7, &consumed),
            kExitDone);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(SpanUtf8Property16(&kTestPropertyTable16, "ab\xE2\x82", 4, &consumed),
            kExitMalformed);
  EXPECT_EQ(consumed, 2);
}

// A lead byte that promises three bytes but has only one must advance by one and yield 0. Stepping
// by the promised length would pass the end and make len negative.
TEST(PropertyTest, ShortInputReadsOneByte) {
  const uint8_t lead = 0xE2;
  const uint8_t* src = &lead;
  int32_t len = 1;
  EXPECT_EQ(LookupUtf8Property(&kTestPropertyTable, &src, &len), 0);
  EXPECT_EQ(src, &lead + 1);
  EXPECT_EQ(len, 0);
  // With nothing left, the lookup returns 0 and leaves the pointer alone.
  EXPECT_EQ(LookupUtf8Property(&kTestPropertyTable, &src, &len), 0);
  EXPECT_EQ(src, &lead + 1);
}

TEST(PropertyTest, BigTableUsesSignedRowOffsets) {
  // Rows of 256; the lead byte E4 selects the block of 16 rows at row 16,
  // whose entry for b1 = 0xB8 is a row offset of -2 relative to that block.
  std::vector<uint8_t> entries(256 * 40, 0);
  entries[0xE4] = 1;  // block 1: rows 16 to 31
  const int block = 16 * 256;
  // Stored as 0xFE. Read as unsigned it would mean 254 rows ahead, index 4096 + 65024 + 128, far
  // beyond the 10240 entries.
  entries[block + 0xB8] = static_cast<uint8_t>(-2);
  // Row 16 minus 2 is row 14, so the value for the last byte 0x80 sits at 4096 - 512 + 128 = 3712.
  entries[block - 2 * 256 + 0x80] = 42;
  const uint8_t fast[256] = {};
  const Utf8StateTable table = {0, 256, static_cast<uint32_t>(entries.size()), 0, 8, 1, 0, 0,
                                entries.data(), nullptr, nullptr, fast};
  const uint8_t text[] = {0xE4, 0xB8, 0x80};
  const uint8_t* src = text;
  int32_t len = 3;
  EXPECT_EQ(LookupUtf8PropertyBig(&table, &src, &len), 42);
  EXPECT_EQ(len, 0);
}

// ---- Replacement ------------------------------------------------------------------

struct Converted {
  int exit;
  // Only the bytes the converter reported as filled, so after a failure it holds the part
  // converted before the stop.
  std::string text;
  int consumed;
  int changed;
};

using Buffer = int (*)(const char*, int, char*, int, int*, int*, int*);

Converted Convert(Buffer buffer, const std::string& in, int extra = 16) {
  // Three output bytes per input byte cover full case folding, where U+0390 grows from two bytes
  // to six. The extra bytes keep the buffer roomy for very short input.
  std::string out(in.size() * 3 + extra, '\0');
  int consumed, filled, changed;
  const int e = buffer(in.data(), static_cast<int>(in.size()), out.data(),
                       static_cast<int>(out.size()), &consumed, &filled, &changed);
  return {e, out.substr(0, filled), consumed, changed};
}

// With these flags case alone changes: full-width U+FF21 becomes U+FF41 and stays full-width.
int LowerOnly(const char* s, int n, char* d, int dn, int* c, int* f, int* ch) {
  return LowerCaseBuffer(s, n, d, dn, c, f, ch, true, false, nullptr);
}
// With both flags off, full-width letters and digits also turn into ASCII, but U+FF01 is left as
// it is.
int LowerWidth(const char* s, int n, char* d, int dn, int* c, int* f, int* ch) {
  return LowerCaseBuffer(s, n, d, dn, c, f, ch, false, false, nullptr);
}
// Here half-width katakana become full-width, and a following sound mark is merged where a
// combined letter exists. U+FF71 has none, so its mark becomes the combining U+3099.
int LowerKana(const char* s, int n, char* d, int dn, int* c, int* f, int* ch) {
  return LowerCaseBuffer(s, n, d, dn, c, f, ch, false, true, nullptr);
}

struct ReplaceCase {
  Buffer buffer;
  std::string in;
  std::string out;
};

TEST(ReplaceTest, CaseTables) {
  // Folding may expand, the other conversions map one character to one: U+1E9E folds to "ss" but
  // lower-cases to U+00DF, and U+0130 folds to "i" plus U+0307 but lower-cases to "i". U+2C5F
  // stays put because its capital came after Unicode 13.
  const std::vector<ReplaceCase> cases = {
      {FoldCaseBuffer, "ABC", "abc"},
      {FoldCaseBuffer, "Stra\xC3\x9F" "e", "strasse"},
      {FoldCaseBuffer, "\xC4\xB0", "i\xCC\x87"},
      {FoldCaseBuffer, "\xE1\xBA\x9E", "ss"},
      {FoldCaseBuffer, "\xCF\x82", "\xCF\x83"},
      {FoldCaseBuffer, "\xC5\x89", "\xCA\xBCn"},
      {FoldCaseBuffer, "\xEA\xAD\xB0", "\xE1\x8E\xA0"},  // Cherokee small to capital
      {FoldCaseBuffer, "x\xC3\x89Y\xC3\x89z", "x\xC3\xA9y\xC3\xA9z"},
      {LowerOnly, "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},
      {LowerOnly, "\xC4\xB0", "i"},
      {LowerOnly, "\xE1\xBA\x9E", "\xC3\x9F"},
      {LowerOnly, "\xCF\x82", "\xCF\x82"},
      {LowerOnly, "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      {LowerWidth, "\xEF\xBC\xA1\xEF\xBC\x90\xEF\xBC\x81", "a0\xEF\xBC\x81"},
      {LowerKana, "\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAC"},
      {LowerKana, "\xEF\xBE\x80\xEF\xBE\x9E", "\xE3\x83\x80"},
      {LowerKana, "\xEF\xBD\xB3\xEF\xBE\x9E", "\xE3\x83\xB4"},
      {LowerKana, "\xEF\xBE\x8A\xEF\xBE\x9F", "\xE3\x83\x91"},
      {LowerKana, "\xEF\xBD\xB1\xEF\xBE\x9E", "\xE3\x82\xA2\xE3\x82\x99"},
      {LowerKana, "\xEF\xBD\xB6\xEF\xBE\x9F", "\xE3\x82\xAB\xE3\x82\x9A"},
      {LowerKana, "\xEF\xBD\xA5", "\xE3\x83\xBB"},
      {UpperCaseBuffer, "\xC7\x85", "\xC7\x84"},
      {UpperCaseBuffer, "\xCF\x82", "\xCE\xA3"},
      {UpperCaseBuffer, "\xE1\xBE\x80", "\xE1\xBE\x88"},
      {UpperCaseBuffer, "\xC3\x9F", "\xC3\x9F"},
      {UpperCaseBuffer, "abc", "ABC"},
      {UpperCaseBuffer, "\xEA\x9F\x88", "\xEA\x9F\x87"},   // U+A7C8, new in 13
      {UpperCaseBuffer, "\xE2\xB1\x9F", "\xE2\xB1\x9F"},   // U+2C5F, new in 14
      {TitleCaseBuffer, "\xC7\x86", "\xC7\x85"},
      {TitleCaseBuffer, "\xC7\x84", "\xC7\x85"},
      {TitleCaseBuffer, "a", "A"},
  };
  for (const ReplaceCase& c : cases) {
    const Converted got = Convert(c.buffer, c.in);
    EXPECT_EQ(got.exit, kExitDone) << absl::CHexEscape(c.in);
    EXPECT_EQ(got.text, c.out) << absl::CHexEscape(c.in);
    EXPECT_EQ(got.consumed, static_cast<int>(c.in.size()));
  }
  EXPECT_EQ(Convert(FoldCaseBuffer, "ABC").changed, 3);
}

TEST(ReplaceTest, ShortOutputAndTruncatedInput) {
  char out[4];
  int consumed = -1, filled = -1, changed = -1;
  // Four letters would fit, yet nothing is converted: both counts must be 0 and the caller has to
  // retry with more room.
  EXPECT_EQ(UpperCaseBuffer("abcde", 5, out, 4, &consumed, &filled, &changed), kExitOutputFull);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(filled, 0);
  // Unlike a short output, bad input keeps the converted prefix, so "AB" is returned with the
  // offset of the broken character.
  const Converted truncated = Convert(UpperCaseBuffer, "ab\xE2\x82");
  EXPECT_EQ(truncated.exit, kExitMalformed);
  EXPECT_EQ(truncated.consumed, 2);
  EXPECT_EQ(truncated.text, "AB");
  const Converted malformed = Convert(FoldCaseBuffer, "\xC3\x89\xC3(");
  EXPECT_EQ(malformed.exit, kExitMalformed);
  EXPECT_EQ(malformed.consumed, 2);
  EXPECT_EQ(malformed.text, "\xC3\xA9");
}

TEST(ReplaceTest, ExpansionNeedsRoom) {
  // U+0130 folds to three bytes: with exactly the input's length, the output
  // fills up before it.
  char out[2];
  int consumed, filled, changed;
  EXPECT_EQ(FoldCaseBuffer("\xC4\xB0", 2, out, 2, &consumed, &filled, &changed),
            kExitOutputFull);
  // The expansion is not split: no lone "i" may be written when the combining dot does not fit.
  EXPECT_EQ(consumed, 0);
  // An exact fit has to succeed, which guards against asking for spare room.
  char room[3];
  EXPECT_EQ(FoldCaseBuffer("\xC4\xB0", 2, room, 3, &consumed, &filled, &changed), kExitDone);
  EXPECT_EQ(std::string(room, filled), "i\xCC\x87");
}

TEST(ReplaceTest, SoundMarkMergeIsRecordedAsDeletion) {
  OffsetMap map;
  const std::string in = "x\xEF\xBD\xB6\xEF\xBE\x9E";
  char out[32];
  int consumed, filled, changed;
  EXPECT_EQ(LowerCaseBuffer(in.data(), static_cast<int>(in.size()), out, sizeof(out), &consumed,
                            &filled, &changed, false, true, &map),
            kExitDone);
  EXPECT_EQ(consumed, 7);
  EXPECT_EQ(std::string(out, filled), "x\xE3\x82\xAC");
  // The letter keeps its three bytes and so counts with "x" as four unchanged bytes; the mark's
  // three bytes vanish. Seven input bytes become four.
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =4 -3}");
}

TEST(MapAsciiPrefixTest, Cases) {
  uint8_t out[16];
  int consumed, filled, changed;
  EXPECT_EQ(MapAsciiPrefix(reinterpret_cast<const uint8_t*>("HeLLo"), 5, out, 16, &consumed,
                           &filled, &changed),
            kExitDone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), filled), "hello");
  // H and the two Ls are counted; letters already small are not.
  EXPECT_EQ(changed, 3);
  const std::string mixed = "abc\xE2\x82\xAC";
  MapAsciiPrefix(reinterpret_cast<const uint8_t*>(mixed.data()), 6, out, 16, &consumed, &filled,
                 &changed);
  // The mapping stops before the first byte that is not ASCII and leaves the rest to the caller.
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(MapAsciiPrefix(reinterpret_cast<const uint8_t*>("ABCDEFGH"), 8, out, 4, &consumed,
                           &filled, &changed),
            kExitOutputFull);
}

// Expected conversions of one code point, from ICU limited to Unicode 13.
std::string IcuMapped(UChar32 c, UChar32 (*map)(UChar32)) {
  const UChar32 target = map(c);
  // A target newer than Unicode 13 is replaced by the character itself. U+0264 gained its capital
  // U+A7CB in version 16, so newer ICU data would otherwise make a correct table fail.
  return Utf8(AssignedIn13(target) ? target : c);
}

std::string IcuFolded(UChar32 c) {
  UChar in[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(in, n, c);
  UChar out[8];
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length = u_strFoldCase(out, 8, in, n, U_FOLD_CASE_DEFAULT, &error);
  std::string result;
  // One code point can fold to several, and those above U+FFFF take two UTF-16 units, so the
  // result is decoded by code point before it is encoded again.
  for (int32_t i = 0; i < length;) {
    UChar32 d;
    U16_NEXT(out, i, length, d);
    result += Utf8(d);
  }
  return result;
}

// Converts every code point assigned in Unicode 13 in one text, with a buffer
// form, and compares each character with ICU's answer.
void ExpectEveryCodePoint(Buffer buffer, const std::function<std::string(UChar32)>& expected) {
  std::string in, want;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates have an age and would pass AssignedIn13, but they cannot appear in well-formed
    // text, so they need their own test.
    if ((c >= 0xD800 && c <= 0xDFFF) || !AssignedIn13(c)) continue;
    in += Utf8(c);
    want += expected(c);
  }
  // Twice the input is enough for the text as a whole, although a single character may triple,
  // because most characters keep their length.
  std::string out(in.size() * 2, '\0');
  int consumed, filled, changed;
  ASSERT_EQ(buffer(in.data(), static_cast<int>(in.size()), out.data(),
                   static_cast<int>(out.size()), &consumed, &filled, &changed),
            kExitDone);
  out.resize(filled);
  // Comparing the whole text first keeps the normal run quick; the search below is needed only
  // after a mismatch.
  if (out == want) return;
  // Find the first character that differs, for the message.
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || !AssignedIn13(c)) continue;
    const Converted one = Convert(buffer, Utf8(c));
    ASSERT_EQ(one.text, expected(c)) << "U+" << std::hex << c;
  }
  // Reached when each character converts correctly alone but the joined text differs, that is,
  // when the result depends on the neighbours.
  FAIL() << "texts differ";
}

TEST(ReplaceTest, UpperCaseMatchesUnicode13OnEveryCodePoint) {
  // u_toupper gives the simple one-to-one mapping, which is why U+00DF is expected to stay
  // unchanged.
  ExpectEveryCodePoint(UpperCaseBuffer, [](UChar32 c) { return IcuMapped(c, u_toupper); });
}

TEST(ReplaceTest, TitleCaseMatchesUnicode13OnEveryCodePoint) {
  ExpectEveryCodePoint(TitleCaseBuffer, [](UChar32 c) { return IcuMapped(c, u_totitle); });
}

TEST(ReplaceTest, LowerCaseMatchesUnicode13OnEveryCodePoint) {
  ExpectEveryCodePoint(LowerOnly, [](UChar32 c) { return IcuMapped(c, u_tolower); });
}

TEST(ReplaceTest, FoldCaseMatchesUnicode13OnEveryCodePoint) {
  ExpectEveryCodePoint(FoldCaseBuffer, IcuFolded);
}

TEST(ReplaceTest, TwoByteTablesGiveTheSameResult) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    while (in.size() < 40) {
      // Odd rounds stay below U+0600, where cased two-byte letters are dense; even rounds reach
      // U+1FFFF and bring in three- and four-byte characters.
      UChar32 c = static_cast<UChar32>(rng() % (round % 2 ? 0x600 : 0x20000));
      // The fold table leaves ASCII capitals to the ASCII path.
      if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 'A' && c <= 'Z')) continue;
      in += Utf8(c);
    }
    const int len = static_cast<int>(in.size());
    for (auto [one, two] : {std::pair{&kUpperCaseTable, &kTestUpperCaseTable16},
                            std::pair{&kFoldCaseTable, &kTestFoldCaseTable16}}) {
      std::string out1(len * 3, '\0'), out2(len * 3, '\0');
      int c1, f1, n1, c2, f2, n2;
      const int e1 = ReplaceUtf8(one, in.data(), len, out1.data(), len * 3, false, &c1, &f1, &n1,
                                 nullptr);
      const int e2 = GenericReplace2(two, in.data(), len, out2.data(), len * 3, false, &c2, &f2,
                                     &n2, nullptr);
      // The entry width must not show in the outcome: exit code, text, bytes consumed and number
      // of changes have to match.
      ASSERT_EQ(e1, e2);
      ASSERT_EQ(out1.substr(0, f1), out2.substr(0, f2));
      ASSERT_EQ(c1, c2);
      ASSERT_EQ(n1, n2);
    }
  }
}

// Offsets recorded while lower-casing agree with ICU's own edit records at
// every character boundary.
TEST(ReplaceTest, OffsetMapAgreesWithIcuEdits) {
  std::mt19937 rng(11);
  // No U+0130 or capital sigma: ICU lower-cases them with context and full mappings.
  const UChar32 kInteresting[] = {'A', 'b', 0x3A9, 0x1E9E, 0x2126, 0x212A, 0x10400,
                                  0xC0, 0x23A, 0x2C6F, 0xFF21, 0x1F88, 0x4E00, 0x23E};
  // The characters above include some that shrink and some that grow: U+212A goes from three bytes
  // to one, U+023A from two to three. Offsets therefore drift in both directions within one text.
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Holds the start, the end of each character and so also the end of the text.
    std::vector<int> boundaries = {0};
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      in += Utf8(kInteresting[rng() % (sizeof(kInteresting) / sizeof(kInteresting[0]))]);
      boundaries.push_back(static_cast<int>(in.size()));
    }
    OffsetMap map;
    std::string out(in.size() * 3, '\0');
    int consumed, filled, changed;
    ASSERT_EQ(LowerCaseBuffer(in.data(), static_cast<int>(in.size()), out.data(),
                              static_cast<int>(out.size()), &consumed, &filled, &changed, true,
                              false, &map),
              kExitDone);
    out.resize(filled);
    icu::Edits edits;
    UErrorCode error = U_ZERO_ERROR;
    std::string icu_out(in.size() * 3, '\0');
    const int32_t icu_length = icu::CaseMap::utf8ToLower(
        "", 0, in.data(), static_cast<int32_t>(in.size()), icu_out.data(),
        static_cast<int32_t>(icu_out.size()), &edits, error);
    ASSERT_TRUE(U_SUCCESS(error));
    // Offsets can be compared only if both sides produced the same text.
    ASSERT_EQ(icu_out.substr(0, icu_length), out);
    // The fine iterator keeps adjacent changes apart. The coarse one would join U+212A and U+2126
    // into a single change, and the boundary between them would map to its end, 3, instead of 1.
    icu::Edits::Iterator it = edits.getFineIterator();
    for (const int b : boundaries) {
      ASSERT_EQ(map.MapForward(b), it.destinationIndexFromSourceIndex(b, error))
          << absl::CHexEscape(in) << " at " << b;
      // The way back starts from a boundary in the output, so neither direction depends on how
      // offsets inside a character are rounded.
      const int new_boundary = it.destinationIndexFromSourceIndex(b, error);
      ASSERT_EQ(map.MapBack(new_boundary), it.sourceIndexFromDestinationIndex(new_boundary, error))
          << absl::CHexEscape(in) << " at " << new_boundary;
    }
  }
}

TEST(ReplaceDeathTest, RestartWithoutProgressIsFatal) {
  uint8_t out[8];
  int consumed, filled, changed;
  // Calling GenericReplace directly skips the ASCII path that handles capitals, so the fold table
  // hands "A" back at the same position. The check must abort rather than loop forever;
  // EXPECT_DEATH runs it in a child process.
  EXPECT_DEATH(GenericReplace(&kFoldCaseTable, reinterpret_cast<const uint8_t*>("A"), 1, out, 8,
                              false, &consumed, &filled, &changed, nullptr),
               "GenericReplace source pointer did not advance");
}

}  // namespace
