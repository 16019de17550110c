#include "port/volume_file_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "port/testing/volume_fixture.h"

namespace orbin {
namespace port {
namespace {

// Reads a file's text, counting the reads.
class CountingReader {
 public:
  StampedReading<std::string> operator()(const std::string& path) {
    ++reads;
    StampedReading<std::string> reading;
    std::string text;
    EXPECT_EQ(ReadStampedFile(path, &text, &reading.stamp), 0);
    reading.value = std::make_shared<const std::string>(text);
    reading.settled = IsSettled(reading.stamp, WallClockNanos());
    return reading;
  }

  int reads = 0;
};

// A rewrite in the same timestamp step as the read leaves the stamp as it
// was: a file that new is read at every use.
TEST(KeptReadingTest, AFileChangedWithinATimestampStepIsReadAtEveryUse) {
  VolumeFixture fixture;
  fixture.WriteFile("record", "old");
  const std::string path = fixture.root() + "/record";
  KeptReading<std::string> kept;
  CountingReader reader;
  EXPECT_EQ(*kept.Current(path, std::ref(reader)), "old");
  EXPECT_EQ(*kept.Current(path, std::ref(reader)), "old");
  EXPECT_EQ(reader.reads, 2);
}

TEST(KeptReadingTest, ASettledFileIsKept) {
  // A file of the system, changed long ago.
  const std::string path = "/etc/os-release";
  KeptReading<std::string> kept;
  CountingReader reader;
  const std::string text = *kept.Current(path, std::ref(reader));
  EXPECT_EQ(*kept.Current(path, std::ref(reader)), text);
  EXPECT_EQ(reader.reads, 1);
}

TEST(FileStampTest, TellsReplacedAndRewrittenFiles) {
  VolumeFixture fixture;
  fixture.WriteFile("a", "one");
  fixture.WriteFile("b", "two");
  const std::string a = fixture.root() + "/a";
  const FileStamp before = StampOfPath(a);
  ASSERT_TRUE(before.exists);
  EXPECT_EQ(StampOfPath(a), before);
  std::filesystem::rename(fixture.root() + "/b", a);
  EXPECT_NE(StampOfPath(a), before);
  std::filesystem::remove(a);
  EXPECT_FALSE(StampOfPath(a).exists);
  EXPECT_EQ(StampOfPath(a), FileStamp());
}

}  // namespace
}  // namespace port
}  // namespace orbin
