// Telling cheaply whether a file the volume layer read (a udev record, a
// /dev/disk directory) changed since, so that what was made of it is kept
// only as long as the file is.
//
// A file's stamp is its identity (device and inode) and, for regular files
// and directories, its size and modification and change times. A writer that
// replaces a file (udev renames a new record into place) gives it a new
// inode; one that rewrites it in place moves its times, but only in the file
// system's timestamp steps, so a rewrite that lands in the same step as the
// read may keep the stamp. A reading whose stamp lies that close to the read
// is not settled: whoever keeps it reads the file again at its next use.
// Other files (a FIFO) are told apart by identity alone: their times say
// nothing of what reading them gives.

#ifndef ORBIN_PORT_VOLUME_FILE_STAMP_H_
#define ORBIN_PORT_VOLUME_FILE_STAMP_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orbin {
namespace port {

struct FileStamp {
  bool exists = false;  // false when the file could not be looked at
  uint64_t device = 0;
  uint64_t inode = 0;
  bool has_content_times = false;  // regular files and directories
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
};

bool operator==(const FileStamp& a, const FileStamp& b);
inline bool operator!=(const FileStamp& a, const FileStamp& b) { return !(a == b); }

// The stamp of a path (following links) or of an open file.
FileStamp StampOfPath(const std::string& path);
FileStamp StampOfOpenFile(int fd);

// The wall-clock time, as file times count it.
int64_t WallClockNanos();

// True when any change to the file after `read_end_ns` (the wall-clock time
// at which its reading ended) must give it a stamp other than `stamp`.
bool IsSettled(const FileStamp& stamp, int64_t read_end_ns);

// What was made of a file, with the stamp the file had before it was read.
// It still holds while the file keeps that stamp, once settled.
template <typename Value>
struct StampedReading {
  FileStamp stamp;
  bool settled = false;
  std::shared_ptr<const Value> value;

  bool HoldsFor(const FileStamp& now) const { return value != nullptr && settled && now == stamp; }
};

// Reads what is left of an open file. False on a read error.
bool ReadToEnd(int fd, std::string* text);

// Reads a small file whole, taking its stamp before the first byte: a write
// that lands during the read then shows as a change at the next look.
// Returns 0 or an errno value; `stamp` says the file is missing when it
// could not be opened.
int ReadStampedFile(const std::string& path, std::string* text, FileStamp* stamp);

// One file's reading, kept while the file keeps its stamp: `Current` looks
// at the file (one stat) and reads it again only when it changed or the kept
// reading was not settled. Safe from any thread; the file is looked at and
// read outside the lock, which may block (a hung mount, a FIFO).
template <typename Value>
class KeptReading {
 public:
  // `read(path)` gives a StampedReading<Value> of the file as it is now.
  template <typename Read>
  std::shared_ptr<const Value> Current(const std::string& path, Read&& read) {
    StampedReading<Value> last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = reading_;
    }
    if (last.value != nullptr && last.HoldsFor(StampOfPath(path))) return last.value;
    StampedReading<Value> fresh = std::forward<Read>(read)(path);
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = fresh;
    return fresh.value;
  }

 private:
  std::mutex mutex_;
  StampedReading<Value> reading_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_VOLUME_FILE_STAMP_H_
