/*
 * Ties ten command-line flags to the Abseil settings they control. Each flag's update hook
 * re-reads its own flag and passes the value on, either to a setter of the library or to one of
 * two atomics defined here. The deadlock flag takes a detour: its default comes from the
 * environment and its number is folded into one of three modes. Registration and the first hook
 * runs happen during static initialization, so no call from main is needed.
 */
#include "base/absl_flags.h"

#include <cstdlib>
#include <string>

#include "absl/container/internal/hashtablez_sampler.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/internal/cord_internal.h"
#include "absl/strings/internal/cordz_functions.h"
#include "absl/synchronization/mutex.h"

// absl_flags_test.cc looks the flags up under exactly this file name, so a change here must be
// made there too.
#define BASE_FLAG_MODULE "third_party/absl/varnel/absl_flags"
#include "base/flag_module.inc"

namespace absl_tuning_internal {

// Constant initialization gives both atomics a value before any hook stores into them. The values
// repeat the defaults of the flags of the same names; change them together.
std::atomic<int32_t> copy_sharing_threshold{512};
std::atomic<bool> cord_steals_from_rvalue_strings{false};

// Returns the literal 2 on failure instead of relying on what a failed parse left in `mode`.
// "99999999999" overflows int32 and gives 2, while "-5" parses and comes back as -5, since
// limiting the range is left to DeadlockModeOf.
int32_t DeadlockDetectionDefault() {
  const char* text = std::getenv("VARNEL_SYNCH_DEADLOCK_DETECTION");
  int32_t mode = 2;
  std::string error;
  if (text != nullptr && absl::ParseFlag(text, &mode, &error)) return mode;
  return 2;
}

// Accepts the whole int32 range: -5 and 0 ignore cycles, 1 reports them, and 2 or 7 abort.
absl::OnDeadlockCycle DeadlockModeOf(int32_t value) {
  if (value <= 0) return absl::OnDeadlockCycle::kIgnore;
  if (value == 1) return absl::OnDeadlockCycle::kReport;
  return absl::OnDeadlockCycle::kAbort;
}

}  // namespace absl_tuning_internal

void InitAbslTuningFlags() {}

// The hook receives no argument. Abseil runs it after the new value is stored, so GetFlag inside
// it already sees that value.
ABSL_FLAG(bool, synch_check_invariants, false,
          "Check invariants set with Mutex::EnableInvariantDebugging()")
    .OnUpdate([] { absl::EnableMutexInvariantDebugging(absl::GetFlag(FLAGS_synch_check_invariants)); });
// The hook's first run reads the flag and so evaluates this default; changing the environment
// variable later does not alter the flag's current value.
ABSL_FLAG(int32_t, synch_deadlock_detection, absl_tuning_internal::DeadlockDetectionDefault(),
          "0 and opt mode: no deadlock reporting; 1: report potential deadlocks (dbg mode only); "
          "2: die on potential deadlock (dbg mode only)")
    .OnUpdate([] {
      // Only the mode is folded to three cases; the flag itself keeps the number it was given.
      absl::SetMutexDeadlockDetectionMode(
          absl_tuning_internal::DeadlockModeOf(absl::GetFlag(FLAGS_synch_deadlock_detection)));
    });
ABSL_FLAG(bool, hashtablez_sample_enabled, true, "Enable the global hashtablez sampler.")
    .OnUpdate([] {
      absl::container_internal::SetHashtablezEnabled(absl::GetFlag(FLAGS_hashtablez_sample_enabled));
    });
ABSL_FLAG(int32_t, hashtablez_sample_parameter, 1024, "Sample 1 in every N hashtables on average.")
    .OnUpdate([] {
      // The library can refuse a value: after 77 and then 0, the flag reads 0 while the sampler
      // stays at 77.
      absl::container_internal::SetHashtablezSampleParameter(
          absl::GetFlag(FLAGS_hashtablez_sample_parameter));
    });
ABSL_FLAG(int32_t, hashtablez_max_samples, 1048576,
          "Soft limit for number of samples to keep for hashtablez.")
    .OnUpdate([] {
      absl::container_internal::SetHashtablezMaxSamples(absl::GetFlag(FLAGS_hashtablez_max_samples));
    });
ABSL_FLAG(int32_t, cordz_mean_interval, 50000,
          "Sample 1 in every N Cords on average. Set to 0 to disable.")
    .OnUpdate([] {
      absl::cord_internal::set_cordz_mean_interval(absl::GetFlag(FLAGS_cordz_mean_interval));
    });
ABSL_FLAG(int32_t, copy_sharing_threshold, 512,
          "DEPRECATED flag for diagnosing memory problems. When copying from a databuffer/cord to "
          "another databuffer/cord blindly copy if the size is less than this flag. Otherwise, try "
          "to share blocks between the source and destination.")
    .OnUpdate([] {
      // Relaxed order is enough because the number stands alone and publishes no other data.
      absl_tuning_internal::copy_sharing_threshold.store(
          absl::GetFlag(FLAGS_copy_sharing_threshold), std::memory_order_relaxed);
    });
ABSL_FLAG(bool, cord_steals_from_rvalue_strings, false,
          "Change the behavior of Cord::Cord(string&&), Cord::operator=(string&&), "
          "Cord::Append(string&&), and Cord::Prepend(string&&). If false, copy data into flat "
          "chunks (at most 4083-byte each). If true, steal string data and embed it into the Cord "
          "as a single external chunk. The copying behavior can be forced without a flag by "
          "explicitly converting the string to absl::string_view.")
    .OnUpdate([] {
      absl_tuning_internal::cord_steals_from_rvalue_strings.store(
          absl::GetFlag(FLAGS_cord_steals_from_rvalue_strings), std::memory_order_relaxed);
    });
ABSL_FLAG(bool, cord_enable_ring_buffer, false, "Enable Cord ring buffer logic")
    .OnUpdate([] {
      absl::cord_internal::enable_cord_ring_buffer(absl::GetFlag(FLAGS_cord_enable_ring_buffer));
    });
ABSL_FLAG(bool, cord_shallow_subcords, false, "Enable shallow subcords for ring buffers")
    .OnUpdate([] {
      absl::cord_internal::enable_shallow_subcords(absl::GetFlag(FLAGS_cord_shallow_subcords));
    });
