/*
 * Checks the udev record parser and the escape decoder on literal inputs, malformed ones included.
 */
#include "port/block_device_udev.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orbin {
namespace port {
namespace {

// In the case of two backslashes before x41, the first is not followed by x and stays, while the
// second starts an escape that gives 'A'.
TEST(UdevEscapesTest, DecodesTwoHexDigitsAndKeepsEverythingElse) {
  const struct {
    const char* encoded;
    // A std::string, since a C string would end at the NUL that \x00 decodes to.
    std::string decoded;
  } cases[] = {
      {"MY\\x20STICK", "MY STICK"},
      {"a\\x2fb\\x5c", "a/b\\"},
      {"\\xc3\\xa9t\\xC3\\xA9", "\xc3\xa9t\xc3\xa9"},
      {"nul\\x00cut", std::string("nul\0cut", 7)},
      {"\\x4", "\\x4"},
      {"\\xZZ\\x", "\\xZZ\\x"},
      {"\\\\x41", "\\A"},
      {"\\y41 plain", "\\y41 plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUdevEscapes(c.encoded), c.decoded) << c.encoded;
}

TEST(UdevPropertiesTest, KeepsThePropertiesOfARecord) {
  // The label is expected back still escaped, because parsing does not decode, and ID_FS_TYPE
  // comes twice to show that vfat, the first, is kept.
  const std::string record =
      "S:disk/by-uuid/1234-ABCD\n"
      "I:2419284\n"
      "E:ID_FS_LABEL_ENC=MY\\x20STICK\n"
      "E:ID_FS_TYPE=vfat\n"
      "E:ID_FS_TYPE=ext4\n"
      "E:EMPTY=\n"
      "E:=no key\n"
      "E:NO_EQUALS\n"
      "G:systemd\n"
      "E:LAST=without newline";
  EXPECT_EQ(ParseUdevProperties(record),
            (std::map<std::string, std::string>{{"ID_FS_LABEL_ENC", "MY\\x20STICK"},
                                                {"ID_FS_TYPE", "vfat"},
                                                {"EMPTY", ""},
                                                {"LAST", "without newline"}}));
}

}  // namespace
}  // namespace port
}  // namespace orbin
