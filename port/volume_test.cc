/*
 * Checks volume queries and the mount watch against a made-up machine: a fixture writes a mount
 * table, sysfs entries, udev records and device links, and the code under test reads them through
 * the sources the fixture hands it. Several query tests change those files between two calls on
 * one VolumeQueries, so that an answer kept too long fails. To see a change, a test opens a
 * DeviceWatch on a first table, which is the baseline, then writes another, waits, and takes the
 * changes, in that order. One test asks the machine itself instead, and so expects little.
 */
#include "port/volume.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "port/device_watch.h"
#include "port/testing/volume_fixture.h"

namespace orbin {
namespace port {
namespace {

// Cuts a list of NUL-terminated strings into its parts. Empty parts are dropped, so the extra NUL
// that closes such a list adds nothing: "a\0b\0\0" gives "a" and "b". A last part without its NUL
// is dropped too, which makes a missing terminator show up as a missing path in the comparisons
// below.
std::vector<std::string> SplitMultiString(const char* buffer, size_t length) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] != '\0') {
      current.push_back(buffer[i]);
    } else if (!current.empty()) {
      parts.push_back(current);
      current.clear();
    }
  }
  return parts;
}

// A removable disk's partition mounted twice, a fixed disk, a memory file
// system and a network share.
class VolumeQueriesTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.AddBlockDevice(8, 17, "sdb1", "sdb", /*removable=*/true);
    fixture_.AddBlockDevice(254, 0, "vda");
    // The stick alone gets a UUID link; the other volumes have to be named after their device
    // numbers.
    fixture_.AddUuidLink("aaaa-1111", "sdb1");
    fixture_.WriteMountTable(
        fixture_.MountLine(30, 254, 0, "mnt/root", "ext4", "/dev/vda") +
        fixture_.MountLine(31, 0, 40, "mnt/root/tmp", "tmpfs", "tmpfs") +
        fixture_.MountLine(32, 8, 17, "mnt/usb/long-folder", "vfat", "/dev/sdb1") +
        fixture_.MountLine(33, 8, 17, "mnt/u", "vfat", "/dev/sdb1") +
        fixture_.MountLine(34, 0, 50, "mnt/share", "nfs4", "server:/export"));
    queries_.SetSources(fixture_.sources());
  }

  // The fixture comes first so that it is destroyed last, after the queries that read its files.
  VolumeFixture fixture_;
  VolumeQueries queries_;
};

constexpr char kUsbName[] = "\\\\?\\Volume{aaaa-1111}\\";
// A volume without a UUID is named after its device number in hexadecimal, the major number in the
// fourth group and the minor in the fifth: 254:0 gives 00fe and 0. The share's 0:50 below gives 0
// and 32, since 50 is 0x32.
constexpr char kRootName[] = "\\\\?\\Volume{00000000-0000-0000-00fe-000000000000}\\";
constexpr char kShareName[] = "\\\\?\\Volume{00000000-0000-0000-0000-000000000032}\\";

// The memory file system has no place in the list, and the stick, mounted twice, is named once,
// where its first line stands. The share is listed although its major number is 0, as the tmpfs's
// is, so the number alone does not decide.
TEST_F(VolumeQueriesTest, ListsBlockAndNetworkVolumesInTableOrder) {
  std::vector<std::string> names;
  ASSERT_EQ(queries_.ListVolumeNames(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{kRootName, kUsbName, kShareName}));
}

