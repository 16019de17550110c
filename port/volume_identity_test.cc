/*
 * Checks how a file system's identity is put together, both from statfs numbers alone and from
 * udev records and links that a VolumeFixture lays out under its own root. The IdentifyFileSystem
 * cases share one fixture class that describes device 8:17 and cannot probe its super-block, so
 * type and version must come from the record or from the stats. The last test drives SharedUuidOf
 * through a record that appears between two calls.
 */
#include "port/volume_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "port/testing/volume_fixture.h"

namespace orbin {
namespace port {
namespace {

constexpr int64_t kMsdosMagic = 0x4d44;
constexpr int64_t kExt4Magic = 0xef53;

// Sets just the two fields that the identification reads; the others keep their zeros.
MountedStats Stats(int64_t magic, uint64_t blocks) {
  MountedStats stats;
  stats.magic = magic;
  stats.blocks = blocks;
  return stats;
}

TEST(IdentifyFromStatsTest, NamesTheTypeAsTheMountTableDoesAndTheFatVariant) {
  struct Case {
    int64_t magic;
    uint64_t blocks;
    bool on_block_device;
    const char* type;
    const char* version;
  };
  // The two rows with 0x65735546 differ only in `on_block_device`, which alone turns fuse into
  // fuseblk. Block counts matter only in the FAT rows: 4000 is below 4085, and 70000 is at least
  // 65525. The last row is a number the table does not hold.
  const Case cases[] = {
      {kMsdosMagic, 4000, true, "vfat", "FAT12"},  {kMsdosMagic, 70000, true, "vfat", "FAT32"},
      {0x2011bab0, 100, true, "exfat", ""},        {kExt4Magic, 100, true, "ext4", ""},
      {0x01021994, 100, false, "tmpfs", ""},       {0x794c7630, 100, false, "overlay", ""},
      {0x858458f6, 100, false, "ramfs", ""},       {0x9fa0, 100, false, "proc", ""},
      {0x01021997, 100, false, "9p", ""},          {0xca451a4e, 100, true, "bcachefs", ""},
      {0x65735546, 100, false, "fuse", ""},        {0x65735546, 100, true, "fuseblk", ""},
      {0x12345678, 100, false, "", ""},
  };
  for (const Case& c : cases) {
    const FileSystemIdentity identity =
        IdentifyFromStats(Stats(c.magic, c.blocks), c.on_block_device);
    EXPECT_EQ(identity.type, c.type) << std::hex << c.magic;
    EXPECT_EQ(identity.version, c.version) << std::hex << c.magic;
  }
}

// One device whose node nobody may read (it does not exist), described by
// whatever each case puts in udev's record and links.
class IdentifyFileSystemTest : public testing::Test {
 protected:
  // The numbers pick the record file "b8:17", while the name "sdb1" is what the links are looked
  // up by, so both must match what the tests add to the fixture.
  void SetUp() override {
    fixture_.AddBlockDevice(8, 17, "sdb1", "sdb", /*removable=*/true);
    device_.major = 8;
    device_.minor = 17;
    device_.name = "sdb1";
    device_.node = fixture_.root() + "/dev/sdb1";
  }

  // Builds UdevRecords and DiskLinks anew for each call, so no reading is carried over when a test
  // rewrites the record. The temporaries, among them the shared pointer that Of returns, live
  // until the whole return expression is done, which keeps the dereferenced record valid.
  FileSystemIdentity Identify(const MountedStats& stats) {
    const VolumeSources sources = fixture_.sources();
    return IdentifyFileSystem(*UdevRecords(sources.udev_data).Of(device_), DiskLinks(sources),
                              device_, stats);
  }

