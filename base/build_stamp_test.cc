/*
 * Tests the stamp in two parts. Facts that vary from build to build are checked by form and
 * against each other, while the rule functions get chosen values with exact answers.
 */
#include "base/build_stamp.h"

#include <string>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::MatchesRegex;

TEST(BuildStampTest, TextFactsHaveTheirForms) {
  // MatchesRegex must match the whole string, so extra characters around the groups would fail
  // too.
  EXPECT_THAT(std::string(BuildId()),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_TRUE(absl::EndsWith(BuildPlatform(), "_linux_x64"));
  // Ties three accessors together: the host must stand between "@" and ":", and the directory must
  // end the text.
  EXPECT_TRUE(absl::StrContains(BuiltBy(), std::string("@") + std::string(BuildHost()) + ":"));
  EXPECT_TRUE(absl::EndsWith(BuiltBy(), BuildDirectory()));
  EXPECT_EQ(BuildDirectory()[0], '/');
  EXPECT_THAT(std::string(BuildTool()), MatchesRegex(".+, release .+ \\(mainline @[0-9]+\\)"));
  EXPECT_THAT(std::string(BuiltOn()),
              MatchesRegex("Built on [A-Z][a-z]{2} [0-9]{2} [0-9]{4} [0-9:]{8} \\([0-9]+\\)"));
  // The text and the number come from different macros; this catches a stamp where they disagree.
  EXPECT_TRUE(absl::StrContains(BuiltOn(), "(" + std::to_string(BuildTimestamp()) + ")"));
  EXPECT_TRUE(absl::StartsWith(BuildDepotPath(), "//depot/"));
  EXPECT_TRUE(absl::StartsWith(BuildTargetLabel(), "//"));
  EXPECT_EQ(BuildLabel(), "");
  EXPECT_EQ(BuildReleaseTrack(), "unknown");
  EXPECT_EQ(BuildFdoType(), "plain");
  EXPECT_EQ(BuildLtoType(), "none");
  EXPECT_FALSE(BuiltVerifiable());
  // Both answers follow from the stored second number being 0.
  EXPECT_EQ(BuildSecondNumber(), -1);
  EXPECT_EQ(BuildSecondNumberText(), "<unknown>");
}

TEST(BuildStampTest, NumberAndStateRules) {
  using namespace build_stamp_internal;
  EXPECT_EQ(PositiveOrMinusOne(0), -1);
  EXPECT_EQ(PositiveOrMinusOne(-1), -1);
  EXPECT_EQ(PositiveOrMinusOne(123), 123);
  // For 0 and -1 the digits passed in are ignored.
  EXPECT_STREQ(NumberText(0, "0"), "<unknown>");
  EXPECT_STREQ(NumberText(-1, "-1"), "");
  EXPECT_STREQ(NumberText(77, "77"), "77");
  EXPECT_EQ(ClientStatusOf(1), 0);
  EXPECT_EQ(ClientStatusOf(0), 1);
  // 7 stands for any stored state other than 0 and 1.
  EXPECT_EQ(ClientStatusOf(7), 2);
  EXPECT_STREQ(ClientStatusText(7), "unknown");
  EXPECT_STREQ(ClientStatusText(1), "mint");
  EXPECT_STREQ(ClientStatusText(0), "modified");
  // Turns the reported status back into a stored state before asking for its text: status 1
  // becomes stored 0, which reads "modified".
  EXPECT_EQ(BuildClientStatusText(), ClientStatusText(BuildClientStatus() == 0   ? 1
                                                      : BuildClientStatus() == 1 ? 0
                                                                                 : 2));
}

}  // namespace
}  // namespace base