TEST_F(VolumeQueriesTest, PathNamesAskForMoreRoomThenFillIt) {
  // Five bytes cannot hold even one of the paths, so the first call must fail and still tell the
  // room needed.
  char small[5];
  size_t length = 0;
  ASSERT_EQ(queries_.GetVolumePathNames(kUsbName, small, sizeof small, &length), kMoreData);
  const std::string usb = fixture_.root() + "/mnt/usb/long-folder";
  const std::string u = fixture_.root() + "/mnt/u";
  // Each of the two paths takes its own NUL, and one more closes the list: three bytes beyond the
  // text. The second call passes a buffer of just this length, so a count one too small would fail
  // there.
  EXPECT_EQ(length, usb.size() + u.size() + 3);
  std::vector<char> buffer(length);
  ASSERT_EQ(queries_.GetVolumePathNames(kUsbName, buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(SplitMultiString(buffer.data(), length), (std::vector<std::string>{usb, u}));
}

TEST_F(VolumeQueriesTest, UnknownNameFails) {
  char buffer[64];
  // Begins at a value other than 0, to show that a failing call sets the length itself and does
  // not leave the caller's old one.
  size_t length = 7;
  EXPECT_EQ(queries_.GetVolumePathNames("\\\\?\\Volume{nope}\\", buffer, sizeof buffer, &length),
            ENOENT);
  EXPECT_EQ(length, 0u);
  VolumeInformation info;
  EXPECT_EQ(queries_.GetVolumeInformation("\\\\?\\Volume{nope}\\", &info), ENOENT);
  // The drive type has no error code to return, so an unknown name is told by a value of its own.
  EXPECT_EQ(queries_.GetDriveType("\\\\?\\Volume{nope}\\"), DriveType::kNoRootDir);
}

// The stick has neither a udev record nor a label link here. The label is then empty, the serial
// number is the device number 8:17, and the name comes from the table's type vfat, which without a
// known variant gives plain FAT.
TEST_F(VolumeQueriesTest, UnreadableDeviceAnswersFromTheMountTable) {
  VolumeInformation info;
  ASSERT_EQ(queries_.GetVolumeInformation(kUsbName, &info), 0);
  EXPECT_EQ(info.label, "");
  EXPECT_EQ(info.serial_number, MakeDeviceNumber(8, 17));
  EXPECT_EQ(info.filesystem, "FAT");
  EXPECT_GT(info.max_component_length, 0u);
}

TEST_F(VolumeQueriesTest, PathFindsTheMountItLiesOn) {
  // The folder lies below two mounts, mnt/root and mnt/root/tmp; the inner one has to win, and the
  // slash at the end must not matter. The tmpfs answers by path although it is left out of the
  // list of volumes.
  const std::string file = fixture_.Directory("mnt/root/tmp/inner");
  VolumeInformation info;
  ASSERT_EQ(queries_.GetVolumeInformation(file + "/", &info), 0);
  EXPECT_EQ(info.serial_number, MakeDeviceNumber(0, 40));
  EXPECT_EQ(info.filesystem, "tmpfs");
  ASSERT_EQ(queries_.GetVolumeInformation(fixture_.root() + "/mnt/root", &info), 0);
  EXPECT_EQ(info.serial_number, MakeDeviceNumber(254, 0));
  EXPECT_EQ(info.filesystem, "ext4");
  // A path that does not exist fails, and is not answered with the mount its missing folder would
  // lie on.
  EXPECT_EQ(queries_.GetVolumeInformation(fixture_.root() + "/missing/", &info), ENOENT);
}

TEST_F(VolumeQueriesTest, DriveTypesComeFromSys) {
  EXPECT_EQ(queries_.GetDriveType(kUsbName), DriveType::kRemovable);
  EXPECT_EQ(queries_.GetDriveType(kRootName), DriveType::kFixed);
  EXPECT_EQ(queries_.GetDriveType(kShareName), DriveType::kRemote);
  // The sources stay as they are while devices and table change, so the queries must pick up both.
  // Neither new device has a UUID; their names are therefore taken from the list, in table order:
  // the CD first, the RAM disk second.
  fixture_.AddBlockDevice(11, 0, "sr0");
  fixture_.AddBlockDevice(1, 0, "ram0");
  fixture_.WriteMountTable(fixture_.MountLine(40, 11, 0, "mnt/cd", "iso9660", "/dev/sr0") +
                           fixture_.MountLine(41, 1, 0, "mnt/ram", "ext2", "/dev/ram0"));
  std::vector<std::string> names;
  ASSERT_EQ(queries_.ListVolumeNames(&names), 0);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(queries_.GetDriveType(names[0]), DriveType::kCdRom);
  EXPECT_EQ(queries_.GetDriveType(names[1]), DriveType::kRamDisk);
}

// Binds of the volume's folders show only a part of it: however short
// their paths, the mounts of its root come first.
TEST_F(VolumeQueriesTest, RootMountsComeBeforeBindsOfFolders) {
  // The last argument is the folder of the volume that a mount shows; the lines without it show
  // the volume's root. Each root mount follows a bind with a shorter path, so neither table order
  // alone nor a sort by length gives the expected list. Within each of the two groups the table's
  // order stays.
  fixture_.WriteMountTable(
      fixture_.MountLine(35, 8, 17, "mnt/p", "vfat", "/dev/sdb1", "/photos") +
      fixture_.MountLine(36, 8, 17, "mnt/removable_volume_root", "vfat", "/dev/sdb1") +
      fixture_.MountLine(37, 8, 17, "mnt/q", "vfat", "/dev/sdb1", "/photos/2024") +
      fixture_.MountLine(38, 8, 17, "mnt/second_root", "vfat", "/dev/sdb1"));
  const std::string mnt = fixture_.root() + "/mnt/";
  const std::vector<std::string> expected = {mnt + "removable_volume_root", mnt + "second_root",
                                             mnt + "p", mnt + "q"};
  std::vector<char> buffer(4096);
  size_t length = 0;
  ASSERT_EQ(queries_.GetVolumePathNames(kUsbName, buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(SplitMultiString(buffer.data(), length), expected);
  const VolumeReport report = queries_.ReportVolumes({kUsbName})[0];
  ASSERT_EQ(report.error, 0);
  EXPECT_EQ(report.mount_points, expected);
  // Tells how many of the mount points, counted from the front, show the root: the first two of
  // the four. It has a meaning only together with the order checked above.
  EXPECT_EQ(report.root_mounts, 2u);
  EXPECT_EQ(report.drive_type, DriveType::kRemovable);
  EXPECT_EQ(report.information_error, 0);
  EXPECT_EQ(report.information.serial_number, MakeDeviceNumber(8, 17));
  EXPECT_EQ(report.information.filesystem, "FAT");
  EXPECT_GT(report.total_bytes, 0u);
}

TEST_F(VolumeQueriesTest, ReportsAVolumeThatDoesNotAnswerAndOneThatIsGone) {
  // The second line is spelled out by hand, as its mount point must not exist on disk. Its fields
  // are the mount ID, the parent's ID, the device number, the folder shown and the mount point.
  fixture_.WriteMountTable(fixture_.MountLine(32, 8, 17, "mnt/usb", "vfat", "/dev/sdb1") +
                           "33 1 254:0 / " + fixture_.root() + "/mnt/no-such-dir rw - ext4 "
                           "/dev/vda rw\n");
  const std::vector<VolumeReport> reports =
      queries_.ReportVolumes({kRootName, "\\\\?\\Volume{nope}\\"});
  // Reports come in the order of the names asked for, one for each, a failed one included.
  ASSERT_EQ(reports.size(), 2u);
  // The table knows the volume, so the report as a whole succeeds; only what must be asked through
  // the mount point fails, with an error of its own. The drive type comes from sysfs and is still
  // told.
  EXPECT_EQ(reports[0].error, 0);
  EXPECT_EQ(reports[0].information_error, ENOENT);
  EXPECT_EQ(reports[0].drive_type, DriveType::kFixed);
  EXPECT_EQ(reports[1].error, kUnknownVolume);
}

TEST_F(VolumeQueriesTest, SeesAReplacedTable) {
  uint64_t bytes = 0;
  // Asks once before the table changes, so that the queries have read the first one and could
  // wrongly answer from it later.
  EXPECT_EQ(queries_.GetTotalBytes(kUsbName, &bytes), 0);
  EXPECT_GT(bytes, 0u);
  fixture_.WriteMountTable(fixture_.MountLine(30, 254, 0, "mnt/root", "ext4", "/dev/vda"));
  std::vector<std::string> names;
  ASSERT_EQ(queries_.ListVolumeNames(&names), 0);
  EXPECT_EQ(names, std::vector<std::string>{kRootName});
  fixture_.WriteMountTable(fixture_.MountLine(31, 0, 40, "mnt/tmp", "tmpfs", "tmpfs"));
  // A table that can be read but holds no volume (a tmpfs is none) gives ENOENT, while one that
  // cannot be parsed gives EINVAL. Callers can thus tell an empty machine from a broken table.
  EXPECT_EQ(queries_.ListVolumeNames(&names), ENOENT);
  fixture_.WriteMountTable("garbage\n");
  EXPECT_EQ(queries_.ListVolumeNames(&names), EINVAL);
  // A broken table fails the whole call, yet there is still a report for each name, with the error
  // in it.
  for (const VolumeReport& report : queries_.ReportVolumes({kRootName, kUsbName})) {
    EXPECT_EQ(report.error, EINVAL);
  }
}

// The probed type and version decide where they are known. With an empty type the mount's type
// stands in, whatever its case: VFAT gives FAT. FAT12 and FAT16 are both called FAT, only FAT32
// keeps its number, and a name without a Windows spelling, such as ext4, passes unchanged.
TEST(FileSystemNameTest, NamesFatByItsVariant) {
  struct Case {
    const char* type;
    const char* version;
    const char* mount_type;
    const char* expected;
  };
  const Case cases[] = {
      {"vfat", "FAT32", "vfat", "FAT32"}, {"vfat", "FAT16", "vfat", "FAT"},
      {"vfat", "FAT12", "msdos", "FAT"},  {"exfat", "1.0", "exfat", "exFAT"},
      {"", "", "vfat", "FAT"},            {"", "", "exfat", "exFAT"},
      {"ntfs", "", "ntfs3", "NTFS"},      {"ext4", "1.0", "ext4", "ext4"},
      {"", "", "nfs4", "nfs4"},           {"", "", "VFAT", "FAT"},
  };
  for (const Case& c : cases) {
    FileSystemIdentity identity;
    identity.type = c.type;
    identity.version = c.version;
    EXPECT_EQ(FileSystemName(identity, c.mount_type), c.expected) << c.type << " " << c.mount_type;
  }
}

// Clones share their file system's UUID: a dd copy and its original, and a
// volume whose own UUID spells a clone's folded name.
TEST(VolumeNamesTest, ClonesAndLookAlikesGetNamesOfTheirOwn) {
  VolumeFixture fixture;
  std::string table;
  const struct {
    uint32_t minor;
    const char* uuid;
  } volumes[] = {{0, "c10e"}, {1, "c10e-7-2"}, {2, "c10e"}, {3, "other"}};
  // Each volume gets its minor number in its device name, its mount ID and its mount point, so the
  // place in the list of names leads back to the mount in the last loop.
  for (const auto& volume : volumes) {
    const std::string name = "loop" + std::to_string(volume.minor);
    fixture.AddBlockDevice(7, volume.minor, name);
    fixture.AddUdevRecord(7, volume.minor,
                          std::string("E:ID_FS_TYPE=ext2\nE:ID_FS_UUID=") + volume.uuid + "\n");
    table += fixture.MountLine(10 + volume.minor, 7, volume.minor, "mnt/" + name, "ext2",
                               "/dev/" + name);
  }
  fixture.WriteMountTable(table);
  VolumeQueries queries(fixture.sources());
  std::vector<std::string> names;
  ASSERT_EQ(queries.ListVolumeNames(&names), 0);
  // Both holders of c10e get their device number appended, not just the second: 7:0 gives c10e-7-0
  // and 7:2 gives c10e-7-2. The volume 7:1 has the latter as its own UUID, so it must yield and
  // gets its number appended as well, c10e-7-2-7-1. The UUID that nobody shares stays bare.
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\?\\Volume{c10e-7-0}\\",
                                             "\\\\?\\Volume{c10e-7-2-7-1}\\",
                                             "\\\\?\\Volume{c10e-7-2}\\",
                                             "\\\\?\\Volume{other}\\"}));
  // Names that differ are not enough: each must lead to its own mount and to no clone's.
  for (size_t i = 0; i < names.size(); ++i) {
    char buffer[512];
    size_t length = 0;
    ASSERT_EQ(queries.GetVolumePathNames(names[i], buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(SplitMultiString(buffer, length),
              std::vector<std::string>{fixture.root() + "/mnt/loop" + std::to_string(i)});
  }
}

// The table is empty, so the names can only be the scripted ones. They are returned as given, the
// duplicate too, with no check against mounts and no folding.
TEST(VolumeNamesTest, ScriptedNamesStandInForTheTable) {
  VolumeFixture fixture;
  fixture.WriteMountTable("");
  VolumeSources sources = fixture.sources();
  sources.volume_names = std::vector<std::string>{"a", "a"};
  VolumeQueries queries(sources);
  std::vector<std::string> names;
  ASSERT_EQ(queries.ListVolumeNames(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a"}));
}

// udev writes what it learns of a device whenever it learns it: a relabel
// of a mounted stick, a record that comes after the mount. Nothing in the
// mount table changes, yet every answer is the record's as it is now.
class UdevChangesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The stick has no partition, and no record or link yet: a test adds these after the mount,
    // while the table stays as written here.
    fixture_.AddBlockDevice(8, 16, "sdb", "", /*removable=*/true);
    stick_ = fixture_.root() + "/mnt/stick";
    fixture_.WriteMountTable(fixture_.MountLine(1, 8, 16, "mnt/stick", "vfat", "/dev/sdb"));
    queries_.SetSources(fixture_.sources());
  }

  // The record as udev writes it: a new file renamed into place; or, as
  // another writer may, the same file rewritten.
  void WriteRecord(const std::string& properties, bool in_place) {
    const std::string record = "run/udev/data/b8:16";
    // The two ways leave different traces: rewriting keeps the file and changes its contents and
    // times, a rename puts another file with another inode at the path. The queries have to notice
    // either.
    if (in_place) {
      fixture_.AddUdevRecord(8, 16, properties);
      return;
    }
    // The text is complete before the rename, which replaces the old record in one step, so no
    // reader can find half of it.
    fixture_.WriteFile(record + ".tmp", "I:1000\n" + properties);
    std::filesystem::rename(fixture_.root() + "/" + record + ".tmp",
                            fixture_.root() + "/" + record);
  }

  // Label and file-system name from every query that gives them.
  std::vector<std::string> Answers(const std::string& name) {
    std::vector<std::string> answers;
    VolumeInformation info;
    EXPECT_EQ(queries_.GetVolumeInformation(name, &info), 0);
    answers.push_back(info.label + " " + info.filesystem);
    EXPECT_EQ(queries_.GetVolumeInformation(stick_, &info), 0);
    answers.push_back(info.label + " " + info.filesystem);
    const VolumeReport report = queries_.ReportVolumes({name})[0];
    EXPECT_EQ(report.error, 0);
    answers.push_back(report.information.label + " " + report.information.filesystem);
    return answers;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    EXPECT_EQ(queries_.ListVolumeNames(&names), 0);
    return names;
  }

  VolumeFixture fixture_;
  VolumeQueries queries_;
  std::string stick_;
};

constexpr char kStickName[] = "\\\\?\\Volume{1234-ABCD}\\";

TEST_F(UdevChangesTest, ARelabelAnswersAtOnce) {
  // Runs both ways of writing on the same queries, so the second round also starts from answers
  // that must be given up: NEW FAT32 from the first round goes back to OLD FAT.
  for (const bool in_place : {true, false}) {
    WriteRecord("E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT16\nE:ID_FS_LABEL_ENC=OLD\n"
                "E:ID_FS_UUID=1234-ABCD\n", in_place);
    EXPECT_EQ(Names(), std::vector<std::string>{kStickName});
    EXPECT_EQ(Answers(kStickName), std::vector<std::string>(3, "OLD FAT"));
    // As long as before: a stamp of the same size.
    WriteRecord("E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL_ENC=NEW\n"
                "E:ID_FS_UUID=1234-ABCD\n", in_place);
    EXPECT_EQ(Answers(kStickName), std::vector<std::string>(3, "NEW FAT32")) << in_place;
  }
}

TEST_F(UdevChangesTest, ALateRecordNamesAndDescribesTheVolume) {
  // The name from the device number 8:16, in hexadecimal 8 and 10. It holds while udev has told no
  // UUID.
  const std::string unnamed = "\\\\?\\Volume{00000000-0000-0000-0008-000000000010}\\";
  EXPECT_EQ(Names(), std::vector<std::string>{unnamed});
  EXPECT_EQ(Answers(unnamed), std::vector<std::string>(3, " FAT"));
  WriteRecord("E:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL_ENC=LATE\n"
              "E:ID_FS_UUID=1234-ABCD\n", /*in_place=*/false);
  EXPECT_EQ(Names(), std::vector<std::string>{kStickName});
  EXPECT_EQ(Answers(kStickName), std::vector<std::string>(3, "LATE FAT32"));
  // Once the record gives a UUID, the former name is no second name for the volume: whoever kept
  // it must list the volumes again.
  EXPECT_EQ(queries_.ReportVolumes({unnamed})[0].error, kUnknownVolume);
}

TEST_F(UdevChangesTest, LateLinksNameAndLabelADeviceWithoutARecord) {
  // The links give a name and a label but no FAT variant, so the file-system name stays FAT before
  // and after.
  EXPECT_EQ(Answers(Names()[0]), std::vector<std::string>(3, " FAT"));
  fixture_.AddLabelLink("LINKED", "sdb");
  fixture_.AddUuidLink("1234-ABCD", "sdb");
  EXPECT_EQ(Names(), std::vector<std::string>{kStickName});
  EXPECT_EQ(Answers(kStickName), std::vector<std::string>(3, "LINKED FAT"));
}

// A btrfs file system reports an anonymous device number; its source is a
// partition, or a device-mapper device (an encrypted or LVM disk) that udev
// links to dm-N.
struct BtrfsSource {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores, and
  // no two cases may share one.
  const char* name;
  // The device as the mount table names it.
  const char* source;
  const char* device;  // the kernel's name of the device
  // Empty where the device is a whole one.
  const char* disk;    // of a partition
  uint32_t major;
};

class BtrfsTest : public testing::TestWithParam<BtrfsSource> {};

TEST_P(BtrfsTest, IsTheVolumeOfItsSource) {
  const std::string source = GetParam().source;
  const std::string device = GetParam().device;
  VolumeFixture fixture;
  fixture.AddBlockDevice(GetParam().major, 0, device, GetParam().disk);
  // The first five characters, "/dev/", are cut off: /dev/mapper/luks-0a1b becomes the link
  // mapper/luks-0a1b to ../dm-0. The partition is named by the kernel's own name and needs no
  // link.
  if (source != "/dev/" + device) fixture.AddDeviceLink(source.substr(5), "../" + device);
  fixture.AddUdevRecord(GetParam().major, 0,
                        "E:ID_FS_TYPE=btrfs\nE:ID_FS_LABEL=home\nE:ID_FS_UUID=5eed\n");
  // The watch opens on a table with a tmpfs alone, so the btrfs mount written after it counts as
  // new.
  const std::string table = fixture.MountLine(1, 0, 45, "mnt/tmp", "tmpfs", "tmpfs");
  fixture.WriteMountTable(table);
  std::unique_ptr<DeviceWatch> watch;
  ASSERT_EQ(DeviceWatch::Open(fixture.sources(), &watch), 0);
  fixture.WriteMountTable(table + fixture.MountLine(2, 0, 46, "mnt/home", "btrfs", source));
  ASSERT_EQ(watch->Wait(), 0);
  std::vector<MountChange> changes;
  ASSERT_EQ(watch->TakeChanges(&changes), 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].mount_point, fixture.root() + "/mnt/home");

  VolumeQueries queries(fixture.sources());
  std::vector<std::string> names;
  ASSERT_EQ(queries.ListVolumeNames(&names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"\\\\?\\Volume{5eed}\\"});
  VolumeInformation info;
  ASSERT_EQ(queries.GetVolumeInformation(names[0], &info), 0);
  EXPECT_EQ(info.label, "home");
  EXPECT_EQ(info.filesystem, "btrfs");
  // The name and label come from the source's record, but the serial number is the mount's own
  // anonymous number, 0:46, not that of the device.
  EXPECT_EQ(info.serial_number, MakeDeviceNumber(0, 46));
  EXPECT_EQ(queries.GetDriveType(names[0]), DriveType::kFixed);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BtrfsTest,
    testing::Values(BtrfsSource{"Partition", "/dev/sdc1", "sdc1", "sdc", 8},
                    BtrfsSource{"LuksMapping", "/dev/mapper/luks-0a1b", "dm-0", "", 253},
                    BtrfsSource{"LogicalVolume", "/dev/vg0/home", "dm-0", "", 253}),
    [](const testing::TestParamInfo<BtrfsSource>& info) { return info.param.name; });

// A mount of an anonymous device number whose source names a mounted stick,
// as whoever makes a tmpfs or a FUSE mount (fsname=) may name any device:
// neither is the stick's volume, and the stick keeps its name.
class NamedSourceTest : public testing::TestWithParam<const char*> {};

TEST_P(NamedSourceTest, IsNotTheVolumeOfTheDeviceItNames) {
  const std::string fs_type = GetParam();
  VolumeFixture fixture;
  fixture.AddBlockDevice(8, 16, "sdb", "", /*removable=*/true);
  fixture.AddUdevRecord(8, 16, "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL=STICK\nE:ID_FS_UUID=aaaa-1111\n");
  const std::string stick = fixture.MountLine(1, 8, 16, "mnt/stick", "vfat", "/dev/sdb");
  fixture.WriteMountTable(stick);
  std::unique_ptr<DeviceWatch> watch;
  ASSERT_EQ(DeviceWatch::Open(fixture.sources(), &watch), 0);
  fixture.WriteMountTable(stick + fixture.MountLine(2, 0, 50, "mnt/other", fs_type, "/dev/sdb"));
  // The wait ends because the table changed, though nothing in it is a volume's change: a caller
  // must expect an empty list after a wait that succeeded.
  ASSERT_EQ(watch->Wait(), 0);
  std::vector<MountChange> changes;
  ASSERT_EQ(watch->TakeChanges(&changes), 0);
  EXPECT_TRUE(changes.empty());

  VolumeQueries queries(fixture.sources());
  std::vector<std::string> names;
  ASSERT_EQ(queries.ListVolumeNames(&names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"\\\\?\\Volume{aaaa-1111}\\"});
  char buffer[512];
  size_t length = 0;
  ASSERT_EQ(queries.GetVolumePathNames(names[0], buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(SplitMultiString(buffer, length),
            std::vector<std::string>{fixture.root() + "/mnt/stick"});
  VolumeInformation info;
  // Asked by path, the mount still answers for itself, with its own number and type and no label.
  // Taking the source at its word would give STICK here.
  ASSERT_EQ(queries.GetVolumeInformation(fixture.root() + "/mnt/other", &info), 0);
  EXPECT_EQ(info.serial_number, MakeDeviceNumber(0, 50));
  EXPECT_EQ(info.label, "");
  EXPECT_EQ(info.filesystem, fs_type);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NamedSourceTest, testing::Values("tmpfs", "fuse"));

// Uses the default sources, the running machine's own, so it checks only what holds on any. Where
// the root lies on an overlay, as in many containers, there may be no volume to list, and the rest
// is skipped.
TEST(VolumeQueriesMachineTest, FindsTheVolumeOfTheRoot) {
  VolumeQueries queries;
  VolumeInformation info;
  ASSERT_EQ(queries.GetVolumeInformation("/", &info), 0);
  EXPECT_GT(info.max_component_length, 0u);
  std::vector<std::string> names;
  if (queries.ListVolumeNames(&names) == ENOENT) GTEST_SKIP() << "no block-device volume here";
  for (const std::string& name : names) EXPECT_TRUE(IsVolumeName(name)) << name;
}

// ---------------------------------------------------------------------------

class DeviceWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.AddBlockDevice(7, 0, "loop0");
    fixture_.AddBlockDevice(7, 1, "loop1");
    base_ = fixture_.MountLine(1, 7, 0, "mnt/a", "ext2", "/dev/loop0");
    // The table must be there before the watch opens: loop0's mount is then part of the baseline
    // and is not told as a change in the tests below.
    fixture_.WriteMountTable(base_);
    ASSERT_EQ(DeviceWatch::Open(fixture_.sources(), &watch_), 0);
  }

  // Call it only after the table was written anew, or the wait has nothing to end it. It uses
  // EXPECT and not ASSERT because gtest's ASSERT macros return without a value and cannot stand in
  // a function that returns one.
  std::vector<MountChange> WaitForChanges() {
    EXPECT_EQ(watch_->Wait(), 0);
    std::vector<MountChange> changes;
    EXPECT_EQ(watch_->TakeChanges(&changes), 0);
    return changes;
  }

  // Declared before the watch, so the watch is destroyed first, while the files it reads still
  // exist.
  VolumeFixture fixture_;
  std::string base_;
  std::unique_ptr<DeviceWatch> watch_;
};

TEST_F(DeviceWatchTest, GivesOneChangePerVolumeMount) {
  const std::string b = fixture_.root() + "/mnt/b";
  const std::string c = fixture_.root() + "/mnt/b/c";
  // One volume, loop1, is mounted twice, and each mount gives a change of its own; the tmpfs
  // between them gives none. Added or removed, the changes come in table order, b before b/c.
  fixture_.WriteMountTable(base_ + fixture_.MountLine(2, 7, 1, "mnt/b", "ext2", "/dev/loop1") +
                           fixture_.MountLine(3, 0, 60, "mnt/t", "tmpfs", "tmpfs") +
                           fixture_.MountLine(4, 7, 1, "mnt/b/c", "ext2", "/dev/loop1"));
  std::vector<MountChange> changes = WaitForChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].added);
  EXPECT_EQ(changes[0].mount_point, b);
  EXPECT_TRUE(changes[1].added);
  EXPECT_EQ(changes[1].mount_point, c);

  fixture_.WriteMountTable(base_);
  changes = WaitForChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].added);
  EXPECT_EQ(changes[0].mount_point, b);
  EXPECT_FALSE(changes[1].added);
  EXPECT_EQ(changes[1].mount_point, c);
}

