/*
 * Checks the accepted style spellings, and that two flags from different modules are registered,
 * parse text and report their module's name.
 */
#include "base/mlock_flags.h"

#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/resource.h"
#include "gtest/gtest.h"

namespace {

TEST(MlockStyleTest, AcceptsExactlyTheSevenStyles) {
  for (const char* valid :
       {"", "none", "all", "startup", "executable", "executable-hot", "executable-all"}) {
    EXPECT_TRUE(IsValidMlockStyle(valid)) << valid;
  }
  // Near misses: wrong case, trailing space, a bare suffix, a cut-off word and a trailing newline.
  for (const char* invalid : {"Executable", "executable ", "hot", "al", "none\n"}) {
    EXPECT_FALSE(IsValidMlockStyle(invalid)) << invalid;
  }
}

TEST(MlockStyleTest, FlagsAreRegisteredWithTheirModules) {
  // Puts both flags back when the test ends, so the values parsed below don't reach other tests.
  absl::FlagSaver saver;
  absl::CommandLineFlag* style = absl::FindCommandLineFlag("mlock_style");
  absl::CommandLineFlag* limit = absl::FindCommandLineFlag("virtual_memory_limit_mb");
  ASSERT_NE(style, nullptr);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(style->Filename(), "base/mlock_flags");
  EXPECT_EQ(limit->Filename(), "base/resource");
  std::string error;
  EXPECT_TRUE(style->ParseFrom("all", &error));
  EXPECT_TRUE(limit->ParseFrom("100", &error));
  EXPECT_EQ(absl::GetFlag(FLAGS_mlock_style), "all");
  EXPECT_EQ(absl::GetFlag(FLAGS_virtual_memory_limit_mb), 100);
  ApplyMemoryLockStyle();
}

}  // namespace
