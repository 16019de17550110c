/*
 * Merges what udev, the disk links, a super-block probe and statfs say of a file system into one
 * identity. A caller gets the device's record from UdevRecords::Of, fills a MountedStats through
 * one of the two stat calls and hands both to IdentifyFileSystem; IdentifyFromStats works from the
 * stats alone. Missing answers travel as empty strings, which later steps test to decide what to
 * fill in. UdevRecords guards its map with a mutex, while each record's KeptReading locks its own
 * content.
 */
#include "port/volume_identity.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "port/block_device_udev.h"

namespace orbin {
namespace port {
namespace {

constexpr int64_t kMsdosSuperMagic = 0x4d44;
// statfs marks its flags as filled in; statvfs callers never see the mark.
constexpr uint32_t kStatFlagsValid = 0x0020;
// Fewer clusters than these make FAT12, then FAT16; more make FAT32.
constexpr uint64_t kFat16MinClusters = 4085;
constexpr uint64_t kFat32MinClusters = 65525;

void FillStats(const struct statfs& fs, MountedStats* stats) {
  stats->magic = static_cast<int64_t>(fs.f_type);
  stats->blocks = fs.f_blocks;
  // Blocks are counted in fragments, so f_frsize comes first; f_bsize stands in where that is 0.
  stats->block_size = static_cast<uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  stats->max_component_length = static_cast<uint32_t>(fs.f_namelen);
  stats->flags = static_cast<uint32_t>(fs.f_flags) & ~kStatFlagsValid;
}

// Without a NUL, find gives npos, which exceeds the size, so min leaves the text whole. With a NUL
// at index 8, after "OLD DATA", the text is cut to those 8 characters.
std::string UntilNul(std::string text) {
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// The value under `key` (a udev property, a device's link name); "" when
// there is none.
std::string ValueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// The reader that Of hands to KeptReading::Current. For a missing file the stamp stays
// FileStamp(), which IsSettled accepts, so the empty map is kept until a stat finds a file. After
// EACCES, say, `settled` is false and the next Of reads again.
StampedReading<UdevProperties> ReadUdevRecord(const std::string& path) {
  StampedReading<UdevProperties> reading;
  std::string text;
  const int error = ReadStampedFile(path, &text, &reading.stamp);
  // Set on failure too, so that the result of Of can be dereferenced without a null check.
  reading.value = std::make_shared<const UdevProperties>(
      error == 0 ? ParseUdevProperties(text) : UdevProperties());
  // A record that failed to read is tried again; a missing one waits for its
  // stamp to change.
  reading.settled = (error == 0 || error == ENOENT) && IsSettled(reading.stamp, WallClockNanos());
  return reading;
}

}  // namespace

// On failure `stats` is left as the caller had it, so its content counts only after a 0.
int StatMountedPath(const std::string& path, MountedStats* stats) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return errno;
  FillStats(fs, stats);
  return 0;
}

int StatOpenFile(int fd, MountedStats* stats) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return errno;
  FillStats(fs, stats);
  return 0;
}

// The limits belong to the larger variant: 4084 gives FAT12, 4085 and 65524 give FAT16, 65525
// gives FAT32.
std::string FatVariantOfClusters(uint64_t clusters) {
  if (clusters < kFat16MinClusters) return "FAT12";
  return clusters < kFat32MinClusters ? "FAT16" : "FAT32";
}

// The map's lock is held only to find or create the Record. The file is read after it is released,
// so a read that blocks does not hold up lookups of other devices.
std::shared_ptr<const UdevProperties> UdevRecords::Of(const BlockDevice& device) {
  std::shared_ptr<Record> record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Record>& kept = records_[MakeDeviceNumber(device.major, device.minor)];
    if (!kept) {
      // Device 8:17 has its record in "b8:17" of udev's directory.
      kept = std::make_shared<Record>(udev_data_ + "/b" + std::to_string(device.major) + ":" +
                                      std::to_string(device.minor));
    }
    // This copy keeps the Record alive if KeepOnly erases it from the map while it is being read.
    record = kept;
  }
  return record->reading.Current(record->path, ReadUdevRecord);
}

// The binary search needs `devices` in ascending order, numbered as MakeDeviceNumber does. An
// empty list forgets every record.
void UdevRecords::KeepOnly(const std::vector<uint64_t>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto record = records_.begin(); record != records_.end();) {
    const bool kept = std::binary_search(devices.begin(), devices.end(), record->first);
    record = kept ? std::next(record) : records_.erase(record);
  }
}

std::string SharedUuidOf(const UdevProperties& udev, const DiskLinks& links,
                         const BlockDevice& device) {
  const std::string uuid = ValueOf(udev, "ID_FS_UUID");
  // Asks the links whenever the record lacks a UUID, even if it names a type; IdentifyFileSystem
  // takes such a record's empty UUID as it stands.
  return uuid.empty() ? ValueOf(*links.by_uuid(), device.name) : uuid;
}

