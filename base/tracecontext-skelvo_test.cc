/*
 * Checks the value packing against a table and the name announcements by their exact stderr text.
 * The bitmap and the one-shot flags belong to the process, so announcement tests run in a child
 * that reports its own checks through the exit code. A newline before and an end line after the
 * calls frame the output, so an extra or missing announcement breaks the match.
 */
#include "base/tracecontext-skelvo.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

TEST(PackValueTo16Test, SmallValuesStayAndLargeOnesKeepExponentTopBitsAndLowByte) {
  struct Case {
    uint32_t value;
    uint16_t packed;
    uint32_t unpacked;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0x5FFF, 0x5FFF, 0x5FFF},
      {0x6000, 0x7400, 0x6000},
      {0x6123, 0x7423, 0x6023},
      {0xFFFFFFFF, 0xFFFF, 0xF00000FF},
      {0x80000000, 0xF800, 0x80000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackValueTo16(c.value), c.packed) << std::hex << c.value;
    // Unpacking loses the bits between the top four and the low byte: 0x6123 returns as 0x6023,
    // and 0xFFFFFFFF as 0xF00000FF.
    EXPECT_EQ(UnpackValueFrom16(c.packed), c.unpacked) << std::hex << c.value;
  }
  EXPECT_EQ(PackLow16(0x12345678), 0x5678);
}

// What a sequence of announcements writes to stderr: each is a raw line,
// then the same text as an INFO log line.
std::string AnnouncementsPattern(const std::vector<std::string>& texts) {
  std::string pattern = "\n";
  for (const std::string& text : texts) {
    // The text goes into the regular expression unescaped, so it must not contain special
    // characters.
    pattern += text + "\nI[^\n]*\\] " + text + "\n";
  }
  return pattern;
}

// Announcements are once per process, so each case runs in a fresh child.
TEST(PackNameTo16Test, AnnouncesEachNumberOnceUntilClearedAgain) {
  // The first clear comes from the flag's default. The second abc is silent, the empty name hashes
  // to 0 and is announced, and the requested clear makes abc appear again.
  EXPECT_EXIT(
      {
        std::fputs("\n", stderr);
        bool ok = PackNameTo16("abc") == 34850 && PackNameTo16("abc") == 34850 &&
                  PackNameTo16("") == 0;
        absl::SetFlag(&FLAGS_rpc_add_skelvo_clear_once, true);
        ok = ok && PackNameTo16("abc") == 34850 &&
             !absl::GetFlag(FLAGS_rpc_add_skelvo_clear_once);
        std::fputs("end\n", stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      AnnouncementsPattern({"PackNameTo16=clear once", "PackNameTo16 34850;abc",
                            "PackNameTo16 0;", "PackNameTo16=clear once",
                            "PackNameTo16 34850;abc"}) +
          "end\n");
}

TEST(PackNameTo16Test, SetOnceSilencesEveryNumber) {
  // The first call handles both flags, clear before set, so xyz finds its bit already marked.
  EXPECT_EXIT(
      {
        std::fputs("\n", stderr);
        absl::SetFlag(&FLAGS_rpc_add_skelvo_set_once, true);
        PackNameTo16("xyz");
        std::fputs("end\n", stderr);
        std::_Exit(absl::GetFlag(FLAGS_rpc_add_skelvo_set_once) ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      AnnouncementsPattern({"PackNameTo16=clear once", "PackNameTo16=set once"}) + "end\n");
}

TEST(PackNameTo16Test, AnnotationFlagReachesTheProcessWideByte) {
  absl::SetFlag(&FLAGS_rpc_add_skelvo_annotations, true);
  // The flag's update callback runs within SetFlag, so the new value can be read at once.
  EXPECT_TRUE(rpc_add_skelvo_annotations_enabled.load());
  absl::SetFlag(&FLAGS_rpc_add_skelvo_annotations, false);
  EXPECT_FALSE(rpc_add_skelvo_annotations_enabled.load());
}

}  // namespace
