// The subvolumes of a mounted btrfs file system, by the device numbers their
// files carry.
//
// btrfs gives every subvolume, its top level too, an anonymous device number
// of its own, which a stat of any file in it reports as st_dev, while the
// mount table shows the file system's own number, which no file carries.
// Which volume such a number belongs to can only be learnt by looking at the
// subvolumes through a mount: the kernel lists a subvolume's children and
// where they lie to every user (since Linux 4.18), as far as the user may
// read the folders on the way.

#ifndef ORBIN_PORT_VOLUME_SUBVOLUMES_H_
#define ORBIN_PORT_VOLUME_SUBVOLUMES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbin {
namespace port {

// A subvolume as a mount shows it.
struct Subvolume {
  uint64_t device_number = 0;  // what its files carry as st_dev
  std::string path;            // of its top folder
  // As an earlier search found it, not looked at by this one: to be looked
  // at again where it is used.
  bool kept = false;
};

// A folder through which a search could see nothing of a file system: its
// mount point, which the search could not pass through (`passable` false),
// or the top folder it shows, which it could not read.
struct UnseenFolder {
  std::string path;  // from the process's root; of any length
  bool passable = true;
  uint64_t mount_id = 0;
  uint64_t device_number = 0;
  uint64_t inode = 0;
};

// What a search could not see, and until when that holds. A file system it
// could see nothing of hides nothing from it while the folders that kept it
// out (watched) keep doing so for the thread asking: whatever moves inside
// stays out of its sight. One it saw in part is another matter: a
// subvolume moved out of the part it could not see (an unreadable folder or
// subvolume that is not empty, a subvolume it could not look up) into the
// part it saw changes nothing it could watch, so such a search keeps no
// miss.
struct SearchBlinds {
  // The folders watched at most; past that, the search keeps no miss.
  static constexpr size_t kMostWatched = 16;

  std::vector<UnseenFolder> unreadable;
  // It saw a file system in part, or more of them not at all than it
  // watches: it keeps no miss.
  bool partly = false;
  // The search left part of the tree to the next one (a walk goes on, or
  // anew, there; what an earlier search kept was taken as it was): it
  // keeps no miss.
  bool incomplete = false;
  // On the monotonic clock: when it is to be done again, where a walk
  // cannot finish.
  std::optional<int64_t> look_again_ns;

  // Whether it could not read or pass a folder: what it saw is what a
  // thread with its ids sees, no more (one that saw every folder saw as
  // much as any).
  bool blind() const { return partly || !unreadable.empty(); }
  // Whether every watched folder still keeps the thread asking out (its
  // ids may be another's): a stat and an access check each.
  bool FoldersHold() const;
  // Whether the time to look again has come.
  bool Due() const;
};

// Looks through mounts for subvolumes, one search at a time (not
// thread-safe), keeping between searches what they learnt of deep ones. The
// kernel names where a subvolume lies into a buffer of about 4 KiB; one that
// lies deeper than that below the folder a search looks from can only be
// found by walking the folders of its parent subvolume, which any user who
// may make folders there can make as costly as they like, and reached by a
// path as long. So what a search learnt of such a subvolume (the folder it
// lies in, and the subvolumes it and those below it hold) is kept from one
// search to the next, across readings of the mount table too. A search that
// need not look at every subvolume takes what was kept of a deep one as it
// was (Subvolume::kept), to be looked at where used; one that looks at every
// subvolume looks at it again: the folder a walk found still there with its
// inode, on the same mount, and the subvolume still named from it (else it is
// walked for again). One walk looks for every deep subvolume of one folder at
// once, climbing back up by "..", so each folder costs a few system calls
// however deep it lies, and the folder entries a search reads while walking
// are bounded: a walk its budget cut short goes on from where it stopped (in
// the middle of a folder's entries too) at the next search that walks from
// that folder, unless that one looks for a subvolume the walk was not looking
// for. A deep subvolume that a whole walk (begun and ended in one search; one
// in pieces passed folders that may have changed since, and the next search
// walks anew) did not find is not walked for again only while what hid it
// holds, and never past the reading of the mount table the walk was made in
// (a copy of the volume mounted later may take the freed numbers): where the
// walk saw every folder, or a mount covered one (the cover goes only with a
// change of the table), for that reading. One that could not read a folder
// (not an empty one) is never kept: a folder moved out from below it changes
// nothing a search could watch. A walk that ended but was not whole (in
// pieces) is done anew at the next search that walks from there; where that
// one is not whole either, the walk cannot be, and what it missed is kept
// too, walked for again only after a
// pause of a hundred times what the walk took (a second at least), so that
// such walks cost a bounded share of time however often a miss is asked. The
// kernel's lookup is asked again each time, should a shorter path name it
// now. A search that meets such a hidden one, or leaves a walk to go on, has
// not looked at every subvolume; what it could not see is told by Blinds().
// What a search that looks at every subvolume no longer meets (deleted,
// moved, no longer shown by the mount) is forgotten when it ends.
class SubvolumeFinder {
 public:
  // Folder entries one search may read while it walks, all told.
  static constexpr size_t kMostEntriesWalked = size_t{1} << 15;

