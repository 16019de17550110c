// A walk over the process's loaded modules in the shape of a Unix memory-map
// listing, and the one-line text format of such a listing.
//
// Each module is reported as one read-execute private mapping covering its
// loaded address range, with offset and inode 0.
#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, procfs_prefix);

class ModuleMapIterator {
 public:
  static constexpr int kBufferSize = 1284;

  // Snapshots the modules of the current process (`pid` does not select
  // another one). `buffer`, when given, holds kBufferSize characters and must
  // outlive the iterator; otherwise the iterator allocates its own.
  explicit ModuleMapIterator(int32_t pid);
  ModuleMapIterator(int32_t pid, char* buffer);
  ~ModuleMapIterator();
  ModuleMapIterator(const ModuleMapIterator&) = delete;
  ModuleMapIterator& operator=(const ModuleMapIterator&) = delete;

  // False when the snapshot could not be taken.
  bool Valid() const { return valid_; }
  int32_t pid() const { return pid_; }

  // Reports the next module; false when there are no more. Every argument may
  // be null. `*filename` points into the iterator's buffer until the next
  // call.
  bool NextModule(uint64_t* start, uint64_t* end, const char** flags, uint64_t* offset,
                  int64_t* inode, const char** filename);
  bool NextModuleWithDevice(uint64_t* start, uint64_t* end, const char** flags,
                            uint64_t* offset, int64_t* inode, const char** filename,
                            uint64_t* dev);

 private:
  struct Module {
    uint64_t start;
    uint64_t end;
    std::string path;
  };

  const int32_t pid_;
  std::unique_ptr<char[]> owned_buffer_;
  char* const buffer_;
  bool valid_ = false;
  std::vector<Module> modules_;
  size_t next_ = 0;
};

// Writes "start-end flags offset major:minor inode filename\n" into `buffer`
// (capacity `size`) and returns its length; 0 when it does not fit. `flags`
// is read as four positions of "rwxp" (a missing fourth position reads p).
int FormatMapsLine(char* buffer, int32_t size, uint64_t start, uint64_t end, const char* flags,
                   uint64_t offset, int64_t inode, const char* filename, uint64_t dev);

// The current --procfs_prefix copy ("" when never set).
std::string ProcfsPrefix();

#endif  // BASE_PROC_MAPS_H_
