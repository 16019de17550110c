// Whole-file reads for text that configures the process (flag files).
#ifndef ORBIN_PORT_FILE_H_
#define ORBIN_PORT_FILE_H_

#include <cstdint>
#include <string>

namespace orbin {
namespace port {

// Names one file whatever path reached it (device and inode).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Reads the whole file at `path` into `contents` and says which file it was.
// Returns 0, or the errno of the open or read that failed.
int ReadWholeFile(const std::string& path, std::string* contents, FileIdentity* identity);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_FILE_H_