TEST_F(DeviceWatchTest, MemoryFileSystemsGiveNone) {
  fixture_.WriteMountTable(base_ + fixture_.MountLine(5, 0, 61, "mnt/t", "tmpfs", "tmpfs"));
  EXPECT_TRUE(WaitForChanges().empty());
}

// The kernel hands the anonymous number an unmount frees, and its mount ID,
// to the next mount at once: a btrfs and a tmpfs may take each other's
// place, number and ID between two readings.
struct ReusedNumberCase {
  const char* name;
  const char* first_type;
  const char* second_type;
};

class ReusedNumberTest : public DeviceWatchTest,
                         public testing::WithParamInterface<ReusedNumberCase> {};

TEST_P(ReusedNumberTest, EachMountIsJudgedOnItsOwn) {
  fixture_.AddBlockDevice(8, 32, "sdc");
  const std::string place = fixture_.root() + "/mnt/place";
  // Both file systems get the same mount ID, number and place; only the type and the source differ
  // between the two tables.
  auto mount_of = [&](const std::string& fs_type) {
    return fixture_.MountLine(2, 0, 46, "mnt/place", fs_type,
                              fs_type == "btrfs" ? "/dev/sdc" : fs_type);
  };
  // What the watch should tell of a mount of this type: one change for btrfs, none for tmpfs.
  auto volume_changes = [&](const std::string& fs_type, bool added) {
    return fs_type == "btrfs" ? std::vector<std::pair<bool, std::string>>{{added, place}}
                              : std::vector<std::pair<bool, std::string>>{};
  };
  auto seen = [&] {
    std::vector<std::pair<bool, std::string>> seen;
    for (const MountChange& change : WaitForChanges()) {
      seen.emplace_back(change.added, change.mount_point);
    }
    return seen;
  };
  fixture_.WriteMountTable(base_ + mount_of(GetParam().first_type));
  EXPECT_EQ(seen(), volume_changes(GetParam().first_type, true));
  fixture_.WriteMountTable(base_ + mount_of(GetParam().second_type));
  // The removal comes before the addition at the same place, or a listener would end up without
  // the new mount. TmpfsAfterBtrfs expects the removal alone, BtrfsAfterTmpfs the addition alone.
  std::vector<std::pair<bool, std::string>> expected =
      volume_changes(GetParam().first_type, false);
  for (const auto& change : volume_changes(GetParam().second_type, true)) {
    expected.push_back(change);
  }
  EXPECT_EQ(seen(), expected);
}

