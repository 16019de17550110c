#include "port/mountinfo.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace orbin {
namespace port {
namespace {

TEST(ParseMountInfoTest, ReadsEveryFieldPastOptionalOnes) {
  MountInfoEntry entry;
  ASSERT_TRUE(ParseMountInfoLine(
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue",
      &entry));
  EXPECT_EQ(entry.mount_id, 36u);
  EXPECT_EQ(entry.parent_id, 35u);
  EXPECT_EQ(entry.major, 98u);
  EXPECT_EQ(entry.minor, 0u);
  EXPECT_EQ(entry.root, "/mnt1");
  EXPECT_EQ(entry.mount_point, "/mnt/my disk");
  EXPECT_EQ(entry.options, "rw,noatime");
  EXPECT_EQ(entry.fs_type, "ext3");
  EXPECT_EQ(entry.source, "/dev/root");
  EXPECT_EQ(entry.super_options, "rw,errors=continue");
}

TEST(ParseMountInfoTest, AcceptsMissingSuperOptionsAndBlankLines) {
  std::vector<MountInfoEntry> entries;
  ASSERT_TRUE(ParseMountInfo("\n21 1 0:20 / /proc rw - proc proc\n\n", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].super_options, "");
}

class MalformedMountInfoTest : public testing::TestWithParam<const char*> {};

TEST_P(MalformedMountInfoTest, RefusesTheTable) {
  std::vector<MountInfoEntry> entries;
  const std::string table = std::string("21 1 0:20 / /proc rw - proc proc rw\n") + GetParam();
  EXPECT_FALSE(ParseMountInfo(table, &entries));
}

INSTANTIATE_TEST_SUITE_P(Lines, MalformedMountInfoTest,
                         testing::Values("x 1 0:20 / /a rw - proc proc rw",
                                         "1 1 020 / /a rw - proc proc rw",
                                         "1 1 0:2x / /a rw - proc proc rw",
                                         "1 1 0:20 / /a rw shared:1 proc proc rw",
                                         "1 1 0:20 / /a rw -", "1 1 0:20 / /a",
                                         "1 1 0:20 / /a rw - proc proc rw extra",
                                         "99999999999999999999999 1 0:1 / /a rw - a b c"));

TEST(UnescapeMountFieldTest, DecodesOctalAndKeepsTheRest) {
  EXPECT_EQ(UnescapeMountField("a\\040b\\011c\\134d"), "a b\tc\\d");
  EXPECT_EQ(UnescapeMountField("trailing\\04"), "trailing\\04");
  EXPECT_EQ(UnescapeMountField("\\999"), "\\999");
  EXPECT_EQ(UnescapeMountField("\\777"), "\\777");
}

struct Mount {
  uint64_t id;
  uint64_t parent;
  const char* mount_point;
};

// A table and the ids of the mounts that their mount points show; `tells`
// false when the table cannot tell.
struct ShownMountsCase {
  const char* name;
  std::vector<Mount> table;
  std::vector<uint64_t> shown;
  bool tells = true;
};

class ShownMountsTest : public testing::TestWithParam<ShownMountsCase> {};

TEST_P(ShownMountsTest, FollowsPathsFromTheRootMount) {
  std::vector<MountInfoEntry> mounts;
  for (const Mount& mount : GetParam().table) {
    mounts.emplace_back();
    mounts.back().mount_id = mount.id;
    mounts.back().parent_id = mount.parent;
    mounts.back().mount_point = mount.mount_point;
  }
  std::unordered_set<uint64_t> shown = {99};
  EXPECT_EQ(FindShownMounts(mounts, &shown), GetParam().tells);
  if (!GetParam().tells) return;
  EXPECT_EQ(shown, std::unordered_set<uint64_t>(GetParam().shown.begin(), GetParam().shown.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ShownMountsTest,
    testing::Values(
        ShownMountsCase{"Nested", {{20, 1, "/"}, {21, 20, "/media"}, {22, 21, "/media/stick"}},
                        {20, 21, 22}},
        ShownMountsCase{"CoveredInPlace",
                        {{20, 1, "/"}, {22, 20, "/media/stick"}, {23, 22, "/media/stick"}},
                        {20, 23}},
        ShownMountsCase{"FolderAboveCovered",
                        {{20, 1, "/"}, {22, 20, "/media/stick"}, {23, 20, "/media"}},
                        {20, 23}},
        // A mount made under the cover of a folder above hangs from the cover.
        ShownMountsCase{"MountedInsideTheCover",
                        {{20, 1, "/"}, {23, 20, "/media"}, {22, 20, "/media/stick"},
                         {24, 23, "/media/stick"}},
                        {20, 23, 24}},
        ShownMountsCase{"StackedInPlace",
                        {{20, 1, "/"}, {22, 20, "/m"}, {23, 22, "/m"}, {24, 23, "/m"},
                         {25, 24, "/m/x"}, {26, 23, "/m/y"}},
                        {20, 24, 25}},
        // A path starts at the process's root, below whatever was mounted on
        // it since (a bind or a tmpfs over /, without a chroot into it).
        ShownMountsCase{"RootCovered",
                        {{20, 1, "/"}, {21, 20, "/a"}, {30, 20, "/"}, {31, 30, "/"},
                         {32, 31, "/b"}},
                        {20, 21}},
        ShownMountsCase{"TwoRoots", {{20, 1, "/"}, {21, 2, "/"}}, {}, false},
        ShownMountsCase{"RootOutsideTheProcessRoot", {{20, 1, "/a"}, {21, 20, "/a/b"}}, {},
                        false},
        ShownMountsCase{"TwoOnOnePlace", {{20, 1, "/"}, {21, 20, "/a"}, {22, 20, "/a"}}, {},
                        false},
        ShownMountsCase{"StackedInARing",
                        {{20, 1, "/"}, {21, 22, "/a"}, {22, 21, "/a"}, {23, 20, "/b"}}, {},
                        false}),
    [](const testing::TestParamInfo<ShownMountsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace port
}  // namespace orbin
