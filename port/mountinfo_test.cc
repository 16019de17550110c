#include "port/mountinfo.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace port
}  // namespace orbin
