// The executable images (program and shared libraries) loaded into the
// process, and symbolization links for stack traces.
//
// A link names each frame address and the images those addresses fall in:
//   <prefix>?trace=<a0>,<a1 - 1>,...&map=<name>:<start>-<end>[@<extra>],...
// (addresses in lower-case hexadecimal; every frame after the first is a
// return address, so it is moved back into the call).
//
// Listing images is not implemented on this platform: GetImageInfo reports
// none, so the image table is empty and links carry frame addresses only.
#ifndef UTIL_OS_CORE_IMAGE_INFO_H_
#define UTIL_OS_CORE_IMAGE_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/examine_stack.h"

DECLARE_V1_FLAG(bool, util_os_core_image_info_use_realpath);

// One loaded image as GetImageInfo reports it.
struct ImageInfo {
  std::string name;
  std::string link_name;  // the name printed in links
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t extra = 0;  // printed after '@' in links when not 0
};

// One entry of the image table, with its own copies of the strings.
struct ImageTableEntry {
  char* name;
  char* link_name;
  uint64_t start;
  uint64_t size;
  uint64_t extra;
};

// False, with an INFO line, and no images on this platform.
bool GetImageInfo(std::vector<ImageInfo>* images);

// The null-terminated image table built by the module initializer
// "util_os_core_image_info_initializer"; null before it ran.
ImageTableEntry* const* GetImageTable();

// The link text for `depth` frames. REQUIRES: stack != nullptr, depth >= 0
// (else a fatal CHECK).
std::string SymbolizationLink(void* const* stack, int32_t depth);
// The same text piece by piece to `writer`, then " \n". Usable as the
// stack-trace link callback.
void WriteSymbolizationLink(void* const* stack, int32_t depth, StackLineWriter writer, void* arg);

namespace image_info_internal {
// The text every link starts with.
extern const char kSymbolizationLinkPrefix[];
// Builds the table from `images` (the initializer's last step).
void BuildImageTable(const std::vector<ImageInfo>& images);
// The link over a given table, for tests.
void WriteSymbolizationLinkForTable(ImageTableEntry* const* table, void* const* stack,
                                    int32_t depth, StackLineWriter writer, void* arg);
}  // namespace image_info_internal

#endif  // UTIL_OS_CORE_IMAGE_INFO_H_
