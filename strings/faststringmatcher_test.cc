/*
 * Tests the matcher on small fixed examples and then compares it with a plain std::string::find
 * loop on random texts.
 */
#include "strings/faststringmatcher.h"

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Resumes one byte after each match, not after its end, so overlapping matches are listed as the
// matcher lists them.
std::vector<size_t> PlainSearch(const std::string& text, const std::string& pattern) {
  std::vector<size_t> matches;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    matches.push_back(at);
  }
  return matches;
}

TEST(SkipTableMatcherTest, FindsOverlappingMatches) {
  EXPECT_THAT(SkipTableMatcher("aa").FindAllOccurrences("aaaa"), ElementsAre(0, 1, 2));
  EXPECT_THAT(SkipTableMatcher("abc").FindAllOccurrences("ab"), IsEmpty());
  // A one-byte pattern has no second byte to compare, which the matcher treats as a separate case.
  EXPECT_THAT(SkipTableMatcher("x").FindAllOccurrences("xaxx"), ElementsAre(0, 2, 3));
  EXPECT_THAT(SkipTableMatcher("abc").FindAllOccurrences("abc"), ElementsAre(0));
  EXPECT_THAT(SkipTableMatcher("abc").FindAllOccurrences("xabcabc"), ElementsAre(1, 4));
  EXPECT_THAT(SkipTableMatcher("ab").FindAllOccurrences(""), IsEmpty());
}

// Random texts over small alphabets, so matches are frequent, and patterns
// longer than the 255 that the skip table can hold.
TEST(SkipTableMatcherTest, AgreesWithAPlainSearch) {
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = 1 + random() % 4;
    // Every tenth round uses a length from 250 to 269, on both sides of the cap; the others use 1
    // to 6.
    const size_t pattern_length = round % 10 == 0 ? 250 + random() % 20 : 1 + random() % 6;
    const size_t text_length = random() % (pattern_length * 4 + 20);
    std::string pattern;
    std::string text;
    for (size_t i = 0; i < pattern_length; ++i) pattern.push_back('a' + random() % alphabet);
    for (size_t i = 0; i < text_length; ++i) text.push_back('a' + random() % alphabet);
    // The strict comparison keeps the modulus below from being zero.
    if (round % 3 == 0 && text.size() > pattern.size()) {
      // Plants a copy of the pattern without changing the text's length.
      text.replace(random() % (text.size() - pattern.size()), pattern.size(), pattern);
    }
    ASSERT_EQ(SkipTableMatcher(pattern).FindAllOccurrences(text), PlainSearch(text, pattern))
        << pattern << " in " << text;
  }
}

TEST(SkipTableMatcherDeathTest, RefusesAnEmptyPattern) {
  // The expected text is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(SkipTableMatcher(""), "Check failed: pattern_.length\\(\\) >= 1u");
}

}  // namespace