FileSystemIdentity IdentifyFromStats(const MountedStats& stats, bool on_block_device) {
  struct Known {
    int64_t magic;
    const char* type;
  };
  // The kernel's numbers (linux/magic.h and the file systems' own), by the
  // names its mount table gives them.
  static constexpr Known kKnown[] = {
      {kMsdosSuperMagic, "vfat"}, {0x2011bab0, "exfat"},     {0xef53, "ext4"},
      {0x9123683e, "btrfs"},      {0x58465342, "xfs"},       {0xf2f52010, "f2fs"},
      {0x7366746e, "ntfs3"},      {0x5346544e, "ntfs"},      {0x01021994, "tmpfs"},
      {0x794c7630, "overlay"},    {0x9660, "iso9660"},       {0x15013346, "udf"},
      {0x73717368, "squashfs"},   {0x6969, "nfs"},           {0xff534d42, "cifs"},
      {0xfe534d42, "cifs"},       {0x2fc12fc1, "zfs"},       {0x858458f6, "ramfs"},
      {0x9fa0, "proc"},           {0x62656572, "sysfs"},     {0x01021997, "9p"},
      {0x00c36400, "ceph"},       {0xe0f5e1e2, "erofs"},     {0x3434, "nilfs2"},
      {0xca451a4e, "bcachefs"},   {0x5346414f, "afs"},       {0x6b414653, "afs"},
      {0x7461636f, "ocfs2"},      {0x01161970, "gfs2"},      {0x3153464a, "jfs"},
      {0x52654973, "reiserfs"},   {0x482b, "hfsplus"},       {0x4244, "hfs"},
      {0x24051905, "ubifs"},      {0x72b6, "jffs2"},         {0x28cd3d45, "cramfs"},
      {0x5a4f4653, "zonefs"},     {0x137f, "minix"},         {0x138f, "minix"},
      {0x2468, "minix"},          {0x2478, "minix"},         {0x4d5a, "minix"},
      {0xadf5, "adfs"},           {0xadff, "affs"},          {0x414a53, "efs"},
      {0xf995e849, "hpfs"},       {0x002f, "qnx4"},          {0x68191122, "qnx6"},
      {0x73757245, "coda"},       {0xf15f, "ecryptfs"},      {0x00c0ffee, "hostfs"},
      {0x786f4256, "vboxsf"},     {0x20030528, "orangefs"},  {0x958458f6, "hugetlbfs"},
      {0x64626720, "debugfs"},    {0x74726163, "tracefs"},   {0x73636673, "securityfs"},
      {0xf97cff8c, "selinuxfs"},  {0x43415d53, "smackfs"},   {0x6165676c, "pstore"},
      {0xde5e81e4, "efivarfs"},   {0x27e0eb, "cgroup"},      {0x63677270, "cgroup2"},
      {0x7655821, "resctrl"},     {0x1cd1, "devpts"},        {0x19800202, "mqueue"},
      {0x62656570, "configfs"},   {0xcafe4a11, "bpf"},       {0x42494e4d, "binfmt_misc"},
      {0x0187, "autofs"},         {0x65735543, "fusectl"},   {0x6c6f6f70, "binder"},
      {0x9fa1, "openpromfs"},     {0xabba1974, "xenfs"},     {0x6e736673, "nsfs"},
  };
  // FUSE says no more than that; a block device under it makes it fuseblk
  // (which subtype a FUSE mount has, only the mount table tells).
  constexpr int64_t kFuseSuperMagic = 0x65735546;
  FileSystemIdentity identity;
  if (stats.magic == kFuseSuperMagic) {
    identity.type = on_block_device ? "fuseblk" : "fuse";
    return identity;
  }
  // The scan does not stop at a match, so the last entry with a given number would win: keep the
  // numbers in the table unique. Without a match the type stays empty.
  for (const Known& known : kKnown) {
    if (known.magic == stats.magic) identity.type = known.type;
  }
  if (stats.magic == kMsdosSuperMagic) identity.version = FatVariantOfClusters(stats.blocks);
  return identity;
}

FileSystemIdentity IdentifyFileSystem(const UdevProperties& udev, const DiskLinks& links,
                                      const BlockDevice& device, const MountedStats& stats) {
  FileSystemIdentity identity;
  // The type decides whether the record is used at all. One that holds only partition properties
  // goes to the other branch, which takes label and UUID from the links.
  if (!ValueOf(udev, "ID_FS_TYPE").empty()) {
    // udev probed the super-block for everyone: its answer is the whole one.
    identity.type = ValueOf(udev, "ID_FS_TYPE");
    identity.version = ValueOf(udev, "ID_FS_VERSION");
    identity.uuid = ValueOf(udev, "ID_FS_UUID");
    const std::string encoded = ValueOf(udev, "ID_FS_LABEL_ENC");
    // The encoded label keeps characters that the plain one replaces: "MY\x20STICK" decodes to "MY
    // STICK" where the plain property says "MY_STICK".
    identity.label = encoded.empty() ? ValueOf(udev, "ID_FS_LABEL") : DecodeUdevEscapes(encoded);
  } else {
    identity.label = ValueOf(*links.by_label(), device.name);
    identity.uuid = ValueOf(*links.by_uuid(), device.name);
    const FileSystemProbe probe = ProbeFileSystem(device.node);
    if (probe.readable) {
      identity.type = probe.type;
      identity.version = probe.version;
      // A link's label goes before the probe's, so it stays the same whether or not the caller can
      // read the device node.
      if (identity.label.empty()) identity.label = probe.label;
    }
  }
  // statfs only fills a gap: a type other than vfat, or a version already found, stands. With both
  // empty, the FAT magic and 70000 blocks give vfat and FAT32. The magic is checked because
  // another file system may be mounted over the path.
  const bool may_be_fat = identity.type.empty() || identity.type == "vfat";
  if (may_be_fat && identity.version.empty() && stats.magic == kMsdosSuperMagic) {
    identity.type = "vfat";
    identity.version = FatVariantOfClusters(stats.blocks);
  }
  identity.label = UntilNul(std::move(identity.label));
  return identity;
}

}  // namespace port
}  // namespace orbin
