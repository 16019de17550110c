/*
 * Keeps a locked copy of the --procfs_prefix value, walks the loaded modules, and formats single
 * map lines. The walk takes its whole list in the constructor and then hands out one module per
 * call, reusing one character buffer for the path. The formatter is independent of the walk and
 * takes plain values.
 */
#include "base/proc_maps.h"

#include <cstring>

#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "port/sysinfo.h"

#define BASE_FLAG_MODULE "base/proc_maps"
#include "base/flag_module.inc"

namespace {

// Constant-initialized, so the lock is usable even if the flag's callback runs during static
// initialization.
ABSL_CONST_INIT absl::base_internal::SpinLock procfs_prefix_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Never deleted, so the prefix can still be read while the process exits.
std::string* procfs_prefix_copy = nullptr;  // created by the first non-empty value

void CopyProcfsPrefix(const std::string& value) {
  absl::base_internal::SpinLockHolder hold(&procfs_prefix_lock);
  if (procfs_prefix_copy == nullptr) {
    // An empty value needs no string while none exists, since null already reads as "". Later an
    // empty value must overwrite the old prefix.
    if (value.empty()) return;
    procfs_prefix_copy = new std::string();
  }
  *procfs_prefix_copy = value;
}

}  // namespace

ABSL_FLAG(std::string, procfs_prefix, "",
          "string to prepend to /proc filenames opened via OpenProcFile")
    .OnUpdate([] { CopyProcfsPrefix(absl::GetFlag(FLAGS_procfs_prefix)); });

std::string ProcfsPrefix() {
  absl::base_internal::SpinLockHolder hold(&procfs_prefix_lock);
  // Copied while the lock is held, so a later flag update cannot change the caller's string.
  return procfs_prefix_copy == nullptr ? std::string() : *procfs_prefix_copy;
}

ModuleMapIterator::ModuleMapIterator(int32_t pid) : ModuleMapIterator(pid, nullptr) {}

// owned_buffer_ is declared before buffer_ and so is initialized first; swapping the members would
// make get() read an unset pointer.
ModuleMapIterator::ModuleMapIterator(int32_t pid, char* buffer)
    : pid_(pid),
      owned_buffer_(buffer == nullptr ? new char[kBufferSize] : nullptr),
      buffer_(buffer == nullptr ? owned_buffer_.get() : buffer) {
  buffer_[0] = '\0';
  std::vector<orbin::port::LoadedModule> loaded;
  valid_ = orbin::port::ListLoadedModules(&loaded);
  for (orbin::port::LoadedModule& module : loaded) {
    modules_.push_back(Module{module.start, module.end, std::move(module.path)});
  }
}

ModuleMapIterator::~ModuleMapIterator() = default;

bool ModuleMapIterator::NextModule(uint64_t* start, uint64_t* end, const char** flags,
                                   uint64_t* offset, int64_t* inode, const char** filename) {
  return NextModuleWithDevice(start, end, flags, offset, inode, filename, nullptr);
}

bool ModuleMapIterator::NextModuleWithDevice(uint64_t* start, uint64_t* end, const char** flags,
                                             uint64_t* offset, int64_t* inode,
                                             const char** filename, uint64_t* dev) {
  if (!valid_ || next_ >= modules_.size()) return false;
  const Module& module = modules_[next_++];
  // Leaves room for the terminator: a path longer than 1283 characters is cut to 1283.
  const size_t length = std::min(module.path.size(), static_cast<size_t>(kBufferSize - 1));
  std::memcpy(buffer_, module.path.data(), length);
  buffer_[length] = '\0';
  if (start != nullptr) *start = module.start;
  if (end != nullptr) *end = module.end;
  // A literal, so unlike `*filename` it stays valid after the next call.
  if (flags != nullptr) *flags = "r-xp";
  if (offset != nullptr) *offset = 0;
  if (inode != nullptr) *inode = 0;
  if (filename != nullptr) *filename = buffer_;
  if (dev != nullptr) *dev = 0;
  return true;
}

// Each flag letter counts only in its own position: "r" gives "r--p", "xr" gives "---p" and "r-xs"
// gives "r-x-".
int FormatMapsLine(char* buffer, int32_t size, uint64_t start, uint64_t end, const char* flags,
                   uint64_t offset, int64_t inode, const char* filename, uint64_t dev) {
  char r = '-', w = '-', x = '-', p = 'p';
  if (flags != nullptr) {
    // The length checks keep short strings from being read past their terminator.
    const size_t length = std::strlen(flags);
    if (length > 0 && flags[0] == 'r') r = 'r';
    if (length > 1 && flags[1] == 'w') w = 'w';
    if (length > 2 && flags[2] == 'x') x = 'x';
    if (length > 3 && flags[3] != 'p') p = '-';
  }
  // A negative size would turn into a huge capacity in the cast below.
  if (size <= 0) return 0;
  // The device number is split at its low byte: 0x801 prints as 08:01.
  const int written = absl::SNPrintF(buffer, static_cast<size_t>(size),
                                     "%08x-%08x %c%c%c%c %08x %02x:%02x %-11d %s\n", start, end,
                                     r, w, x, p, offset, dev >> 8, dev & 0xFF, inode,
                                     filename == nullptr ? "" : filename);
  // SNPrintF returns the length the full line needs, without the terminator, so a result equal to
  // `size` was already cut short.
  return written >= 0 && written < size ? written : 0;
}
