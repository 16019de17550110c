/*
 * Runs the string helpers on small literal inputs and compares results with exact positions,
 * lengths or texts. Functions that return a pointer or a view into their argument are checked by
 * address, so the input is first kept in a named variable and the expected value is that variable
 * plus an offset. Functions that edit in place get a std::string or a writable char array, and the
 * test then checks both the returned count and the remaining text. Several tests walk a local
 * table of cases and stream the input into the failure message. The byte-range functions,
 * LazyString and StringAppendBuffer are covered here as well.
 */
#include "strings/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/testing/test_locale.h"
#include "strings/lazy_string.h"
#include "strings/memutil.h"
#include "strings/string_append_buffer.h"

namespace {

constexpr size_t npos = absl::string_view::npos;

// ---------------------------------------------------------------------------
// Byte ranges.

TEST(MemUtilTest, ComparesAndSpans) {
  // The third byte decides ('c' before 'd'). With length 2 in the next check only "AB" and "ab"
  // are compared, so the result is 0.
  EXPECT_LT(MemCaseCompare("ABC", "abd", 3), 0);
  EXPECT_EQ(MemCaseCompare("ABC", "abd", 2), 0);
  EXPECT_GT(MemCaseCompare("\xe0", "a", 1), 0);  // bytes compare unsigned
  EXPECT_EQ(MemSpan("aab c", 5, "ab"), 3);
  EXPECT_EQ(MemSpan("ab\0a", 4, "ab"), 2);  // NUL is never accepted
  EXPECT_EQ(MemSpan("aa", 0, "a"), 0);
  // Both calls give 3, once because the comma is at index 3 and once because the range ended. A
  // caller tells the two apart by comparing the result with the length.
  EXPECT_EQ(MemComplementSpan("xyz,", 4, ","), 3);
  EXPECT_EQ(MemComplementSpan("xyz", 3, ","), 3);
  const char* text = "a.b.c";
  EXPECT_EQ(MemFindLast(text, '.', 5), text + 3);
  // The range is the single byte 'a', so the dots at 1 and 3 lie outside it and must not be found.
  EXPECT_EQ(MemFindLast(text, '.', 1), nullptr);
  EXPECT_EQ(MemFindAnyOf(text, 5, ".c"), text + 1);
  EXPECT_EQ(MemFindAnyOf(text, 1, ".c"), nullptr);
  // The copy is released with free, unlike the copies from CopyCString below, which need delete[].
  // The length is passed explicitly because the data has a NUL inside, and the byte after it must
  // be copied too.
  std::unique_ptr<char, decltype(&std::free)> copy(MemDuplicate("ab\0c", 4), &std::free);
  EXPECT_EQ(std::memcmp(copy.get(), "ab\0c", 4), 0);
}

TEST(MemUtilTest, SearchesAgreeWithEachOther) {
  // One table drives three search functions, so they must agree on an empty needle (found at 0), a
  // needle longer than the haystack, and a partial match before the real one: in "aaab" the search
  // for "aab" fails at 0 and succeeds at 1.
  const struct {
    const char* haystack;
    const char* needle;
    ptrdiff_t position;  // -1: not found
  } kCases[] = {
      {"aaab", "aab", 1}, {"abc", "", 0}, {"ab", "abc", -1}, {"abcabd", "abd", 3},
      {"xyz", "z", 2},    {"", "a", -1},  {"aaa", "b", -1},
  };
  for (const auto& c : kCases) {
    const ptrdiff_t h = std::strlen(c.haystack);
    const ptrdiff_t n = std::strlen(c.needle);
    const char* expected = c.position < 0 ? nullptr : c.haystack + c.position;
    EXPECT_EQ(MemFind(c.haystack, h, c.needle, n), expected) << c.haystack << "/" << c.needle;
    EXPECT_EQ(MemFindNaive(c.haystack, h, c.needle, n), expected) << c.haystack << "/" << c.needle;
    EXPECT_EQ(MemCaseFind(c.haystack, h, c.needle, n), expected) << c.haystack << "/" << c.needle;
  }
  // "AaB" at index 2 matches "aab" only when case is ignored, which separates MemCaseFind from
  // MemFind.
  const char* mixed = "xxAaB";
  EXPECT_EQ(MemCaseFind(mixed, 5, "aab", 3), mixed + 2);
  EXPECT_EQ(MemFind(mixed, 5, "aab", 3), nullptr);
}

// ---------------------------------------------------------------------------
// LazyString and StringAppendBuffer.

TEST(LazyStringTest, AllocatesOnlyWhenSet) {
  // An unset value and one set to "" differ in has_value() but compare equal, so equality looks at
  // the text alone.
  LazyString unset;
  LazyString empty;
  empty.set("");
  EXPECT_FALSE(unset.has_value());
  EXPECT_EQ(unset, empty);
  EXPECT_EQ(&unset.get(), &LazyString().get());  // one shared empty string

  LazyString value;
  value.set("abc");
  LazyString copy(value);
  EXPECT_EQ(copy.get(), "abc");
  // Different addresses show that copying duplicates the string, so a later change to one object
  // cannot reach the other.
  EXPECT_NE(&copy.get(), &value.get());
  EXPECT_NE(copy, empty);

  // Assigning from an unset object must drop the text already held, not merely leave it in place.
  copy = unset;
  EXPECT_FALSE(copy.has_value());
  // The reference turns the next line into a self-assignment. An assignment that released its own
  // string before reading the source would lose "abc" here.
  const LazyString& self = value;
  value = self;
  EXPECT_EQ(value.get(), "abc");
}

TEST(StringAppendBufferTest, AppendsWhatIsWritten) {
  // The initial "x" shows that the buffer appends to the string and does not replace what is
  // there.
  std::string out = "x";
  StringAppendBuffer buffer(&out);
  std::ostream stream(&buffer);
  // There is no flush before the check, so the characters must reach out as they are written.
  stream << "n=" << 3 << 'c';
  EXPECT_EQ(out, "xn=3c");
  // A standard stream buffer returns the character written, which would be 100 for 'd'. Code using
  // this buffer can test the result against EOF but cannot read the character back from it.
  EXPECT_EQ(buffer.sputc('d'), 1);  // every write reports 1
  EXPECT_EQ(out, "xn=3cd");
}

// ---------------------------------------------------------------------------
// Number prefixes.

TEST(ReadPrefixTest, ReportsConsumedCharacters) {
  size_t consumed = 99;
  // The skipped space counts as consumed: one space and two digits make 3.
  EXPECT_EQ(ReadInt32Prefix(" 42x", &consumed, 10), 42);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(ReadInt32Prefix("x", &consumed, 10), 0);
  EXPECT_EQ(consumed, 0u);
  // A default-constructed view has a null data pointer and length 0, so this input must be handled
  // without reading through the pointer.
  EXPECT_EQ(ReadInt32Prefix(absl::string_view(), &consumed, 10), 0);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(ReadInt32Prefix("0x7fffffff", nullptr, 16), 2147483647);
  // One above the 32-bit maximum. The value saturates but all ten digits still count as consumed,
  // so consumed alone does not reveal the overflow.
  EXPECT_EQ(ReadInt32Prefix("2147483648", &consumed, 10), 2147483647);
  EXPECT_EQ(consumed, 10u);
  // The minimum is written as a subtraction because 2147483648 does not fit in a 32-bit int, and
  // the minus sign is applied only after the literal has been given its type.
  EXPECT_EQ(ReadInt32Prefix("-2147483649", nullptr, 10), -2147483647 - 1);
  EXPECT_EQ(ReadInt32Prefix("-2147483648", nullptr, 10), -2147483647 - 1);
  EXPECT_EQ(ReadInt64Prefix("-9223372036854775809", &consumed, 10),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ReadInt64Prefix("2147483648", nullptr, 10), 2147483648);
}

// ---------------------------------------------------------------------------
// Removing parts of a string.

template <typename Edit>
std::string Edited(std::string text, Edit edit) {
  // text is a by-value copy, so a literal can be passed in and the edited string returned, which
  // keeps each check on one line.
  edit(&text);
  return text;
}

TEST(StringEditTest, RemovesNewlinesBracketsAndMarkup) {
  std::string text = "a\r\n";
  EXPECT_TRUE(DropTrailingNewline(&text));
  EXPECT_EQ(text, "a");
  text = "a\r";
  EXPECT_FALSE(DropTrailingNewline(&text));
  // Only one line ending goes per call; the first of the two newlines stays.
  text = "a\n\n";
  EXPECT_TRUE(DropTrailingNewline(&text));
  EXPECT_EQ(text, "a\n");

  // The first pass erases "{b}". The later '{' has no '}' after it, so the loop ends and "{d"
  // stays. The unclosed "<i" in the markup case below is erased instead.
  EXPECT_EQ(Edited("a{b}c{d", RemoveCurlyBracedSpans), "ac{d");
  EXPECT_EQ(Edited("a{b{c}d}e", RemoveCurlyBracedSpans), "ad}e");
  EXPECT_EQ(Edited("(x)y(z)", [](std::string* s) { RemoveBracketedSpans('(', ')', s); }), "y");
  EXPECT_EQ(Edited("x<b>y</b>z<i", RemoveMarkupTags), "xyz");
  EXPECT_EQ(WithoutMarkupTags("<p>hi</p>"), "hi");
}

TEST(StringEditTest, DropsCharactersInSets) {
  std::string text = "  ab  ";
  EXPECT_EQ(DropLeadingCharsInSet(&text, " "), 2u);
  // The text is "ab  " by now. Two spaces and the 'b' are in the set and 'a' stops the scan, hence
  // 3.
  EXPECT_EQ(DropTrailingCharsInSet(&text, " b"), 3u);
  EXPECT_EQ(text, "a");
  absl::string_view view = "xxaxx";
  EXPECT_EQ(DropLeadingCharsInSet(&view, "x"), 2u);
  EXPECT_EQ(DropTrailingCharsInSet(&view, "x"), 2u);
  EXPECT_EQ(view, "a");
  view = "xx";
  EXPECT_EQ(DropLeadingCharsInSet(&view, "x"), 2u);
  EXPECT_EQ(view, "");

  char buffer[] = "a.b.c";
  EXPECT_EQ(RemoveCharInPlace(buffer, '.'), 3u);
  EXPECT_STREQ(buffer, "abc");
  char range[] = {'a', '-', 'b', '-'};
  EXPECT_EQ(RemoveCharFromRange(range, 4, '-'), 2);
  // The range has no terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(std::string(range, 2), "ab");
  char set_buffer[] = "a,b;c";
  EXPECT_EQ(RemoveCharsInSetInPlace(set_buffer, ",;"), 3u);
  EXPECT_STREQ(set_buffer, "abc");
  text = "a,b;c";
  EXPECT_EQ(RemoveCharsInSet(&text, ",;"), 3u);
  EXPECT_EQ(text, "abc");
  // An empty set removes nothing, and the result is the remaining length, 3, not the number of
  // characters removed.
  EXPECT_EQ(RemoveCharsInSet(&text, ""), 3u);

  // The explicit length keeps the NUL bytes; built from the literal alone, the string would end
  // after "a".
  text = std::string("a\0b\0", 4);
  RemoveNulBytes(&text);
  EXPECT_EQ(text, "ab");
}

TEST(StringEditTest, CollapsesRuns) {
  std::string text = "a//b///c";
  // Here the result counts removed characters, one from "//" and two from "///", unlike the
  // RemoveChars functions, which return the new length.
  EXPECT_EQ(CollapseRepeats(&text, '/', 0), 3u);
  EXPECT_EQ(text, "a/b/c");
  text = "//a//b";
  // Scanning begins at index 3, the first slash after 'a', so the leading "//" is left alone.
  EXPECT_EQ(CollapseRepeats(&text, '/', 3), 1u);
  EXPECT_EQ(text, "//a/b");
  text = "//a";
  EXPECT_EQ(CollapseRepeats(&text, '/', -5), 1u);
  EXPECT_EQ(text, "/a");

  EXPECT_EQ(Edited("  a \t b  ", [](std::string* s) { CollapseSetRuns(s, " \t"); }), "a b");
  // The run holds only tabs, yet a space is written, because the replacement is the set's first
  // character and not the one found.
  EXPECT_EQ(Edited("a\t\tb", [](std::string* s) { CollapseSetRuns(s, " \t"); }), "a b");
  EXPECT_EQ(Edited("   ", [](std::string* s) { CollapseSetRuns(s, " "); }), "");
}

// ---------------------------------------------------------------------------
// Prefixes, suffixes and occurrences.

TEST(PrefixSuffixTest, FindsTheirPositions) {
  const char* text = "Hello.txt";
  EXPECT_EQ(AfterPrefix(text, 9, "Hell", 4), text + 4);
  EXPECT_EQ(AfterPrefix(text, 9, "hell", 4), nullptr);
  EXPECT_EQ(AfterPrefix(text, 3, "Hell", 4), nullptr);
  EXPECT_EQ(AfterPrefixIgnoringCase(text, 9, "hELL", 4), text + 4);
  // The bytes after the NUL differ ('x' and 'y') but are not compared. The returned pointer still
  // moves by the full prefix length of 4, past the NUL.
  const char with_nul[] = "ab\0x";
  EXPECT_EQ(AfterPrefixIgnoringCase(with_nul, 4, "AB\0y", 4), with_nul + 4);  // stops at NUL
  EXPECT_EQ(AfterPrefixIgnoringCase(with_nul, 4, "ABc", 3), nullptr);
  EXPECT_EQ(SuffixStart(text, 9, ".txt", 4), text + 5);
  EXPECT_EQ(SuffixStart(text, 9, ".TXT", 4), nullptr);
  EXPECT_EQ(SuffixStartIgnoringCase(text, 9, ".TXT", 4), text + 5);
  EXPECT_EQ(SuffixStartIgnoringCase(text, ".TxT"), text + 5);
  // The suffix is longer than the text, so the answer has to be null without forming a position
  // before the text.
  EXPECT_EQ(SuffixStartIgnoringCase("t", ".txt"), nullptr);

  const char* haystack = "abcabc";
  EXPECT_EQ(FindInPrefix(haystack, "ca", 6), haystack + 2);
  // "ca" fills indexes 2 and 3, so a length of 3 cuts it in half and 4 is the smallest length that
  // finds it.
  EXPECT_EQ(FindInPrefix(haystack, "ca", 3), nullptr);
  EXPECT_EQ(FindInPrefix(haystack, "ca", 4), haystack + 2);
  EXPECT_EQ(FindInPrefix(haystack, "", 0), haystack);
  const char* short_text = "ab";
  EXPECT_EQ(FindInPrefix(short_text, "b", 100), short_text + 1);
}

TEST(NthOccurrenceTest, CountsFromOne) {
  const char* text = "a.b.c";
  EXPECT_EQ(NthOccurrence(text, '.', 2), text + 3);
  EXPECT_EQ(NthOccurrence(text, '.', 3), nullptr);
  // With n = 0 this function returns the text itself, whereas NthOccurrenceOrLast below returns
  // the last dot. The two are not interchangeable for such n.
  EXPECT_EQ(NthOccurrence(text, '.', 0), text);
  EXPECT_EQ(NthOccurrence(nullptr, '.', 1), nullptr);
  EXPECT_EQ(NthOccurrenceOrLast(text, '.', 3), text + 3);
  EXPECT_EQ(NthOccurrenceOrLast(text, '.', 1), text + 1);
  EXPECT_EQ(NthOccurrenceOrLast(text, '.', 0), text + 3);
  EXPECT_EQ(NthOccurrenceOrLast(text, 'x', 1), nullptr);
  EXPECT_EQ(NthOccurrenceOrLast(nullptr, '.', 1), nullptr);
}

// Case-insensitive means ASCII case whatever the locale: in the host's
// Turkish locale 'I' still pairs with 'i', and 0xC4 stays apart from 0xE4.
using IgnoringCaseInHostLocaleTest = orbin::port::HostLocaleTest;

// 0xC4 and 0xE4 differ by 32, just like an ASCII letter pair, so folding by that bit without a
// range check would join them. In ISO 8859-9, 0xDD and 0xFD are the dotted capital and dotless
// small I, which locale-aware folding could pair with 'i' or 'I'.
TEST_F(IgnoringCaseInHostLocaleTest, PairsAsciiLettersOnly) {
  const struct {
    const char* text;
    const char* affix;
    bool match;
  } kCases[] = {
      {"FILE.TXT", "file.", true},
      {"file.txt", "FILE.", true},
      {"\xC4pfel", "\xE4pfel", false},
      {"\xDDndex", "index", false},
      {"\xFDndex", "Index", false},
  };
  for (const auto& c : kCases) {
    // The affix length also bounds MemCaseCompare, so a text in the table must be at least as long
    // as its affix.
    const ptrdiff_t length = std::strlen(c.affix);
    const ptrdiff_t text_length = std::strlen(c.text);
    const char* after = AfterPrefixIgnoringCase(c.text, text_length, c.affix, length);
    EXPECT_EQ(after, c.match ? c.text + length : nullptr) << c.text;
    EXPECT_EQ(MemCaseCompare(c.text, c.affix, length) == 0, c.match) << c.text;
    EXPECT_EQ(FindIgnoringCase(c.text, c.affix), c.match ? c.text : nullptr) << c.text;
  }
  const char* name = "readme.TXT";
  EXPECT_EQ(SuffixStartIgnoringCase(name, ".txt"), name + 6);
  EXPECT_EQ(SuffixStartIgnoringCase("\xC4", "\xE4"), nullptr);
}

// ---------------------------------------------------------------------------
// ASCII tests and case-insensitive searches.

TEST(CaseInsensitiveSearchTest, FindsMatches) {
  // 0x7F is the highest ASCII byte and passes here, but it is a control character and fails the
  // printable test below.
  EXPECT_TRUE(IsAsciiRange("abc\x7f", 4));
  EXPECT_FALSE(IsAsciiRange("ab\x80", 3));
  EXPECT_TRUE(IsPrintableAsciiText(" ~"));
  EXPECT_FALSE(IsPrintableAsciiText("a\tb"));
  EXPECT_FALSE(IsPrintableAsciiText("\x7f"));

  const char* haystack = "Some TEXT here";
  EXPECT_EQ(FindIgnoringCase(haystack, "text"), haystack + 5);
  EXPECT_EQ(FindIgnoringCase(haystack, ""), haystack);
  EXPECT_EQ(FindIgnoringCase(haystack, "none"), nullptr);
  // "TEXT" covers indexes 5 to 8, so 9 bytes are needed for the whole match to fit.
  EXPECT_EQ(FindIgnoringCaseWithin(haystack, "text", 9), haystack + 5);
  EXPECT_EQ(FindIgnoringCaseWithin(haystack, "text", 8), nullptr);

  const char* context = "a KEY=v";
  EXPECT_EQ(FindCharWithContext(context, "key", '=', "v", 7), context + 2);
  // The '=' at 5 is inside the 6 bytes but the suffix 'v' at 6 is not, and the whole context must
  // lie in the range.
  EXPECT_EQ(FindCharWithContext(context, "key", '=', "v", 6), nullptr);
  // Without a prefix the match starts at the character itself, index 5, not at the key.
  EXPECT_EQ(FindCharWithContext(context, nullptr, '=', nullptr, 7), context + 5);
  // The prefix has 7 bytes but only 5 come before '=', so it cannot fit, and the search must not
  // look in front of start.
  EXPECT_EQ(FindCharWithContext(context, "a KEY=v", '=', "v", 7), nullptr);

  const char* words = "ab XYZ";
  EXPECT_EQ(FindAlnumIgnoringCase(words, "x-Y.z"), words + 3);
  const char* dashed = "a-b-c";
  // The match starts at 'b' and passes over the dash before 'c'.
  EXPECT_EQ(FindAlnumIgnoringCase(dashed, "BC"), dashed + 2);
  EXPECT_EQ(FindAlnumIgnoringCase(words, "--"), words);
  EXPECT_EQ(FindAlnumIgnoringCase(words, "xa"), nullptr);
}

// ---------------------------------------------------------------------------
// Substrings, list elements and tokens.

TEST(CountSubstringTest, CountsOverlappingMatches) {
  // Matches start at 0, 1 and 2, so the search advances by one byte after a match, not by the
  // substring's length.
  EXPECT_EQ(CountSubstring("aaaa", "aa"), 3);
  EXPECT_EQ(CountSubstring("abc", "d"), 0);
  EXPECT_EQ(CountSubstring("", "a"), 0);
}

TEST(CountSubstringDeathTest, RefusesAnEmptySubstring) {
  // The expected text is a regular expression, so the parentheses are escaped to match literally.
  EXPECT_DEATH(CountSubstring("abc", ""), "Check substring.length\\(\\) > 0 failed: ");
}

TEST(FindListElementTest, MatchesWholeItems) {
  const char* list = "a,bb,c";
  EXPECT_EQ(FindListElement(list, "bb", ','), list + 2);
  // "bb" begins at an item boundary but a third 'b' follows instead of a delimiter or the end. The
  // "abb" case below fails on the other side, where the match does not start an item.
  EXPECT_EQ(FindListElement("bbb,c", "bb", ','), nullptr);
  const char* tail = "x,bb";
  EXPECT_EQ(FindListElement(tail, "bb", ','), tail + 2);
  const char* whole = "bb";
  EXPECT_EQ(FindListElement(whole, "bb", ','), whole);
  const char* head = "bb,x";
  EXPECT_EQ(FindListElement(head, "bb", ','), head);
  EXPECT_EQ(FindListElement(list, "", ','), list);
  EXPECT_EQ(FindListElement(nullptr, "a", ','), nullptr);
  EXPECT_EQ(FindListElement(list, nullptr, ','), nullptr);
  EXPECT_EQ(FindListElement("abb", "bb", ','), nullptr);
}

TEST(SeparateTokenTest, CutsTokensInPlace) {
  // This must be a writable array: SeparateToken puts a NUL over the delimiter, and writing into a
  // string literal is undefined behaviour.
  char text[] = "a,b";
  char* cursor = text;
  EXPECT_STREQ(SeparateToken(&cursor, ","), "a");
  EXPECT_STREQ(cursor, "b");
  EXPECT_STREQ(SeparateToken(&cursor, ","), "b");
  // The last token has no delimiter after it, so the cursor becomes null, and the next call then
  // returns null. That is how a loop over tokens ends.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(SeparateToken(&cursor, ","), nullptr);

  char empty_tokens[] = ",;x";
  cursor = empty_tokens;
  // Adjacent delimiters are not merged: there is an empty token before ',' and another between ','
  // and ';'.
  EXPECT_STREQ(SeparateToken(&cursor, ",;"), "");
  EXPECT_STREQ(SeparateToken(&cursor, ",;"), "");
  EXPECT_STREQ(SeparateToken(&cursor, ",;"), "x");
}

TEST(CopyCStringTest, CopiesWithTerminator) {
  EXPECT_EQ(CopyCString(nullptr), nullptr);
  EXPECT_EQ(CopyCStringN(nullptr, 3), nullptr);
  std::unique_ptr<char[]> copy(CopyCString("abc"));
  EXPECT_STREQ(copy.get(), "abc");
  std::unique_ptr<char[]> bounded(CopyCStringN("ab\0cd", 5));
  // Six bytes are compared, len + 1. The "cd" after the inner NUL must not appear; zeros fill its
  // place.
  EXPECT_EQ(std::memcmp(bounded.get(), "ab\0\0\0\0", 6), 0);
  std::unique_ptr<char[]> cut(CopyCStringN("abcdef", 3));
  EXPECT_STREQ(cut.get(), "abc");
}

TEST(WhitespaceTokenTest, FindsTokens) {
  const char* text = "  ab\tc";
  const char* end = nullptr;
  EXPECT_EQ(NextWhitespaceToken(text, &end), text + 2);
  EXPECT_EQ(end, text + 4);
  // end serves as both input and output. The pointer is passed by value, so feeding the previous
  // end back in steps through the tokens.
  EXPECT_EQ(NextWhitespaceToken(end, &end), text + 5);
  EXPECT_EQ(end, text + 6);
  EXPECT_EQ(NextWhitespaceToken(end, &end), nullptr);
  EXPECT_EQ(NextWhitespaceToken(nullptr, &end), nullptr);

  EXPECT_EQ(FirstWhitespaceToken("\n xy z"), "xy");
  const absl::string_view blank = "  ";
  // For blank input the empty result still points into the text, at its end, so the address is
  // checked as well as the length.
  EXPECT_EQ(FirstWhitespaceToken(blank).data(), blank.data() + 2);
  EXPECT_TRUE(FirstWhitespaceToken(blank).empty());
}

TEST(WhitespaceTokenDeathTest, RequiresAnEndPointer) {
  EXPECT_DEATH(NextWhitespaceToken("a", nullptr),
               "Check end_ptr != nullptr failed: Precondition violated");
}

TEST(IdentifierTest, RecognisesIdentifiers) {
  const char* text = "_a1 b";
  EXPECT_EQ(SkipIdentifier(text), text + 3);
  EXPECT_EQ(SkipIdentifier("1a"), nullptr);
  EXPECT_TRUE(IsIdentifier("a_1"));
  EXPECT_FALSE(IsIdentifier("a-1"));
  EXPECT_FALSE(IsIdentifier(""));

  absl::string_view view = "abc.def";
  EXPECT_TRUE(ConsumeIdentifier(&view));
  EXPECT_EQ(view, ".def");
  EXPECT_FALSE(ConsumeIdentifier(&view));
  view = "abc.def";
  // False here does not mean the view is unchanged: the identifier "abc" has already been
  // consumed, as the next check shows.
  EXPECT_FALSE(ConsumeWholeIdentifier(&view));
  EXPECT_EQ(view, ".def");
  view = "abc";
  EXPECT_TRUE(ConsumeWholeIdentifier(&view));
  view = "";
  EXPECT_FALSE(ConsumeIdentifier(&view));
}

// ---------------------------------------------------------------------------
// Positions and line breaks.

TEST(InsertEveryTest, InsertsBetweenChunks) {
  // The cases include a text that is an exact multiple of the interval, which gets no trailing
  // separator, and an interval of 0, which leaves the text as it is.
  const struct {
    const char* text;
    int interval;
    const char* separator;
    const char* result;
  } kCases[] = {
      {"abcdefg", 3, "-", "abc-def-g"}, {"abcdef", 3, "-", "abc-def"}, {"abc", 3, "-", "abc"},
      {"abcd", 1, "::", "a::b::c::d"},  {"abcd", 0, "-", "abcd"},      {"abcd", 2, "", "abcd"},
      {"", 2, "-", ""},
  };
  for (const auto& c : kCases) {
    std::string text = c.text;
    InsertEvery(&text, c.interval, c.separator);
    EXPECT_EQ(text, c.result) << c.text;
  }
}

TEST(FindNthTest, CountsFromEitherEnd) {
  EXPECT_EQ(FindNth("a.b.c", '.', 2), 3u);
  EXPECT_EQ(RFindNth("a.b.c", '.', 2), 1u);
  EXPECT_EQ(FindNth("a.b.c", '.', 0), npos);
  EXPECT_EQ(FindNth("a.b.c", '.', 3), npos);
  EXPECT_EQ(RFindNth("a.b.c", '.', -1), npos);
}

TEST(FindLineBreakTest, FindsEachForm) {
  // "\n\r" yields only the one-byte "\n", since that order is not a pair. "x" yields an empty view
  // at position 1, the end of the text.
  const struct {
    absl::string_view text;
    size_t position;
    size_t length;
  } kCases[] = {{"x\r\ny", 1, 2}, {"x\r", 1, 1}, {"x", 1, 0}, {"\n\r", 0, 1}, {"ab\rc", 2, 1}, {"", 0, 0}};
  for (const auto& c : kCases) {
    const absl::string_view found = FindLineBreak(c.text);
    // Subtracting the data pointers works only because the result is a view into the same text,
    // even when it is empty.
    EXPECT_EQ(found.data() - c.text.data(), static_cast<ptrdiff_t>(c.position)) << c.text;
    EXPECT_EQ(found.size(), c.length) << c.text;
  }
  EXPECT_TRUE(HasWhitespace("a\vb"));
  EXPECT_FALSE(HasWhitespace(""));
  EXPECT_TRUE(IsAllWhitespace(""));
  EXPECT_TRUE(IsAllWhitespace(" \t\r\n\f\v"));
  EXPECT_FALSE(IsAllWhitespace(" x"));
}

// ---------------------------------------------------------------------------
// Keys for ordered stores.

TEST(KeyStringTest, PrefixSuccessorAndSeparator) {
  // Both 0xFF bytes are dropped and 'b' becomes 'c'. The all-0xFF key below has no byte to
  // increment, and no string lies above all strings with that prefix, so it becomes empty.
  std::string key = "ab\xff\xff";
  MakePrefixSuccessor(&key);
  EXPECT_EQ(key, "ac");
  key = "\xff\xff";
  MakePrefixSuccessor(&key);
  EXPECT_EQ(key, "");
  EXPECT_EQ(StringWithNul("ab"), std::string("ab\0", 3));

  // "abcd" and "abf" first differ at 'c', and "abd" is below the limit. Against "abd" the
  // incremented byte would equal the limit, so start is kept. For "abc" and "abe", "abd" would fit
  // but is no shorter. The literal "a\xff" "b" is split because a hex escape would otherwise take
  // in the 'b'.
  const struct {
    const char* start;
    const char* limit;
    const char* result;
  } kCases[] = {
      {"abcd", "abf", "abd"}, {"abcd", "abd", "abcd"}, {"abc", "abe", "abc"},
      {"ab", "abc", "ab"},    {"", "a", ""},           {"a\xff" "b", "b", "a\xff" "b"},
      {"abc", "abc", "abc"},
  };
  for (const auto& c : kCases) {
    // The old content shows that the result is overwritten even when the answer is start itself.
    std::string result = "junk";
    ShortestSeparator(c.start, c.limit, &result);
    EXPECT_EQ(result, c.result) << c.start << " / " << c.limit;
  }
}

// ---------------------------------------------------------------------------
// Formatting and reading.

TEST(SafeSnprintfTest, ReportsZeroWhenCut) {
  char buffer[4];
  // The full length 4 is not below the size 4, so 0 is returned, yet the buffer still holds the
  // first three characters and a NUL.
  EXPECT_EQ(SafeSnprintf(buffer, sizeof(buffer), "%s", "abcd"), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(SafeSnprintf(buffer, sizeof(buffer), "%d", 123), 3);
  EXPECT_STREQ(buffer, "123");
}

TEST(ReadUntilTest, StopsAtTheDelimiter) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  // The stream can be null if no temporary file could be created, and the calls below need a real
  // one. ASSERT ends the test at this point.
  ASSERT_NE(file, nullptr);
  std::fputs("ab;\xff;cd", file.get());
  std::rewind(file.get());
  std::string out = "junk";
  EXPECT_TRUE(ReadUntil(file.get(), &out, ';'));
  EXPECT_EQ(out, "ab");
  // The byte 0xFF becomes -1 in a signed char, the usual value of EOF, so the end test has to be
  // made on the int that was read, before narrowing it.
  EXPECT_TRUE(ReadUntil(file.get(), &out, ';'));
  EXPECT_EQ(out, "\xff");
  // False still comes with data: "cd" was read before the end of the file, so a caller must look
  // at out for a last piece without a delimiter.
  EXPECT_FALSE(ReadUntil(file.get(), &out, ';'));
  EXPECT_EQ(out, "cd");
  std::rewind(file.get());
  // A delimiter of 0xFF may be negative as a char while the byte read is 255, so both have to be
  // compared as the same type.
  EXPECT_TRUE(ReadUntil(file.get(), &out, '\xff'));
  EXPECT_EQ(out, "ab;");
}

}  // namespace