INSTANTIATE_TEST_SUITE_P(Mounts, ReusedNumberTest,
                         testing::Values(ReusedNumberCase{"TmpfsAfterBtrfs", "btrfs", "tmpfs"},
                                         ReusedNumberCase{"BtrfsAfterTmpfs", "tmpfs", "btrfs"}),
                         [](const testing::TestParamInfo<ReusedNumberCase>& info) {
                           return info.param.name;
                         });

// A btrfs mount is the mount it was while the table shows it with the same
// ID, number, place and type, whatever becomes of what its name was found
// through: the link it was mounted by removed (or a device-mapper name
// renamed), sysfs's btrfs folder hidden and shown again.
class BtrfsKeyTest : public DeviceWatchTest, public testing::WithParamInterface<const char*> {};

TEST_P(BtrfsKeyTest, AMountedBtrfsStaysOneMount) {
  namespace fs = std::filesystem;
  const std::string root = fixture_.root();
  fixture_.AddBlockDevice(253, 0, "dm-0");
  fixture_.AddDeviceLink("mapper/home", "../dm-0");
  fixture_.WriteFile("sys/fs/btrfs/5eed/devices/dm-0", "");
  // The file written above makes the folder this link lies in, so it has to come first. The link's
  // target does not exist here, which creating a symbolic link allows.
  fs::create_symlink("../../../devices/virtual/bdi/btrfs-7", root + "/sys/fs/btrfs/5eed/bdi");
  const std::string home = root + "/mnt/home";
  std::string table = base_ + fixture_.MountLine(2, 0, 46, "mnt/home", "btrfs", "/dev/mapper/home");
  // IDs 1 and 2 belong to the base mount and the btrfs mount.
  uint64_t next_id = 3;
  // Adds an ext2 mount so that the table changes and is read again; without one the wait would not
  // end. If the btrfs mount were taken for another, its removal and addition would stand beside
  // the new mount in the list.
  auto seen_after = [&](const std::string& added) {
    table += fixture_.MountLine(next_id++, 7, 1, "mnt/" + added, "ext2", "/dev/loop1");
    fixture_.WriteMountTable(table);
    std::vector<std::pair<bool, std::string>> seen;
    for (const MountChange& change : WaitForChanges()) {
      seen.emplace_back(change.added, change.mount_point);
    }
    return seen;
  };
  using Seen = std::vector<std::pair<bool, std::string>>;
  ASSERT_EQ(seen_after("b"), (Seen{{true, home}, {true, root + "/mnt/b"}}));
  if (std::string(GetParam()) == "LinkRemoved") {
    fs::remove(root + "/dev/mapper/home");
    EXPECT_EQ(seen_after("c"), (Seen{{true, root + "/mnt/c"}}));
  } else {
    fs::rename(root + "/sys/fs/btrfs", root + "/sys/fs/hidden");
    EXPECT_EQ(seen_after("c"), (Seen{{true, root + "/mnt/c"}}));
    // Showing the folder again is a second chance to go wrong: a name that was lost and found
    // could pass for a new mount.
    fs::rename(root + "/sys/fs/hidden", root + "/sys/fs/btrfs");
    EXPECT_EQ(seen_after("d"), (Seen{{true, root + "/mnt/d"}}));
  }
  fixture_.WriteMountTable(base_);
  const std::vector<MountChange> removed = WaitForChanges();
  // Counts the btrfs mount's removals alone, as the mounts added on the way go in the same change.
  // Exactly one means that it was neither lost earlier nor held twice under two keys.
  EXPECT_EQ(std::count_if(removed.begin(), removed.end(),
                          [&](const MountChange& change) {
                            return !change.added && change.mount_point == home;
                          }),
            1);
}

