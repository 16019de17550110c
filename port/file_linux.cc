/*
 * Reads a file to its end through one descriptor, so the identity and the bytes come from the same
 * file even if the path is replaced meanwhile.
 */
#include "port/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orbin {
namespace port {

int ReadWholeFile(const std::string& path, std::string* contents, FileIdentity* identity) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(fd);
    return error;
  }
  identity->device = static_cast<uint64_t>(status.st_dev);
  identity->inode = static_cast<uint64_t>(status.st_ino);
  // A failed open or fstat leaves the caller's old contents; a failed read leaves a partial text.
  contents->clear();
  char buffer[8192];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return error;
    }
    contents->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

}  // namespace port
}  // namespace orbin
