// A fixture tree for the volume layer: a mount table, a /sys tree, a /dev
// tree and a udev database in a fresh temporary directory, removed again at
// the end.

#ifndef ORBIN_PORT_TESTING_VOLUME_FIXTURE_H_
#define ORBIN_PORT_TESTING_VOLUME_FIXTURE_H_

#include <cstdint>
#include <string>

#include "port/mount_table.h"

namespace orbin {
namespace port {

class VolumeFixture {
 public:
  VolumeFixture();
  ~VolumeFixture();
  VolumeFixture(const VolumeFixture&) = delete;
  VolumeFixture& operator=(const VolumeFixture&) = delete;

  const std::string& root() const { return root_; }
  VolumeSources sources() const;

  // A directory under the tree, made with its parents; returns its path.
  std::string Directory(const std::string& relative) const;
  // Writes a file under the tree, making its directories.
  void WriteFile(const std::string& relative, const std::string& text) const;
  // Replaces the mount table at once, as the kernel's changes appear.
  void WriteMountTable(const std::string& text) const;
  // A block device in /sys: its directory with its "dev" attribute, linked
  // from <sys>/dev/block/M:m and <sys>/class/block/<name>; a partition of
  // `disk` when that is not empty.
  void AddBlockDevice(uint32_t major, uint32_t minor, const std::string& name,
                      const std::string& disk = "", bool removable = false) const;
  // A link <dev>/<link> to `target`, as udev links /dev/mapper/<name> to
  // ../dm-0.
  void AddDeviceLink(const std::string& link, const std::string& target) const;
  // A udev link <dev>/disk/by-uuid/<uuid> to a device name.
  void AddUuidLink(const std::string& uuid, const std::string& name) const;
  // A udev link <dev>/disk/by-label/<encoded_label> to a device name.
  void AddLabelLink(const std::string& encoded_label, const std::string& name) const;
  // udev's database record of a device: `properties` are its "E:KEY=value"
  // lines, between lines of other kinds as udev writes them.
  void AddUdevRecord(uint32_t major, uint32_t minor, const std::string& properties) const;
  // One mountinfo line for a mount at <root>/<relative>, made as a
  // directory; `root` is the folder of the file system that it shows.
  std::string MountLine(uint64_t id, uint32_t major, uint32_t minor,
                        const std::string& relative, const std::string& fs_type,
                        const std::string& source, const std::string& root = "/") const;

 private:
  std::string root_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_TESTING_VOLUME_FIXTURE_H_