INSTANTIATE_TEST_SUITE_P(Changes, BtrfsKeyTest, testing::Values("LinkRemoved", "SysfsHidden"));

// A btrfs file system swapped for another at one mount point looks the same
// in the table; sysfs tells them apart by name. The new one's backing
// device is new to sysfs's list: only then are the btrfs mounts' names read
// again, not at every reading for a change elsewhere; but a list of none
// while the table shows a btrfs mount (another file system over sysfs's
// folder) tells nothing, and they are read again.
class BtrfsRenamedTest : public DeviceWatchTest,
                         public testing::WithParamInterface<const char*> {};

TEST_P(BtrfsRenamedTest, IsReadAgainOnlyWhereANewOneIsListed) {
  namespace fs = std::filesystem;
  const std::string listing = GetParam();
  // Whether the names should be read again, so it is true for NoneListed as well, where the
  // backing device's entry is gone and no new one comes.
  const bool listed = listing != "NotListed";
  const std::string root = fixture_.root();
  fixture_.AddBlockDevice(8, 32, "sdc");
  fixture_.WriteFile("sys/fs/btrfs/5eed/devices/sdc", "");
  fixture_.WriteFile("sys/class/bdi/btrfs-7", "");
  // An entry that is not a btrfs one and stays throughout: in the NoneListed case the list is not
  // empty, it merely holds no btrfs.
  fixture_.WriteFile("sys/class/bdi/7:0", "");
  const std::string bdi = root + "/sys/fs/btrfs/5eed/bdi";
  fs::create_symlink("../../../devices/virtual/bdi/btrfs-7", bdi);
  const std::string home = root + "/mnt/home";
  std::string table = base_ + fixture_.MountLine(2, 0, 46, "mnt/home", "btrfs", "/dev/sdc");
  fixture_.WriteMountTable(table);
  using Seen = std::vector<std::pair<bool, std::string>>;
  auto seen = [&] {
    Seen changes;
    for (const MountChange& change : WaitForChanges()) {
      changes.emplace_back(change.added, change.mount_point);
    }
    return changes;
  };
  ASSERT_EQ(seen(), (Seen{{true, home}}));
  // Another file system in the folder's place, its device listed or not.
  fs::remove(bdi);
  fs::create_symlink("../../../devices/virtual/bdi/btrfs-8", bdi);
  if (listed) fs::remove(root + "/sys/class/bdi/btrfs-7");
  if (listing == "Listed") fixture_.WriteFile("sys/class/bdi/btrfs-8", "");
  // The added mount makes the watch read the table again in all three cases.
  table += fixture_.MountLine(3, 7, 1, "mnt/b", "ext2", "/dev/loop1");
  fixture_.WriteMountTable(table);
  const std::string b = root + "/mnt/b";
  // With btrfs-8 listed, or no btrfs listed at all, the swapped file system is told as a removal
  // and an addition at the same place. With btrfs-7 still the only one listed nothing seems new,
  // the names are not read again, and only b is told.
  EXPECT_EQ(seen(), listed ? (Seen{{false, home}, {true, home}, {true, b}}) : (Seen{{true, b}}));
}