  VolumeFixture fixture_;
  BlockDevice device_;
};

TEST_F(IdentifyFileSystemTest, UdevsRecordAnswersForEveryone) {
  fixture_.AddUdevRecord(8, 17,
                         "E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL=MY_STICK\n"
                         "E:ID_FS_LABEL_ENC=MY\\x20STICK\nE:ID_FS_UUID=1234-ABCD\n");
  // Must not show up in the result: a record that names a type keeps the links from being asked.
  fixture_.AddLabelLink("LINKED", "sdb1");
  // A FAT16-sized cluster count does not overrule what udev read.
  const FileSystemIdentity identity = Identify(Stats(kMsdosMagic, 5000));
  EXPECT_EQ(identity.label, "MY STICK");
  EXPECT_EQ(identity.type, "vfat");
  EXPECT_EQ(identity.version, "FAT32");
  EXPECT_EQ(identity.uuid, "1234-ABCD");
}

TEST_F(IdentifyFileSystemTest, PlainLabelServesWithoutTheEncodedOne) {
  fixture_.AddUdevRecord(8, 17, "E:ID_FS_TYPE=ext4\nE:ID_FS_LABEL=photos\n");
  EXPECT_EQ(Identify(Stats(kExt4Magic, 100)).label, "photos");
}

// The record exists but names no type, so label and UUID come from the links. The label is cut at
// its decoded NUL, which drops "junk", and 70000 clusters make the variant FAT32.
TEST_F(IdentifyFileSystemTest, LinksNameADeviceUdevKeepsNoRecordOf) {
  fixture_.AddUdevRecord(8, 17, "E:ID_PART_ENTRY_NUMBER=1\n");
  fixture_.AddLabelLink("OLD\\x20DATA\\x00junk", "sdb1");
  fixture_.AddUuidLink("5678-EF01", "sdb1");
  const FileSystemIdentity identity = Identify(Stats(kMsdosMagic, 70000));
  EXPECT_EQ(identity.label, "OLD DATA");
  EXPECT_EQ(identity.uuid, "5678-EF01");
  EXPECT_EQ(identity.type, "vfat");
  EXPECT_EQ(identity.version, "FAT32");
}

// Steps over both cluster limits from each side, then checks when statfs may speak: it adds a
// version to a vfat record without one, but leaves an exfat record alone.
TEST_F(IdentifyFileSystemTest, MountedFatTellsItsVariantByItsClusters) {
  const struct {
    const char* record;
    int64_t magic;
    uint64_t clusters;
    const char* type;
    const char* version;
  } cases[] = {
      {"", kMsdosMagic, 4084, "vfat", "FAT12"},
      {"", kMsdosMagic, 4085, "vfat", "FAT16"},
      {"", kMsdosMagic, 65524, "vfat", "FAT16"},
      {"", kMsdosMagic, 65525, "vfat", "FAT32"},
      {"E:ID_FS_TYPE=vfat\n", kMsdosMagic, 70000, "vfat", "FAT32"},
      // Another file system mounted over the path says nothing of FAT.
      {"", kExt4Magic, 70000, "", ""},
      {"E:ID_FS_TYPE=exfat\n", kMsdosMagic, 70000, "exfat", ""},
  };
  for (const auto& c : cases) {
    // Replaces the record of the case before; an empty string leaves a record without properties.
    fixture_.AddUdevRecord(8, 17, c.record);
    const FileSystemIdentity identity = Identify(Stats(c.magic, c.clusters));
    EXPECT_EQ(identity.type, c.type) << c.record << c.clusters;
    EXPECT_EQ(identity.version, c.version) << c.record << c.clusters;
  }
}

TEST(SharedUuidTest, RecordFirstThenLink) {
  VolumeFixture fixture;
  BlockDevice device;
  device.major = 8;
  device.minor = 1;
  device.name = "sda1";
  const VolumeSources sources = fixture.sources();
  UdevRecords records(sources.udev_data);
  const DiskLinks links(sources);
  // Added after `links` was built, so the first check also needs the links to be looked at when
  // asked, not at construction.
  fixture.AddUuidLink("from-link", "sda1");
  EXPECT_EQ(SharedUuidOf(*records.Of(device), links, device), "from-link");
  // The same `records` has already kept an empty reading for this device. The new file changes the
  // stamp from missing to existing, which makes Of read it.
  fixture.AddUdevRecord(8, 1, "E:ID_FS_UUID=from-record\n");
  EXPECT_EQ(SharedUuidOf(*records.Of(device), links, device), "from-record");
}

}  // namespace
}  // namespace port
}  // namespace orbin
