/*
 * Loads a mount table from a path and decides cheaply whether it needs loading again. Open finds
 * out whether the file lies on procfs, and that steers the rest: a kernel table keeps one
 * descriptor, polled for changes and rewound for each Read, while another file is reopened by each
 * Read and compared by its stamp.
 */
#include "port/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace orbin {
namespace port {
namespace {

constexpr long kProcSuperMagic = 0x9fa0;

struct FileStamp {
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t change_time_ns = 0;
};

bool StampOf(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  stamp->inode = st.st_ino;
  stamp->size = st.st_size;
  stamp->change_time_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                          st.st_ctim.tv_nsec;
  return true;
}

// Rewinds first, because a kernel table's descriptor is reused from one Read to the next.
int ReadAll(int fd, std::string* text) {
  text->clear();
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    text->append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

uint64_t MakeDeviceNumber(uint32_t major, uint32_t minor) { return makedev(major, minor); }

bool IsAnonymousDeviceNumber(uint64_t device_number) { return major(device_number) == 0; }

uint64_t DeviceNumberOf(const MountInfoEntry& mount) {
  return MakeDeviceNumber(mount.major, mount.minor);
}

bool IsRemoteFileSystem(std::string_view fs_type) {
  static constexpr std::string_view kRemote[] = {"nfs",   "nfs4", "cifs", "smb3",
                                                 "smbfs", "ceph", "afs",  "fuse.sshfs"};
  // Names must match whole: "fuse.sshfs" is remote, plain "fuse" is not.
  for (std::string_view remote : kRemote) {
    if (fs_type == remote) return true;
  }
  return false;
}

MountTableReader::MountTableReader(std::string path) : path_(std::move(path)) {}

MountTableReader::~MountTableReader() {
  if (fd_ >= 0) close(fd_);
}

int MountTableReader::Open() {
  if (fd_ >= 0) return 0;
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return errno;
  struct statfs fs;
  // If fstatfs fails, the file is treated as a fixture and compared by stamp.
  kernel_table_ = fstatfs(fd_, &fs) == 0 && fs.f_type == kProcSuperMagic;
  return 0;
}

bool MountTableReader::MaybeChanged() {
  if (!read_once_ || fd_ < 0) return true;
  if (kernel_table_) {
    pollfd watched = {fd_, POLLPRI, 0};
    // The zero timeout asks without waiting; an error (-1) counts as a change too.
    return poll(&watched, 1, 0) != 0;
  }
  FileStamp now;
  if (!StampOf(path_, &now)) return true;
  return now.inode != inode_ || now.size != size_ || now.change_time_ns != change_time_ns_;
}

int MountTableReader::Read(std::vector<MountInfoEntry>* mounts) {
  FileStamp before;
  // Stamped before the text is read, so a change made during the read differs from the stored
  // stamp and leads to another read. A stamp taken afterwards could hide it.
  const bool stamped = !kernel_table_ && StampOf(path_, &before);
  if (!kernel_table_ && fd_ >= 0) {
    // A fixture may have been replaced by a rename: read the file now there.
    close(fd_);
    fd_ = -1;
  }
  if (const int error = Open(); error != 0) return error;
  std::string text;
  if (const int error = ReadAll(fd_, &text); error != 0) return error;
  if (!ParseMountInfo(text, mounts)) return EINVAL;
  read_once_ = true;
  if (stamped) {
    inode_ = before.inode;
    size_ = before.size;
    change_time_ns_ = before.change_time_ns;
  } else {
    // No real file has this size, so a fixture that could not be stamped counts as changed next
    // time.
    size_ = -1;
  }
  return 0;
}

}  // namespace port
}  // namespace orbin