INSTANTIATE_TEST_SUITE_P(NewBackingDevice, BtrfsRenamedTest,
                         testing::Values("Listed", "NotListed", "NoneListed"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(DeviceWatchTest, TheReadyDescriptorIsReadableUntilCleared) {
  // Polls without reading from the descriptor, so the check itself uses nothing up. A timeout of 0
  // asks only about this moment.
  auto readable = [&](int timeout_ms) {
    pollfd ready = {watch_->ready_fd(), POLLIN, 0};
    return poll(&ready, 1, timeout_ms) == 1;
  };
  EXPECT_FALSE(readable(0));
  fixture_.WriteMountTable(base_ + fixture_.MountLine(2, 7, 1, "mnt/b", "ext2", "/dev/loop1"));
  // The watch may take a while to notice the new table, so this is an upper bound, not a fixed
  // wait.
  EXPECT_TRUE(readable(10000));
  EXPECT_TRUE(readable(0));
  watch_->Clear();
  EXPECT_FALSE(readable(0));
  // Makes the descriptor readable with no change of the table, so readable does not mean that
  // there are changes to take.
  watch_->Wake();
  EXPECT_TRUE(readable(0));
  watch_->Clear();
  EXPECT_FALSE(readable(0));
}

TEST_F(DeviceWatchTest, WakeEndsAWaitFromAnotherThread) {
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(watch_->Wait(), 0);
    returned = true;
  });
  // May run before the other thread has reached its wait. The wake must last until then, or the
  // wait would not end and the join would hang.
  watch_->Wake();
  waiter.join();
  EXPECT_TRUE(returned);
  std::vector<MountChange> changes;
  // A wake leaves nothing behind: taking the changes succeeds and gives an empty list.
  ASSERT_EQ(watch_->TakeChanges(&changes), 0);
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace port
}  // namespace orbin
