/*
 * Turns stack frames into a link, written piece by piece through a caller's writer, over a
 * process-wide table of loaded images. The module initializer installs the link callback when its
 * conditions hold, then builds the table from what GetImageInfo reports. SymbolizationLink and
 * WriteSymbolizationLink read that table through one shared formatter; the first collects the
 * pieces in a string, the second hands them to the given writer. Until the initializer has run the
 * table is null, which the formatter takes as no images.
 */
#include "util/os/core/image_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/build_stamp.h"
#include "base/logging.h"
#include "base/varnelinit.h"

#define BASE_FLAG_MODULE "util/os/core/image_info"
#include "base/flag_module.inc"

DEFINE_V1_FLAG(bool, "bool", util_os_core_image_info_use_realpath, true,
               "Call realpath on images loaded into the process", BASE_FLAG_MODULE);

namespace {

ImageTableEntry** image_table = nullptr;

char* CopyOf(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Each piece of a link is formatted into a fixed buffer, as the stack
// writers expect whole short lines; a longer piece is cut.
template <typename... Args>
void WritePiece(StackLineWriter writer, void* arg, const char* format, Args... args) {
  // Room for 99 characters and the terminator, which snprintf writes even when it cuts.
  char piece[100];
  std::snprintf(piece, sizeof(piece), format, args...);
  writer(piece, arg);
}

}  // namespace

namespace image_info_internal {

const char kSymbolizationLinkPrefix[] = "https://stacks.orbin.example/r/?trace=";

void BuildImageTable(const std::vector<ImageInfo>& images) {
  // One slot more than there are images holds the null that ends the table, so an empty list still
  // gives a table that can be walked.
  auto** table = new ImageTableEntry*[images.size() + 1];
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageInfo& image = images[i];
    table[i] = new ImageTableEntry{CopyOf(image.name), CopyOf(image.link_name), image.start,
                                   image.size, image.extra};
  }
  table[images.size()] = nullptr;
  image_table = table;
}

void WriteSymbolizationLinkForTable(ImageTableEntry* const* table, void* const* stack,
                                    int32_t depth, StackLineWriter writer, void* arg) {
  WritePiece(writer, arg, "%s", kSymbolizationLinkPrefix);
  for (int32_t i = 0; i < depth; ++i) {
    uintptr_t address = reinterpret_cast<uintptr_t>(stack[i]);
    // A zero frame stays 0, since subtracting would wrap it to the highest address.
    if (i > 0 && address != 0) --address;  // a return address, moved into the call
    WritePiece(writer, arg, "%lx%s", static_cast<unsigned long>(address),
               i + 1 < depth ? "," : "");
  }
  WritePiece(writer, arg, "%s", "&map=");
  bool first = true;
  for (ImageTableEntry* const* entry = table; entry != nullptr && *entry != nullptr; ++entry) {
    const ImageTableEntry& image = **entry;
    bool mapped = false;
    for (int32_t i = 0; i < depth && !mapped; ++i) {
      // The raw frame is compared, not the printed one: with an image at 1000-2000, a second frame
      // of 0x2000 prints as 1fff but does not select the image.
      const uint64_t address = reinterpret_cast<uintptr_t>(stack[i]);
      mapped = address >= image.start && address < image.start + image.size;
    }
    if (!mapped) continue;
    WritePiece(writer, arg, "%s%s:%lx-%lx", first ? "" : ",", image.link_name,
               static_cast<unsigned long>(image.start),
               static_cast<unsigned long>(image.start + image.size));
    if (image.extra != 0) WritePiece(writer, arg, "@%lx", static_cast<unsigned long>(image.extra));
    // Cleared only after an image is written, so skipped images leave no stray comma.
    first = false;
  }
}

}  // namespace image_info_internal

bool GetImageInfo(std::vector<ImageInfo>* images) {
  images->clear();
  ::LogMessage(__FILE__, 231, base_logging::INFO).stream() << "GetImageInfo not implemented.";
  return false;
}

ImageTableEntry* const* GetImageTable() { return image_table; }

std::string SymbolizationLink(void* const* stack, int32_t depth) {
  if (stack == nullptr) ::LogMessageFatal(__FILE__, 317, "stack != nullptr").stream();
  if (std::string* failure = base_logging_internal::Check_GEImpl(depth, 0, "depth >= 0")) {
    ::LogMessageFatal(__FILE__, 318, *failure).stream();
  }
  std::string link;
  image_info_internal::WriteSymbolizationLinkForTable(image_table, stack, depth,
                                                      &WriteToString, &link);
  return link;
}

void WriteSymbolizationLink(void* const* stack, int32_t depth, StackLineWriter writer, void* arg) {
  // A depth of zero or less is accepted here; it writes no addresses and matches no image.
  image_info_internal::WriteSymbolizationLinkForTable(image_table, stack, depth, writer, arg);
  writer(" \n", arg);
}

// The table is built whether or not the callback is installed. GetImageInfo's result can go unread
// because the list is empty when it returns false, which leaves just the terminator.
REGISTER_MODULE_INITIALIZER(util_os_core_image_info_initializer, {
  // Tests' stack traces stay free of links.
  if (std::getenv("TEST_TMPDIR") == nullptr && base::BuildTimestamp() != 0) {
    base::SetStackTraceUrlCallback(&WriteSymbolizationLink);
  }
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  image_info_internal::BuildImageTable(images);
});
