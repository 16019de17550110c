/*
 * Checks the flags at three points: the environment parser called directly, the deadlock mode seen
 * through real lock inversions, and the other settings read back from where the hooks put them.
 * Flags are process-wide, so tests that change them do so in a death-test child or under a
 * FlagSaver. That keeps the test of the load-time defaults independent of the order in which tests
 * run.
 */
#include "base/absl_flags.h"

#include <cstdlib>
#include <string>

#include "absl/container/internal/hashtablez_sampler.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/internal/cord_internal.h"
#include "absl/strings/internal/cordz_functions.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/commandlineflags_reporting.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

// Calls the function itself, because the flag took its default at load and would not notice the
// variable changing now.
TEST(DeadlockDetectionDefaultTest, ReadsTheEnvironmentAsInt32) {
  // Surrounding blanks and hexadecimal are accepted, -5 passes through without clamping, and
  // 99999999999 is above the int32 maximum of 2147483647, so it falls back to 2.
  const std::pair<const char*, int32_t> cases[] = {
      {nullptr, 2}, {" 1 ", 1}, {"0x0", 0}, {"-5", -5}, {"abc", 2}, {"", 2}, {"99999999999", 2}};
  for (const auto& [text, mode] : cases) {
    if (text == nullptr) {
      unsetenv("VARNEL_SYNCH_DEADLOCK_DETECTION");
    } else {
      // The last argument, 1, overwrites the value left by the previous case.
      setenv("VARNEL_SYNCH_DEADLOCK_DETECTION", text, 1);
    }
    EXPECT_EQ(absl_tuning_internal::DeadlockDetectionDefault(), mode) << (text ? text : "unset");
  }
  unsetenv("VARNEL_SYNCH_DEADLOCK_DETECTION");
}

// Takes two mutexes in both orders: a potential deadlock.
void InvertLockOrder() {
  // One thread takes the locks and frees both between the two blocks, so nothing ever blocks; the
  // detector reacts to the order alone.
  absl::Mutex a, b;
  {
    absl::MutexLock first(&a);
    absl::MutexLock second(&b);
  }
  {
    absl::MutexLock first(&b);
    // Closes the cycle: a was held while taking b, and now b is held while taking a. Abort mode
    // dies here.
    absl::MutexLock second(&a);
  }
}

// Sets the flag by name, inverts a lock order and exits 0 if still alive.
void InvertLockOrderWithMode(const char* mode) {
  // Runs in the child process of a death test, so the parent's mode is untouched.
  SetFlagValue("synch_deadlock_detection", mode);
  InvertLockOrder();
  std::_Exit(0);
}

// This binary's tests all run in the mode the module has from load.
TEST(DeadlockDetectionTest, AbortModeFromLoadWhenTheEnvironmentIsSilent) {
  // With the variable set, the mode at load need not be 2, so the expectations below would not
  // apply.
  if (std::getenv("VARNEL_SYNCH_DEADLOCK_DETECTION") != nullptr) GTEST_SKIP();
  EXPECT_EQ(absl::GetFlag(FLAGS_synch_deadlock_detection), 2);
  EXPECT_DEATH(InvertLockOrder(), "dying due to potential deadlock");
}

// One value for each mode: 7 counts as abort, 1 reports and carries on to exit code 0, and -5
// ignores the cycle.
TEST(DeadlockDetectionTest, FlagChangesSetTheMode) {
  EXPECT_DEATH(InvertLockOrderWithMode("7"), "dying due to potential deadlock");
  EXPECT_EXIT(InvertLockOrderWithMode("1"), ::testing::ExitedWithCode(0),
              "Potential Mutex deadlock");
  // The pattern matches only empty error output, so it also proves that no report was printed.
  EXPECT_EXIT(InvertLockOrderWithMode("-5"), ::testing::ExitedWithCode(0),
              "^$");
}

TEST(AbslTuningFlagsTest, HooksFollowTheFlags) {
  // Restores every flag at the end of the test. Restoring a changed flag runs its hook again,
  // which also puts the library settings back.
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_hashtablez_sample_parameter, 77);
  EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 77);
  absl::SetFlag(&FLAGS_hashtablez_sample_parameter, 0);  // refused by the library
  EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 77);
  // The flag keeps the refused 0, so reading the flag does not tell which rate is in force.
  EXPECT_EQ(absl::GetFlag(FLAGS_hashtablez_sample_parameter), 0);

  absl::SetFlag(&FLAGS_hashtablez_max_samples, 12);
  EXPECT_EQ(absl::container_internal::GetHashtablezMaxSamples(), 12);
  absl::SetFlag(&FLAGS_hashtablez_sample_enabled, false);
  EXPECT_FALSE(absl::container_internal::IsHashtablezEnabled());
  absl::SetFlag(&FLAGS_cordz_mean_interval, 9);
  EXPECT_EQ(absl::cord_internal::get_cordz_mean_interval(), 9);
  absl::SetFlag(&FLAGS_cord_enable_ring_buffer, true);
  EXPECT_TRUE(absl::cord_internal::cord_ring_buffer_enabled.load());
  absl::SetFlag(&FLAGS_cord_shallow_subcords, true);
  EXPECT_TRUE(absl::cord_internal::shallow_subcords_enabled.load());
  absl::SetFlag(&FLAGS_copy_sharing_threshold, 4);
  EXPECT_EQ(absl_tuning_internal::copy_sharing_threshold.load(), 4);
  absl::SetFlag(&FLAGS_cord_steals_from_rvalue_strings, true);
  EXPECT_TRUE(absl_tuning_internal::cord_steals_from_rvalue_strings.load());
}

// Reads the library's settings and not the flags, which shows that the hooks have run without any
// explicit call.
TEST(AbslTuningFlagsTest, DefaultsAreInForceFromLoad) {
  EXPECT_TRUE(absl::container_internal::IsHashtablezEnabled());
  EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 1024);
  EXPECT_EQ(absl::container_internal::GetHashtablezMaxSamples(), 1048576);
  EXPECT_EQ(absl::cord_internal::get_cordz_mean_interval(), 50000);
  EXPECT_FALSE(absl::cord_internal::cord_ring_buffer_enabled.load());
}

TEST(AbslTuningFlagsTest, AreListedUnderTheLibrarysFile) {
  InstallFlagUsageConfiguration();
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::vector<std::string> names;
  for (const CommandLineFlagInfo& flag : flags) {
    if (flag.file_name == "third_party/absl/varnel/absl_flags") names.push_back(flag.name);
  }
  // The match must be exact in both directions: a flag added to or removed from that module needs
  // the same change in this list.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "synch_check_invariants", "synch_deadlock_detection",
                         "hashtablez_sample_enabled", "hashtablez_sample_parameter",
                         "hashtablez_max_samples", "cordz_mean_interval", "copy_sharing_threshold",
                         "cord_steals_from_rvalue_strings", "cord_enable_ring_buffer",
                         "cord_shallow_subcords"));
}

}  // namespace
