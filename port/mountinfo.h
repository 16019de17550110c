// The kernel's mount table, /proc/<pid>/mountinfo, as records.
//
// One line per mount:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   (1)(2) (3)   (4)   (5)      (6)      (7)   (8)  (9)    (10)        (11)
// mount id, parent id, major:minor of the file system, root of the mount in
// the file system, mount point, mount options, optional fields closed by "-",
// file-system type, source, super-block options. Paths escape space, tab,
// newline and backslash as three octal digits (\040).

#ifndef ORBIN_PORT_MOUNTINFO_H_
#define ORBIN_PORT_MOUNTINFO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orbin {
namespace port {

struct MountInfoEntry {
  uint64_t mount_id = 0;
  uint64_t parent_id = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  std::string mount_point;
  std::string options;
  std::string fs_type;
  std::string source;
  std::string super_options;
};

// Parses a whole mount table. Returns false, leaving `entries` in an
// unspecified state, when any non-empty line is malformed.
bool ParseMountInfo(std::string_view text, std::vector<MountInfoEntry>* entries);

// Parses one line (without its newline).
bool ParseMountInfoLine(std::string_view line, MountInfoEntry* entry);

// Undoes the kernel's octal escapes (\040 and the like); other text is kept.
std::string UnescapeMountField(std::string_view field);

// The mounts of a process's own table that their mount points show, found
// as the kernel resolves a path, whoever may look at it: from the process's
// root, the root mount's root (a mount placed over it later is not entered),
// each folder of the path leads into the top mount on it, a mount over a
// mount hanging from the one it covers. A mount covered by a later one, at
// its mount point or at a folder above it, is not among them, nor is one
// over the root. False when the table does not hang from one root mount (as
// a chroot's may not): then it tells nothing.
//
// The table is walked as a tree of folders, each name read once, so the
// search costs time linear in the table's size however the mounts nest or
// stack: `steps`, when given, counts what it did (a byte of a mount point
// read, a mount or folder looked at), at most 4 a mount and 2 a byte.
bool FindShownMounts(const std::vector<MountInfoEntry>& mounts,
                     std::unordered_set<uint64_t>* shown, uint64_t* steps = nullptr);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_MOUNTINFO_H_
