/*
 * Checks the splitting and number-reading functions on small literal inputs. The token readers
 * advance a caller's cursor, which turns null once the text is used up, so successive checks
 * within a test depend on their order. The in-place splitters hand back pointers into the buffer
 * they were given, which is why they get char arrays or a local string instead of literals. Output
 * lists are often reused, with a clear() where leftover entries would upset the next check.
 */
#include "strings/split.h"

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/testing/test_locale.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// ---------------------------------------------------------------------------
// Tokens.

TEST(TakeTokenTest, TakesTokensUpToDelimiters) {
  // Adjacent delimiters give an empty token. Taking "b" reaches the end and sets the cursor to
  // null, after which a further call returns an empty token too, so only the cursor tells the two
  // apart.
  const char* cursor = "a,,b";
  EXPECT_EQ(TakeToken(&cursor, ","), "a");
  EXPECT_EQ(TakeToken(&cursor, ","), "");
  EXPECT_EQ(TakeToken(&cursor, ","), "b");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(TakeToken(&cursor, ","), "");

  // Any one character of the delimiter string ends a token; with an empty delimiter string the
  // whole rest is one token.
  cursor = "a;b,c";
  EXPECT_EQ(TakeToken(&cursor, ",;"), "a");
  EXPECT_EQ(TakeToken(&cursor, ",;"), "b");
  EXPECT_EQ(TakeToken(&cursor, ""), "c");
  EXPECT_EQ(cursor, nullptr);
}

