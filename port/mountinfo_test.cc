/*
 * Tests the mountinfo parser and the search for shown mounts. The parser tests feed it literal
 * lines, good and malformed. The search tests build entries directly, without text: small tables
 * check which mount ids come out, and large generated ones check that the step count stays within
 * a linear bound.
 */
#include "port/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orbin {
namespace port {
namespace {

TEST(ParseMountInfoTest, ReadsEveryFieldPastOptionalOnes) {
  MountInfoEntry entry;
  // The doubled backslash puts the four characters \040 in the line, which must come back as one
  // space. Two optional fields stand before the "-", so the parser has to skip more than one.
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
  // The line ends right after the source, so super_options must be empty. The blank lines around
  // it must add no entries.
  ASSERT_TRUE(ParseMountInfo("\n21 1 0:20 / /proc rw - proc proc\n\n", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].super_options, "");
}

class MalformedMountInfoTest : public testing::TestWithParam<const char*> {};

TEST_P(MalformedMountInfoTest, RefusesTheTable) {
  std::vector<MountInfoEntry> entries;
  // The bad line follows a good one, so a refusal can come only from the parameter, and it must
  // sink the whole table.
  const std::string table = std::string("21 1 0:20 / /proc rw - proc proc rw\n") + GetParam();
  EXPECT_FALSE(ParseMountInfo(table, &entries));
}

// In order: an id that is not a number, a device number without a colon, a letter in the minor
// number, no lone "-", nothing after the "-", a line ending at the mount point, a field too many,
// and an id that overflows 64 bits.
INSTANTIATE_TEST_SUITE_P(Lines, MalformedMountInfoTest,
                         testing::Values("x 1 0:20 / /a rw - proc proc rw",
                                         "1 1 020 / /a rw - proc proc rw",
                                         "1 1 0:2x / /a rw - proc proc rw",
                                         "1 1 0:20 / /a rw shared:1 proc proc rw",
                                         "1 1 0:20 / /a rw -", "1 1 0:20 / /a",
                                         "1 1 0:20 / /a rw - proc proc rw extra",
                                         "99999999999999999999999 1 0:1 / /a rw - a b c"));

TEST(UnescapeMountFieldTest, DecodesOctalAndKeepsTheRest) {
  // Octal 040 is 4 * 8 = 32, a space; 011 is 9, a tab; 134 is 64 + 24 + 4 = 92, a backslash.
  EXPECT_EQ(UnescapeMountField("a\\040b\\011c\\134d"), "a b\tc\\d");
  // An escape needs three digits, and here only two are left.
  EXPECT_EQ(UnescapeMountField("trailing\\04"), "trailing\\04");
  EXPECT_EQ(UnescapeMountField("\\999"), "\\999");
  // These digits are octal, but 7 * 64 + 7 * 8 + 7 = 511 does not fit in a byte, so the text is
  // kept.
  EXPECT_EQ(UnescapeMountField("\\777"), "\\777");
}

// The three fields that FindShownMounts reads; the other fields of an entry keep their defaults.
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
  // Starts with an id that no table uses, so the comparison also fails if the search does not
  // clear the set.
  std::unordered_set<uint64_t> shown = {99};
  EXPECT_EQ(FindShownMounts(mounts, &shown), GetParam().tells);
  if (!GetParam().tells) return;
  EXPECT_EQ(shown, std::unordered_set<uint64_t>(GetParam().shown.begin(), GetParam().shown.end()));
}

// StackedInPlace shows the rule at work: at /m the search goes from 20 through 22 and 23 to 24,
// and only the top is shown. At /m/x it finds 25, which hangs from 24; 26 hangs from the covered
// 23, so /m/y still shows 24. The tables that cannot tell have a second mount with its parent
// outside the table, a root not at "/", two mounts with the same parent and folder, or two mounts
// that are each other's parent.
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

// Tables in the shapes whose search once cost more than their size: the
// search's steps stay within a few per mount and per byte of mount points.
struct ShapeCase {
  const char* name;
  // Each shape adds `mounts` mounts to the root, so asking for 2000 gives a table of 2001.
  std::vector<MountInfoEntry> (*make)(uint64_t mounts);
};

// The parent id stays 0, which no entry has, so this mount is taken as the root.
std::vector<MountInfoEntry> RootOnly() {
  std::vector<MountInfoEntry> table(1);
  table[0].mount_id = 1;
  table[0].mount_point = "/";
  return table;
}

void AddMount(uint64_t parent, std::string mount_point, std::vector<MountInfoEntry>* table) {
  MountInfoEntry& mount = table->emplace_back();
  // Taken after the entry is added, so ids run 1, 2, 3 in table order. A caller that passes
  // table->size() as the parent therefore hangs the new mount from the last one added.
  mount.mount_id = table->size();
  mount.parent_id = parent;
  mount.mount_point = std::move(mount_point);
}

class ShownMountsCostTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShownMountsCostTest, StepsGrowAsTheTable) {
  const std::vector<MountInfoEntry> mounts = GetParam().make(2000);
  uint64_t bytes = 0;
  for (const MountInfoEntry& mount : mounts) bytes += mount.mount_point.size();
  std::unordered_set<uint64_t> shown;
  uint64_t steps = 0;
  ASSERT_TRUE(FindShownMounts(mounts, &shown, &steps));
  // Each mount is counted once when indexed and each but the root again when climbed from, so a
  // count no larger than the table means that work went uncounted.
  EXPECT_GT(steps, mounts.size());
  // The bound promised in mountinfo.h. For the Nested shape the mount points hold 4,002,001 bytes
  // and the search takes 4,012,001 steps, against a limit of 8,012,006.
  EXPECT_LE(steps, 4 * mounts.size() + 2 * bytes) << bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShownMountsCostTest,
    testing::Values(
        // Each mount inside the one before, as a script that nests them leaves them.
        ShapeCase{"Nested",
                  [](uint64_t count) {
                    std::vector<MountInfoEntry> table = RootOnly();
                    std::string path;
                    for (uint64_t i = 0; i < count; ++i) {
                      path += "/n";
                      AddMount(table.size(), path, &table);
                    }
                    return table;
                  }},
        ShapeCase{"StackedOnOneFolder",
                  [](uint64_t count) {
                    // The whole stack sits on one folder and is passed once, from bottom to top.
                    // Going through it again for each mount would take about 2000 * 2000 / 2
                    // steps.
                    std::vector<MountInfoEntry> table = RootOnly();
                    for (uint64_t i = 0; i < count; ++i) {
                      AddMount(table.size(), "/tmp/volume-fixture/stacked", &table);
                    }
                    return table;
                  }},
        ShapeCase{"SideBySide",
                  [](uint64_t count) {
                    // No mount covers another here, so the cost lies in one folder with many names
                    // in it.
                    std::vector<MountInfoEntry> table = RootOnly();
                    for (uint64_t i = 0; i < count; ++i) {
                      AddMount(1, "/media/" + std::to_string(i), &table);
                    }
                    return table;
                  }},
        // One deep folder of the root mount, each mount a folder deeper.
        ShapeCase{"DeepFoldersOfOneMount",
                  [](uint64_t count) {
                    // All hang from the root mount, id 1, so once /d shows mount 2, the lookups
                    // below it find nothing and the deeper mounts stay hidden.
                    std::vector<MountInfoEntry> table = RootOnly();
                    std::string path;
                    for (uint64_t i = 0; i < count; ++i) {
                      path += "/d";
                      AddMount(1, path, &table);
                    }
                    return table;
                  }},
        // Nested, each level stacked twice in place.
        ShapeCase{"NestedStacks",
                  [](uint64_t count) {
                    // The second mount of a level hangs from the first, and the next level hangs
                    // from the second, so the search must reach the top of each pair before it
                    // goes deeper.
                    std::vector<MountInfoEntry> table = RootOnly();
                    std::string path;
                    for (uint64_t i = 0; i < count / 2; ++i) {
                      path += "/s";
                      AddMount(table.size(), path, &table);
                      AddMount(table.size(), path, &table);
                    }
                    return table;
                  }}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace port
}  // namespace orbin