  explicit SubvolumeFinder(size_t most_entries_walked = kMostEntriesWalked);
  ~SubvolumeFinder();
  SubvolumeFinder(const SubvolumeFinder&) = delete;
  SubvolumeFinder& operator=(const SubvolumeFinder&) = delete;

  // A search of one or more mounts begins: its walking budget is whole.
  // `look_at_every_one`: it looks at the deep subvolumes too, not only at
  // what earlier searches kept of them. `table_reading` names the reading of
  // the mount table it searches by (a new one for every change).
  void BeginSearch(bool look_at_every_one, uint64_t table_reading);

  // The mounts of another file system follow: what the search could not
  // see of the last one is told as a part of it (see SearchBlinds).
  void NextFileSystem();

  // The subvolume that the mount `mount_id` shows at `mount_point` and every
  // subvolume below it there, as far as this thread may look: a subvolume
  // whose top folder it may pass through but not read is found (the mount's
  // own too), those below it are not (the search has not looked at every
  // subvolume), nor those below another folder it may not read. Empty when
  // the path no longer shows that mount (covered since, or unmounted) or
  // cannot be passed through.
  std::vector<Subvolume> FindSubvolumes(const std::string& mount_point, uint64_t mount_id);

  // The search ends. True when it looked at every subvolume it met: it took
  // none as kept, and left no deep one unlooked-for because its budget ran
  // out first (a later search goes on from there), a mount covered a folder
  // or it could not read one, a subvolume's top folder too (a later search
  // looks again).
  bool EndSearch();
  // Whether the last search took what earlier ones kept of a deep subvolume
  // as it was, not looking below it.
  bool TookKept() const;
  // What the last search could not see.
  const SearchBlinds& Blinds() const;
  // Folder entries read by walks, all searches told.
  uint64_t EntriesWalked() const;

 private:
  struct Places;
  const std::unique_ptr<Places> places_;
};

// The calling thread's effective capabilities, a bit for each by its number
// (none where they cannot be read).
uint64_t EffectiveCapabilities();

// The mount and device number of the folder at `path`, however long the
// path (one longer than the kernel takes in one call is followed a part at
// a time, as a subvolume deep below its mount may need). False where it
// cannot be looked at.
bool SubvolumeAt(const std::string& path, uint64_t* mount_id, uint64_t* device_number);

// The device node that the btrfs file system holding the folder `path` was
// opened on (its first device), as a mount table names it; empty where the
// folder is on another file system or cannot be opened. Every user may ask.
std::string BtrfsSourceOf(const std::string& path);

// The last transaction the btrfs file system holding the folder `path` has
// started, asked through the folder (Linux 5.5 and later), for where sysfs
// does not tell; none where the folder is on another file system or cannot
// be opened. Every user may ask.
std::optional<uint64_t> BtrfsGenerationThroughFolder(const std::string& path);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_SUBVOLUMES_H_