// Success shows in the return value, not in the stored one. A failed read leaves the cursor in
// place but may still change value: "x" stores 0, and "12;" stores 12 although ';' is not the
// delimiter.
TEST(TakeNumberTokenTest, StoresAndMovesOnlyOnAWholeToken) {
  const char* text = "12,x";
  const char* cursor = text;
  int32_t value = -1;
  EXPECT_TRUE(TakeInt32Token(&cursor, ",", &value));
  EXPECT_EQ(value, 12);
  EXPECT_EQ(cursor, text + 3);
  value = -1;
  EXPECT_FALSE(TakeInt32Token(&cursor, ",", &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(cursor, text + 3);

  text = "12;";
  cursor = text;
  EXPECT_FALSE(TakeInt32Token(&cursor, ",", &value));
  EXPECT_EQ(value, 12);
  EXPECT_EQ(cursor, text);

  cursor = "7";
  EXPECT_TRUE(TakeInt32Token(&cursor, ",", &value));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_FALSE(TakeInt32Token(&cursor, ",", &value));
}

// Each member at its limits: the 32-bit ones saturate at the 32-bit bounds.
TEST(TakeNumberTokenTest, EveryMemberReadsItsWidthAndBase) {
  const auto take = [](auto reader, const char* text, auto* value) {
    const char* cursor = text;
    return reader(&cursor, " ", value);
  };
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  EXPECT_TRUE(take(TakeInt32Token, "0x10", &i32));
  EXPECT_EQ(i32, 16);
  EXPECT_TRUE(take(TakeInt32Token, "2147483648", &i32));
  EXPECT_EQ(i32, 2147483647);
  EXPECT_TRUE(take(TakeLongToken, "-2147483649", &i32));
  EXPECT_EQ(i32, -2147483647 - 1);
  EXPECT_TRUE(take(TakeLongToken, "-2147483648", &i32));
  EXPECT_EQ(i32, -2147483647 - 1);
  EXPECT_TRUE(take(TakeDecimalLongToken, "2147483647", &i32));
  EXPECT_EQ(i32, 2147483647);
  // The decimal readers give a leading zero no octal meaning, so "010" is 10, whereas
  // TakeInt32Token follows a prefix and reads "0x10" as 16.
  EXPECT_TRUE(take(TakeDecimalInt32Token, "010", &i32));
  EXPECT_EQ(i32, 10);
  EXPECT_TRUE(take(TakeUInt32Token, "4294967296", &u32));
  EXPECT_EQ(u32, 4294967295u);
  // A minus sign wraps modulo 2^32 instead of failing, so -1 becomes 4294967295.
  EXPECT_TRUE(take(TakeUInt32Token, "-1", &u32));
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_TRUE(take(TakeDecimalUInt32Token, "4294967295", &u32));
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_TRUE(take(TakeHexUInt32Token, "0xffffffff1", &u32));
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_TRUE(take(TakeHexUInt32Token, "ff", &u32));
  EXPECT_EQ(u32, 255u);
  EXPECT_TRUE(take(TakeInt64Token, "9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(take(TakeDecimalInt64Token, "-010", &i64));
  EXPECT_EQ(i64, -10);
  EXPECT_TRUE(take(TakeUInt64Token, "0x10000000000000000", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(take(TakeDecimalUInt64Token, "18446744073709551615", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(take(TakeHexUInt64Token, "FFFFFFFFFFFFFFFF", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(take(TakeDoubleToken, "0x1p4", &d));
  EXPECT_EQ(d, 16);
  EXPECT_TRUE(take(TakeFloatToken, "2.5e1 ", &f));
  EXPECT_EQ(f, 25);
  EXPECT_FALSE(take(TakeFloatToken, "x", &f));
}

using TakeNumberTokenInHostLocaleTest = orbin::port::HostLocaleTest;

// The point is the decimal mark, which leaves the comma free as a delimiter. With a space as
// delimiter "1,5" fails, because the number ends at the comma and not at a delimiter or the end.
TEST_F(TakeNumberTokenInHostLocaleTest, ReadsDecimalPoints) {
  const char* cursor = "1.5,-2.25e1,3,5";
  double d = 0;
  float f = 0;
  int64_t i = 0;
  EXPECT_TRUE(TakeDoubleToken(&cursor, ",", &d));
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(TakeFloatToken(&cursor, ",", &f));
  EXPECT_EQ(f, -22.5f);
  EXPECT_TRUE(TakeInt64Token(&cursor, ",", &i));
  EXPECT_EQ(i, 3);
  cursor = "1,5";
  EXPECT_FALSE(TakeDoubleToken(&cursor, " ", &d));
}

TEST(ParseIntRangeTest, StoresOnlyThePartsPresent) {
  const struct {
    const char* text;
    bool ok;
    int32_t from;
    int32_t to;
  } kCases[] = {
      {"5", true, 5, -1},         {"-10", true, -1, 10},  {"5-", true, 5, -1},
      {"5-10 junk", true, 5, 10}, {"a-3", false, -1, -1}, {"", true, -1, -1},
      {"3-b", false, -1, -1},     {"5--3", true, 5, -3},  {"99999999999", false, -1, -1},
  };
  for (const auto& c : kCases) {
    // Both outputs restart at -1 so that a part the call does not store stays visible. For "3-b"
    // even the valid 3 is not stored, while "5--3" splits at the first '-' and gives 5 and -3.
    int32_t from = -1;
    int32_t to = -1;
    EXPECT_EQ(ParseIntRange(c.text, &from, &to), c.ok) << c.text;
    EXPECT_EQ(from, c.from) << c.text;
    EXPECT_EQ(to, c.to) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Keys and values.

TEST(SplitKeyAndValuesTest, SplitsKeyAndValues) {
  std::string key = "old";
  std::vector<std::string> values = {"old"};
  // The key delimiter is a set of characters, and the whole run ":=" is passed over. Empty values
  // are dropped.
  EXPECT_TRUE(SplitKeyAndValues("k:=a,,b", ":=", ",", &key, &values));
  EXPECT_EQ(key, "k");
  EXPECT_THAT(values, ElementsAre("a", "b"));
  EXPECT_TRUE(SplitKeyAndValues("k=a,,b", "=", "", &key, &values));
  EXPECT_THAT(values, ElementsAre("a,,b"));
  // The two failures differ: when only the value is missing, the key is still stored and values is
  // emptied, but without a key delimiter the key becomes empty as well.
  EXPECT_FALSE(SplitKeyAndValues("k:", ":=", ",", &key, &values));
  EXPECT_EQ(key, "k");
  EXPECT_THAT(values, IsEmpty());
  EXPECT_FALSE(SplitKeyAndValues("k", ":=", ",", &key, &values));
  EXPECT_EQ(key, "");
  EXPECT_FALSE(SplitKeyAndValues("k:,,", ":", ",", &key, &values));
  EXPECT_FALSE(SplitKeyAndValues("", ":", ",", &key, &values));
  EXPECT_FALSE(SplitKeyAndValues("k:v", "", ",", &key, &values));
}

TEST(SplitKeyAndValuesTest, ExplainsFailuresAtVerboseLevelOne) {
  std::string key;
  std::vector<std::string> values;
  // The flag is global to the process, so it must return to 0 before the silent case below and
  // before later tests run.
  absl::SetFlag(&FLAGS_v, 1);
  testing::internal::CaptureStderr();
  SplitKeyAndValues("k", ":", ",", &key, &values);
  SplitKeyAndValues("k:", ":", ",", &key, &values);
  const std::string log = testing::internal::GetCapturedStderr();
  absl::SetFlag(&FLAGS_v, 0);
  EXPECT_THAT(log, HasSubstr("] cannot parse key from line: k\n"));
  EXPECT_THAT(log, HasSubstr("] cannot parse value from line: k:\n"));
  EXPECT_THAT(log, testing::StartsWith("I"));

  testing::internal::CaptureStderr();
  SplitKeyAndValues("k", ":", ",", &key, &values);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
}

TEST(SplitKeyValuePairsTest, AddsEveryPiece) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"x", "y"}};
  // The old {x, y} entry disappears, so the list is replaced. The piece "b" turns the result false
  // yet still adds an empty pair, and c:3 after it is read as usual.
  EXPECT_FALSE(SplitKeyValuePairs("a:1;b;c:3", ":", ";", &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("", ""), Pair("c", "3")));
  EXPECT_TRUE(SplitKeyValuePairs("a=1,2", "=", "", &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1,2")));
}

TEST(SplitCommaColonPairsTest, NeedsExactlyOneColon) {
  std::vector<std::pair<std::string, std::string>> pairs;
  EXPECT_TRUE(SplitCommaColonPairs("a:1,,b:", &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("b", "")));
  pairs.clear();
  // Reading stops at the first bad piece: x:0 is already stored, a:1:2 has two colons, and b:3 is
  // not reached.
  EXPECT_FALSE(SplitCommaColonPairs("x:0,a:1:2,b:3", &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("x", "0")));
  EXPECT_FALSE(SplitCommaColonPairs("a", &pairs));
}

// ---------------------------------------------------------------------------
// Splitting with backslash escapes.

TEST(SplitWithEscapesTest, EachMemberKeepsOrDropsEmptyTokens) {
  std::vector<std::string> out;
  // An escaped delimiter becomes a plain character of its token, while the backslash before d,
  // which is no delimiter, is kept.
  SplitWithEscapes("a\\,b,,c\\d", ',', &out);
  EXPECT_THAT(out, ElementsAre("a,b", "c\\d"));
  out.clear();
  SplitWithEscapesAllowEmpty("a\\,b,,c\\d", ',', &out);
  EXPECT_THAT(out, ElementsAre("a,b", "", "c\\d"));
  out.clear();
  SplitWithEscapes("", ',', &out);
  EXPECT_THAT(out, IsEmpty());
  SplitWithEscapesAllowEmpty("", ',', &out);
  EXPECT_THAT(out, ElementsAre(""));
  out.clear();
  SplitWithEscapesAllowEmpty("a,", ',', &out);
  EXPECT_THAT(out, ElementsAre("a", ""));
  out.clear();
  // The doubled backslash yields one backslash and leaves the comma after it a real delimiter. A
  // single backslash at the very end stands for itself.
  SplitWithEscapes("a\\\\,b\\", ByteSet(",;"), &out);
  EXPECT_THAT(out, ElementsAre("a\\", "b\\"));
  out.clear();
  SplitWithEscapesAllowEmpty("a;b\\;c,", ByteSet(",;"), &out);
  EXPECT_THAT(out, ElementsAre("a", "b;c", ""));

  std::set<std::string> set;
  SplitWithEscapesIntoSet("b,a,,b", ',', &set);
  EXPECT_THAT(set, ElementsAre("a", "b"));
  set.clear();
  SplitWithEscapesIntoSet("b;a\\;c", ByteSet(";"), &set);
  EXPECT_THAT(set, ElementsAre("a;c", "b"));
}

TEST(SplitWithEscapesDeathTest, RefusesBackslashAsDelimiter) {
  std::vector<std::string> out;
  // The pattern is escaped once for the C++ literal and once for the regular expression, so its
  // longest run of backslashes matches just two in the message.
  EXPECT_DEATH(SplitWithEscapes("a", '\\', &out),
               "Check !delimiter_check\\('\\\\\\\\'\\) failed: \\\\ is not allowed as a delimiter\\.");
  EXPECT_DEATH(SplitWithEscapesAllowEmpty("a", ByteSet("\\"), &out), "is not allowed as a delimiter");
}

// ---------------------------------------------------------------------------
// Splitting outside brackets.

std::vector<std::string> Strings(const std::vector<char*>& columns) {
  // Copies each column up to its NUL. The pointers lead into the split buffer, which must still be
  // alive here.
  return std::vector<std::string>(columns.begin(), columns.end());
}

TEST(SplitOutsideBracketsTest, SplitsOnlyOutsideBrackets) {
  char line[] = "a,(b,c),d";
  std::vector<char*> cols;
  EXPECT_EQ(SplitOutsideBrackets(line, ',', "()", &cols, false), nullptr);
  EXPECT_THAT(Strings(cols), ElementsAre("a", "(b,c)", "d"));

  // On failure the result points at the trouble: offset 3 is the ')' that closes nothing, and
  // offset 4 in "a,(b" is the terminating NUL, reached with a bracket still open.
  char unbalanced[] = "a,b)";
  cols.clear();
  EXPECT_EQ(SplitOutsideBrackets(unbalanced, ',', "()", &cols, false), unbalanced + 3);
  char unclosed[] = "a,(b";
  cols.clear();
  EXPECT_EQ(SplitOutsideBrackets(unclosed, ',', "()", &cols, false), unclosed + 4);

  // The bracket list reads as opener and closer pairs; the unpaired quote at its end serves as
  // both, which protects the comma in "x,y".
  char quoted[] = "\"x,y\",[a,{b}],z";
  cols.clear();
  EXPECT_EQ(SplitOutsideBrackets(quoted, ',', "[]{}\"", &cols, false), nullptr);
  EXPECT_THAT(Strings(cols), ElementsAre("\"x,y\"", "[a,{b}]", "z"));

  char mismatched[] = "(a]";
  cols.clear();
  EXPECT_EQ(SplitOutsideBrackets(mismatched, ',', "()[]", &cols, false), mismatched + 2);
}

TEST(SplitOutsideBracketsTest, EscapesPassOverTheNextCharacter) {
  // Escaped characters neither split nor open a bracket, and the backslashes stay in the columns.
  // With escapes off, the same '(' counts as unclosed and the last call fails.
  char line[] = "a\\,b,\\(c";
  std::vector<char*> cols;
  EXPECT_EQ(SplitOutsideBrackets(line, ',', "()", &cols, true), nullptr);
  EXPECT_THAT(Strings(cols), ElementsAre("a\\,b", "\\(c"));

  std::vector<absl::string_view> views;
  EXPECT_TRUE(SplitOutsideBrackets("a\\,b,\\(c", ',', "()", &views, true));
  EXPECT_THAT(views, ElementsAre("a\\,b", "\\(c"));
  views.clear();
  EXPECT_FALSE(SplitOutsideBrackets("a\\,b,\\(c", ',', "()", &views, false));
}

TEST(SplitOutsideBracketsTest, ViewFormMatchesTheInPlaceForm) {
  std::vector<absl::string_view> views;
  EXPECT_TRUE(SplitOutsideBrackets("a,(b,c),,d", ',', "()", &views, false));
  EXPECT_THAT(views, ElementsAre("a", "(b,c)", "", "d"));
  views.clear();
  EXPECT_FALSE(SplitOutsideBrackets("a,b)", ',', "()", &views, false));
  views.clear();
  EXPECT_TRUE(SplitOutsideBrackets("", ',', "()", &views, false));
  EXPECT_THAT(views, ElementsAre(""));
}

TEST(SplitOutsideBracketsDeathTest, RequiresAnOutputList) {
  char line[] = "a";
  EXPECT_DEATH(SplitOutsideBrackets(line, ',', "()", static_cast<std::vector<char*>*>(nullptr), false),
               "Check cols != nullptr failed: ");
}

// ---------------------------------------------------------------------------
// Lists of numbers, wrapping and shortening.

TEST(ReadWhitespaceSeparatedIntsTest, StopsWhereNumbersEnd) {
  // Offset 7 is the 'x' directly after 3, so the result points just past the last number read.
  const char* text = " 1 -2\t3x 4";
  std::vector<int32_t> values;
  EXPECT_EQ(ReadWhitespaceSeparatedInts(text, &values), text + 7);
  EXPECT_THAT(values, ElementsAre(1, -2, 3));

  const char* wide = "9999999999 -9999999999";
  values.clear();
  EXPECT_EQ(ReadWhitespaceSeparatedInts(wide, &values), wide + std::strlen(wide));
  EXPECT_THAT(values, ElementsAre(2147483647, -2147483647 - 1));

  std::vector<int64_t> wide_values;
  const char* trailing = "9999999999 ";
  EXPECT_EQ(ReadWhitespaceSeparatedInt64s(trailing, &wide_values), trailing + 10);
  EXPECT_THAT(wide_values, ElementsAre(9999999999));
}

// A limit of 0 means no limit. The whitespace at a cut opens the next line, as in " world". When
// the limit cuts text off, the dots count towards the width: " worl" and "..." make 8.
TEST(WrapIntoLinesTest, CutsAtWhitespaceNearTheWidth) {
  const struct {
    const char* text;
    int width;
    int limit;
    std::vector<std::string> lines;
  } kCases[] = {
      {"hello world foo", 8, 0, {"hello", " world", " foo"}},
      {"hello world foo", 0, 0, {}},
      {"short", 8, 0, {"short"}},
      {"abcdefghij", 4, 0, {"abcd", "efgh", "ij"}},
      {"hello world foo", 8, 2, {"hello", " worl..."}},
      {"one two three four", 6, 1, {"one..."}},
      {"aaaaaaaaaaaaaaaaaaaa bbbbbbbb", 20, 0, {"aaaaaaaaaaaaaaaaaaaa", " bbbbbbbb"}},
      {"a bbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 20, 0, {"a bbbbbbbbbbbbbbbbbb", "bbbbbbbbbbb"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> lines;
    WrapIntoLines(c.text, c.width, c.limit, &lines);
    EXPECT_EQ(lines, c.lines) << c.text << " width " << c.width;
  }
}

// The dots use up three of the allowed characters: a maximum of 12 leaves nine, "hello wor", and
// the cut falls back to the space after "hello". A maximum of 3 has no room for dots, so the text
// is simply cut.
TEST(ShortenAtWhitespaceTest, CutsAtAWordBoundary) {
  const struct {
    std::string text;
    size_t max_length;
    std::string result;
  } kCases[] = {
      {"hello world again", 12, "hello..."},
      {"hello world again", 17, "hello world again"},
      {"helloworldagain", 8, "hello..."},
      {"hello world", 3, "hel"},
      {"a b c d e f g h i j k l m n o", 20, "a b c d e f g h i..."},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b", 20, "aaaaaaaaaaaaaaaaa..."},
      {std::string("ab\0cdefgh", 9), 4, std::string("ab\0cdefgh", 9)},
  };
  for (const auto& c : kCases) {
    std::string text = c.text;
    ShortenAtWhitespace(&text, c.max_length);
    EXPECT_EQ(text, c.result) << c.text;
  }
}

// ---------------------------------------------------------------------------
// CSV lines.

std::vector<std::string> ParsedCsv(const std::string& line, char delimiter = ',') {
  // The entries of starts point into buffer, so Strings must copy them before this function
  // returns and buffer is destroyed.
  std::vector<char*> starts;
  std::string buffer = line;
  ParseCsvLineInPlaceWithDelimiter(&buffer[0], delimiter, &starts);
  return Strings(starts);
}

TEST(ParseCsvLineTest, SplitsQuotedAndPlainColumns) {
  // With a comma, quotes protect delimiters, a doubled quote stands for one, and text after the
  // closing quote is dropped. With a tab, quotes are plain characters and a tab between them still
  // splits. An empty line has no columns, but a blank one has a single empty column.
  const struct {
    const char* line;
    char delimiter;
    std::vector<std::string> columns;
  } kCases[] = {
      {"a, \"b,\"\"c\"\"\" ,d", ',', {"a", "b,\"c\"", "d"}},
      {"a,b,", ',', {"a", "b", ""}},
      {"", ',', {}},
      {"   ", ',', {""}},
      {"a\t\tb", '\t', {"a", "", "b"}},
      {"\"a\tb\"\t\"c", '\t', {"\"a", "b\"", "\"c"}},
      {"\"abc\"def,g", ',', {"abc", "g"}},
      {" a b ,c ", ',', {"a b", "c"}},
      {"\"unclosed,x", ',', {"unclosed,x"}},
      {",", ',', {"", ""}},
      {"a;b", ';', {"a", "b"}},
      {"\"\"", ',', {""}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParsedCsv(c.line, c.delimiter), c.columns) << c.line;

  char line[] = "x,y";
  std::vector<char*> starts;
  ParseCsvLineInPlace(line, &starts);
  EXPECT_THAT(Strings(starts), ElementsAre("x", "y"));

  // New columns go after the existing ones. The explicit length 6 keeps the NUL and ",c" in the
  // string, yet parsing ends at the NUL, so "c" does not appear.
  std::vector<std::string> columns = {"kept"};
  ParseCsvLineToStrings(std::string("a,b\0,c", 6), ',', &columns);
  EXPECT_THAT(columns, ElementsAre("kept", "a", "b"));
}

}  // namespace
