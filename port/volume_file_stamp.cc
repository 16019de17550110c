#include "port/volume_file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orbin {
namespace port {
namespace {

// The coarsest timestamp step of the file systems a source may sit on (FAT
// counts modification times in 2 s); tmpfs and ext4 step by a clock tick.
constexpr int64_t kTimestampStepNs = 2'000'000'000;

int64_t Nanos(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.has_content_times = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  if (stamp.has_content_times) {
    stamp.size = st.st_size;
    stamp.modified_ns = Nanos(st.st_mtim);
    stamp.changed_ns = Nanos(st.st_ctim);
  }
  return stamp;
}

}  // namespace

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
         a.has_content_times == b.has_content_times && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

FileStamp StampOfPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? StampOf(st) : FileStamp();
}

FileStamp StampOfOpenFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? StampOf(st) : FileStamp();
}

namespace {

// A regular file of known size ends where a read comes short: asking for a
// byte more than it holds saves the read that would find its end.
bool ReadRegularFile(int fd, size_t size, std::string* text) {
  std::string buffer(size + 1, '\0');
  size_t filled = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    filled += static_cast<size_t>(got);
    if (filled < buffer.size()) break;
    // It grew since it was stamped.
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(filled);
  *text = std::move(buffer);
  return true;
}

}  // namespace

int64_t WallClockNanos() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

bool IsSettled(const FileStamp& stamp, int64_t read_end_ns) {
  // A missing file shows up with a stamp of its own; one that is no regular
  // file or directory changes identity or not at all.
  if (!stamp.exists || !stamp.has_content_times) return true;
  const int64_t last_change = stamp.modified_ns > stamp.changed_ns ? stamp.modified_ns
                                                                   : stamp.changed_ns;
  return last_change + kTimestampStepNs < read_end_ns;
}

bool ReadToEnd(int fd, std::string* text) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
  }
}

int ReadStampedFile(const std::string& path, std::string* text, FileStamp* stamp) {
  text->clear();
  *stamp = FileStamp();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  bool read_whole = false;
  if (fstat(fd, &st) == 0) {
    *stamp = StampOf(st);
    read_whole = S_ISREG(st.st_mode) ? ReadRegularFile(fd, static_cast<size_t>(st.st_size), text)
                                     : ReadToEnd(fd, text);
  }
  const int error = read_whole ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace port
}  // namespace orbin
