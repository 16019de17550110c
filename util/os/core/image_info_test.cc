/*
 * Checks the link text over hand-built tables, then the argument checks and the startup wiring
 * around it. LinkOverTable passes a table straight to the formatter, so those tests need no module
 * initializer. The last two tests run the initializer themselves, each in a child, because the
 * environment, the image table and the callback belong to the whole process.
 */
#include "util/os/core/image_info.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/examine_stack.h"
#include "base/testing/expect_in_child.h"
#include "base/testing/log_capture.h"
#include "base/varnelinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using image_info_internal::kSymbolizationLinkPrefix;

void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

std::string LinkOverTable(ImageTableEntry* const* table, const std::vector<void*>& frames) {
  std::string link;
  image_info_internal::WriteSymbolizationLinkForTable(
      table, frames.data(), static_cast<int32_t>(frames.size()), &WriteToString, &link);
  return link;
}

TEST(SymbolizationLinkTest, ListsFramesWithReturnAddressesMovedIntoTheCall) {
  const std::string prefix = kSymbolizationLinkPrefix;
  EXPECT_TRUE(absl::EndsWith(prefix, "/r/?trace="));
  EXPECT_EQ(LinkOverTable(nullptr, {Address(0x1000), Address(0x2000)}),
            prefix + "1000,1fff&map=");
  EXPECT_EQ(LinkOverTable(nullptr, {}), prefix + "&map=");
  // The second zero must not be decremented, while 0xabc becomes abb.
  EXPECT_EQ(LinkOverTable(nullptr, {Address(0), Address(0), Address(0xabc)}),
            prefix + "0,0,abb&map=");
}

TEST(SymbolizationLinkTest, MapsEachImageThatHoldsAFrameOnce) {
  ImageTableEntry program{const_cast<char*>("prog"), const_cast<char*>("bin/prog"), 0x1000, 0x1000,
                          0};
  // Placed between the two images that hold frames, so that skipping it must not disturb the
  // comma.
  ImageTableEntry unused{const_cast<char*>("unused"), const_cast<char*>("lib/unused.so"), 0x9000,
                         0x100, 0};
  ImageTableEntry library{const_cast<char*>("lib"), const_cast<char*>("lib/libx.so"), 0x5000,
                          0x800, 0x42};
  ImageTableEntry* const table[] = {&program, &unused, &library, nullptr};
  // The frame at the very end of an image (unadjusted 0x2000) is not in it.
  EXPECT_EQ(LinkOverTable(table, {Address(0x1800), Address(0x5001), Address(0x1900),
                                  Address(0x2000)}),
            absl::StrCat(kSymbolizationLinkPrefix,
                         "1800,5000,18ff,1fff&map=bin/prog:1000-2000,lib/libx.so:5000-5800@42"));
}

TEST(SymbolizationLinkTest, CutsPiecesLongerThan99Characters) {
  std::string long_name(150, 'n');
  ImageTableEntry image{long_name.data(), long_name.data(), 0x10, 0x10, 0};
  ImageTableEntry* const table[] = {&image, nullptr};
  // The name and its range form one piece, so the cut at 99 characters drops the rest of the name
  // and the whole range.
  const std::string link = LinkOverTable(table, {Address(0x18)});
  EXPECT_EQ(link, absl::StrCat(kSymbolizationLinkPrefix, "18&map=", std::string(99, 'n')));
}

TEST(SymbolizationLinkTest, WriterVersionEndsWithBlankAndNewline) {
  std::string written;
  void* frames[] = {Address(0x10)};
  WriteSymbolizationLink(frames, 1, &WriteToString, &written);
  EXPECT_EQ(written, SymbolizationLink(frames, 1) + " \n");
  // WriteToString appends, so the earlier text has to go first.
  written.clear();
  WriteSymbolizationLink(frames, -3, &WriteToString, &written);
  EXPECT_EQ(written, absl::StrCat(kSymbolizationLinkPrefix, "&map= \n"));
}

TEST(SymbolizationLinkDeathTest, RequiresFramesAndADepth) {
  void* frames[] = {Address(0x10)};
  EXPECT_DEATH(SymbolizationLink(nullptr, 1), "image_info.cc:317\\] Check failed: stack != nullptr");
  EXPECT_DEATH(SymbolizationLink(frames, -1),
               "image_info.cc:318\\] Check failed: depth >= 0 \\(-1 vs. 0\\)");
}

TEST(ImageInfoTest, ReportsNoImages) {
  base_testing::LogCapture log;
  // Starts with one element to show that the call empties the list.
  std::vector<ImageInfo> images(1);
  EXPECT_FALSE(GetImageInfo(&images));
  EXPECT_TRUE(images.empty());
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("GetImageInfo not implemented."));
  EXPECT_TRUE(FLAGS_util_os_core_image_info_use_realpath);
}

TEST(ImageInfoTest, InitializerBuildsAnEmptyTableAndInstallsTheLinkWriter) {
  base_testing::ExpectInChild([] {
    // Has to precede the initializer, which reads the variable when it runs.
    unsetenv("TEST_TMPDIR");
    EXPECT_EQ(GetImageTable(), nullptr);
    REQUIRE_MODULE_INITIALIZED(util_os_core_image_info_initializer);
    // Stops here on null, because the next check reads the first entry.
    ASSERT_NE(GetImageTable(), nullptr);
    EXPECT_EQ(GetImageTable()[0], nullptr);
    EXPECT_EQ(base::GetStackTraceUrlCallback(), &WriteSymbolizationLink);
  });
}

TEST(ImageInfoTest, TestRunsBuildTheTableWithoutTheLinkWriter) {
  base_testing::ExpectInChild([] {
    setenv("TEST_TMPDIR", "/tmp", 1);
    REQUIRE_MODULE_INITIALIZED(util_os_core_image_info_initializer);
    EXPECT_NE(GetImageTable(), nullptr);
    // Says only that the link writer was not installed, not that there is no callback.
    EXPECT_NE(base::GetStackTraceUrlCallback(), &WriteSymbolizationLink);
  });
}

}  // namespace
