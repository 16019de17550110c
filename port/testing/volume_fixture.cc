/*
 * Builds a miniature of the system's mount and device files under one temporary directory and
 * hands out the paths that stand in for the real ones. The Add methods lay down files and links,
 * creating parent directories on the way. MountLine creates its mount point but only returns its
 * text; the caller joins such lines and passes them to WriteMountTable. The methods share nothing
 * but the root path, so the state lives in the tree itself.
 */
#include "port/testing/volume_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orbin {
namespace port {

VolumeFixture::VolumeFixture() {
  std::string pattern = std::filesystem::temp_directory_path() / "volume-fixture-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. On failure the
  // root is empty and the destructor removes nothing.
  root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

VolumeFixture::~VolumeFixture() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

VolumeSources VolumeFixture::sources() const {
  return {root_ + "/mountinfo", root_ + "/sys", root_ + "/dev", root_ + "/run/udev/data"};
}

std::string VolumeFixture::Directory(const std::string& relative) const {
  const std::string path = root_ + "/" + relative;
  std::filesystem::create_directories(path);
  return path;
}

void VolumeFixture::WriteFile(const std::string& relative, const std::string& text) const {
  const std::filesystem::path path = root_ + "/" + relative;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the method returns.
  std::ofstream(path) << text;
}

void VolumeFixture::WriteMountTable(const std::string& text) const {
  // The new table is finished under another name and then renamed over the old one, so a reader
  // that opens mountinfo gets either the old table or the new one, not a half-written file.
  WriteFile("mountinfo.new", text);
  std::rename((root_ + "/mountinfo.new").c_str(), (root_ + "/mountinfo").c_str());
}

void VolumeFixture::AddBlockDevice(uint32_t major, uint32_t minor, const std::string& name,
                                   const std::string& disk, bool removable) const {
  // A partition's directory sits inside its disk's: name sda1 with disk sda gives
  // sys/block/sda/sda1, while sda with no disk gives sys/block/sda.
  const std::string relative =
      disk.empty() ? "sys/block/" + name : "sys/block/" + disk + "/" + name;
  WriteFile(relative + "/uevent", "MAJOR=" + std::to_string(major) + "\nMINOR=" +
                                      std::to_string(minor) + "\nDEVNAME=" + name + "\n");
  WriteFile(relative + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  if (!disk.empty()) WriteFile(relative + "/partition", "1\n");
  // The attribute belongs to the whole disk, so adding a partition writes its disk's file, and the
  // last call for a disk decides the value.
  WriteFile((disk.empty() ? relative : "sys/block/" + disk) + "/removable",
            removable ? "1\n" : "0\n");
  Directory("sys/dev/block");
  // substr(4) drops the leading "sys/", and the link's directory is two levels below sys, so 8:1
  // points to ../../block/sda/sda1. A link that already exists makes this throw, so a number pair
  // can be added only once.
  std::filesystem::create_directory_symlink(
      "../../" + relative.substr(4),
      root_ + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  Directory("sys/class/block");
  std::filesystem::create_directory_symlink("../../" + relative.substr(4),
                                            root_ + "/sys/class/block/" + name);
}

void VolumeFixture::AddDeviceLink(const std::string& link, const std::string& target) const {
  const std::filesystem::path path = root_ + "/dev/" + link;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(target, path);
}

void VolumeFixture::AddUuidLink(const std::string& uuid, const std::string& name) const {
  Directory("dev/disk/by-uuid");
  // Two levels up from the link's directory is dev itself, so sda1 becomes ../../sda1. The device
  // file need not exist for the link to be made.
  std::filesystem::create_symlink("../../" + name, root_ + "/dev/disk/by-uuid/" + uuid);
}

void VolumeFixture::AddLabelLink(const std::string& encoded_label, const std::string& name) const {
  Directory("dev/disk/by-label");
  std::filesystem::create_symlink("../../" + name, root_ + "/dev/disk/by-label/" + encoded_label);
}

void VolumeFixture::AddUdevRecord(uint32_t major, uint32_t minor,
                                  const std::string& properties) const {
  // Device 8:1 gets the file b8:1. The properties go in unchanged, so their last line must end in
  // a newline to stay apart from the G: line.
  WriteFile("run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor),
            "S:disk/by-id/fixture\nI:1000\n" + properties + "G:systemd\n");
}

std::string VolumeFixture::MountLine(uint64_t id, uint32_t major, uint32_t minor,
                                     const std::string& relative, const std::string& fs_type,
                                     const std::string& source, const std::string& root) const {
  const std::string mount_point = Directory(relative);
  // Id 25 on device 8:1 with ext4 from /dev/sda1 gives "25 1 8:1 / <mount point> rw,relatime
  // shared:1 - ext4 /dev/sda1 rw". The lone dash ends the optional fields, here just shared:1.
  return std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) +
         " " + root + " " + mount_point + " rw,relatime shared:1 - " + fs_type + " " + source + " rw\n";
}

}  // namespace port
}  // namespace orbin
