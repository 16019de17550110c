/*
 * Checks address building and percent-decoding against literal strings. Building is driven by a
 * table in which each case starts from a base address, applies one chain of calls and compares the
 * whole result, so a misplaced separator shows as well as a wrong escape. Separate tests cover the
 * query flag, which the finished string alone does not reveal, and the decoder's treatment of
 * incomplete escapes.
 */
#include "orbin/invalidations/url_builder.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orbin {
namespace {

// `build` receives the builder by reference and edits it in place; `name` is printed when the
// comparison fails, since all cases share one assertion.
struct BuildCase {
  const char* name;
  std::string base;
  std::function<void(UrlBuilder&)> build;
  std::string expected;
};

TEST(UrlBuilderTest, BuildsAddresses) {
  const std::vector<BuildCase> cases = {
      {"slash both sides", "a/", [](UrlBuilder& b) { b.AppendPath("/b"); }, "a/b"},
      {"slash neither side", "a", [](UrlBuilder& b) { b.AppendPath("b"); }, "a/b"},
      {"slash on address", "a/", [](UrlBuilder& b) { b.AppendPath("b"); }, "a/b"},
      {"slash on path", "a", [](UrlBuilder& b) { b.AppendPath("/b"); }, "a/b"},
      {"empty address", "", [](UrlBuilder& b) { b.AppendPath("b"); }, "b"},
      {"one slash dropped", "a//", [](UrlBuilder& b) { b.AppendPath("/b"); }, "a//b"},
      {"empty path", "a", [](UrlBuilder& b) { b.AppendPath(""); }, "a/"},
      {"query in base", "h?x=1", [](UrlBuilder& b) { b.AddQueryParameter("p", "v"); },
       "h?x=1&p=v"},
      {"two parameters", "h",
       [](UrlBuilder& b) { b.AddQueryParameter("p", "x").AddQueryParameter("q", "y"); },
       "h?p=x&q=y"},
      {"no separator on empty address", "", [](UrlBuilder& b) { b.AddQueryKey("k"); }, "k="},
      {"query value escaping", "h", [](UrlBuilder& b) { b.AddQueryParameter("v", " &=+/~"); },
       "h?v=%20%26%3d%2b%2f~"},
      {"query value from text", "h",
       [](UrlBuilder& b) { b.AddQueryKey("v").AppendQueryValue("a b"); }, "h?v=a%20b"},
      {"path segment escaping", "h", [](UrlBuilder& b) { b.AppendPathSegment("x/y:@+ ?#%"); },
       "h/x%2fy:@+%20%3f%23%25"},
      {"segment after slash", "h/", [](UrlBuilder& b) { b.AppendPathSegment("s"); }, "h/s"},
      {"utf-8 in segment", "h", [](UrlBuilder& b) { b.AppendPathSegment("\xc3\xa9"); },
       "h/%c3%a9"},
      {"utf-8 in value", "h", [](UrlBuilder& b) { b.AddQueryParameter("v", "\xc3\xa9"); },
       "h?v=%c3%a9"},
      {"raw query", "h", [](UrlBuilder& b) { b.AddRawQuery("a=b&c").AddQueryKey("d"); },
       "h?a=b&c&d="},
      {"append unchanged", "h", [](UrlBuilder& b) { b.Append("/%x?"); }, "h/%x?"},
  };
  for (const BuildCase& c : cases) {
    UrlBuilder builder(c.base);
    c.build(builder);
    // The move selects the overload that gives the string away; the builder is not used again.
    EXPECT_EQ(std::move(builder).url(), c.expected) << c.name;
  }
}

// If an empty query set the flag, the key added afterwards would follow "&" and give "h&k=".
TEST(UrlBuilderTest, EmptyRawQueryLeavesQueryStateAlone) {
  UrlBuilder builder("h");
  builder.AddRawQuery("");
  EXPECT_EQ(builder.url(), "h");
  EXPECT_FALSE(builder.has_query());
  builder.AddQueryKey("k");
  EXPECT_EQ(builder.url(), "h?k=");
}

TEST(UnescapeUrlTest, DecodesOnlyWholeEscapes) {
  EXPECT_EQ(UnescapeUrl("%41%4a"), "AJ");
  EXPECT_EQ(UnescapeUrl("%4A"), "J");
  EXPECT_EQ(UnescapeUrl("%zz"), "%zz");
  EXPECT_EQ(UnescapeUrl("x%4"), "x%4");
  EXPECT_EQ(UnescapeUrl("a+b%"), "a+b%");
  // The explicit lengths matter: the result is one zero byte, which a plain "" literal would turn
  // into an empty string.
  EXPECT_EQ(UnescapeUrl(std::string("%00", 3)), std::string(1, '\0'));
}

}  // namespace
}  // namespace orbin
