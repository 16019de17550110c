/*
 * Checks the text the stack dumpers hand to a writer, the flags that shape it, and the depth a
 * capture records. Most tests gather a dump in a string through WriteToString, cut it up with
 * Lines and match the pieces against the column layout. Flags and the link callback are
 * process-wide, so tests that set flags hold an absl::FlagSaver and the callback test resets its
 * hook itself.
 */
#include "base/examine_stack.h"

#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives three.
  // Dropping it makes size() the number of lines, and 0 for empty text.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Must keep a frame of its own: the first test expects the innermost line to name it.
ABSL_ATTRIBUTE_NOINLINE std::string Dump(int skip) {
  std::string text;
  DumpStack(skip, &WriteToString, &text);
  return text;
}

TEST(DumpStackTest, WritesOneSymbolizedLinePerFrameInnermostFirst) {
  const std::vector<std::string> lines = Lines(Dump(0));
  // Each also holds for an empty list, so the size is asserted first.
  ASSERT_GE(lines.size(), 3u);
  // The address is right-aligned in 18 columns.
  EXPECT_THAT(lines, Each(MatchesRegex("    @  *0x[0-9a-f]+  .+")));
  EXPECT_THAT(lines, Each(MatchesRegex("    @ [ 0-9a-fx]{18}  .+")));
  EXPECT_THAT(lines[0], HasSubstr("Dump"));
}

TEST(DumpStackTest, FrameLimitIsCappedAt64) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  EXPECT_EQ(Lines(Dump(0)).size(), 2u);
  // 200 is above the cap, and the real stack may be shallower than 64, hence only an upper bound.
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 200);
  EXPECT_LE(Lines(Dump(0)).size(), 64u);
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 0);
  EXPECT_EQ(Dump(0), "");
  EXPECT_EQ(CurrentStackText(), "Stack trace:\n");
}

TEST(DumpStackTest, UnsymbolizedLinesHoldTheAddressOnly) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  // MatchesRegex matches the whole line, so a symbol after the address would fail.
  EXPECT_THAT(Lines(Dump(0)), Each(MatchesRegex("    @ [ 0-9a-fx]{18}")));
}

std::vector<int> url_callback_counts;
void RecordingUrlCallback(void* const*, int32_t count, StackLineWriter writer, void* arg) {
  url_callback_counts.push_back(count);
  writer("link line\n", arg);
}

TEST(DumpStackTest, LinkCallbackFollowsDumpsThatAskForIt) {
  base::SetStackTraceUrlCallback(&RecordingUrlCallback);
  url_callback_counts.clear();
  const std::string dump = Dump(0);
  std::string sizes;
  DumpPCAndFrameSizesAndStack(nullptr, &WriteToString, &sizes);
  std::string given;
  void* frames[] = {reinterpret_cast<void*>(0x1234)};
  DumpPCAndStack(reinterpret_cast<void*>(0x10), frames, 1, &WriteToString, &given);
  // Unhooked before the expectations, so a failed ASSERT cannot leave the callback to later tests.
  base::SetStackTraceUrlCallback(nullptr);
  EXPECT_EQ(base::GetStackTraceUrlCallback(), nullptr);

  EXPECT_THAT(dump, ::testing::EndsWith("link line\n"));
  // Three dumps but two calls: DumpPCAndStack does not call back.
  EXPECT_EQ(url_callback_counts.size(), 2u);
  EXPECT_THAT(sizes, Not(HasSubstr("PC: ")));
  EXPECT_THAT(sizes, MatchesRegex("(    @ +0x[0-9a-f]+  \\(unknown\\)  [^\n]+\n)+link line\n"));
  const std::vector<std::string> given_lines = Lines(given);
  ASSERT_EQ(given_lines.size(), 2u);
  // "0x10" has 4 characters, so 14 spaces fill the 18 columns; "0x1234" has 6 and takes 12.
  EXPECT_THAT(given_lines[0], StartsWith("PC: @ " + std::string(14, ' ') + "0x10  "));
  EXPECT_THAT(given_lines[1], StartsWith("    @ " + std::string(12, ' ') + "0x1234  "));
}

TEST(DumpStackTest, FrameSizeDumpCountsDroppedFrames) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 3);
  std::string text;
  DumpPCAndFrameSizesAndStack(nullptr, &WriteToString, &text);
  const std::vector<std::string> lines = Lines(text);
  // The limit of 3 yields three lines in all, the last being the count and not a frame.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], MatchesRegex("    @ \\.\\.\\. and at least [0-9]+ more frames"));
}

TEST(StackWritersTest, WriteToEachDestination) {
  std::ostringstream stream;
  WriteToStream("to stream\n", &stream);
  EXPECT_EQ(stream.str(), "to stream\n");
  std::string text;
  DumpRegisters(nullptr, &WriteToString, &text);
  EXPECT_EQ(text, "Register dump on this platform in not yet supported\n");
  ::testing::internal::CaptureStderr();
  errno = 9;
  WriteToStderr("to stderr\n", nullptr);
  EXPECT_EQ(errno, 9);
  WriteToFile("to file\n", stderr);
  // WriteToFile goes through stdio, so its text is flushed before the capture is read.
  fflush(stderr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\nto file\n");
}

TEST(CaptureStackTest, RecordsUpTo32Frames) {
  StackRecord record;
  const int32_t depth = CaptureStack(&record, 0);
  EXPECT_EQ(depth, record.depth);
  EXPECT_GT(depth, 2);
  EXPECT_LE(depth, 32);
}

}  // namespace
