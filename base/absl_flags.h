// Run-time switches of the Abseil library as process flags: mutex debugging,
// hash-table and cord sampling, cord behaviour. Each flag's change hook hands
// its value to the setting it controls, at registration (with the default)
// and after every change, so the settings always follow the flags.
#ifndef BASE_ABSL_FLAGS_H_
#define BASE_ABSL_FLAGS_H_

#include <atomic>
#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, synch_check_invariants);
ABSL_DECLARE_FLAG(int32_t, synch_deadlock_detection);
ABSL_DECLARE_FLAG(bool, hashtablez_sample_enabled);
ABSL_DECLARE_FLAG(int32_t, hashtablez_sample_parameter);
ABSL_DECLARE_FLAG(int32_t, hashtablez_max_samples);
ABSL_DECLARE_FLAG(int32_t, cordz_mean_interval);
ABSL_DECLARE_FLAG(int32_t, copy_sharing_threshold);
ABSL_DECLARE_FLAG(bool, cord_steals_from_rvalue_strings);
ABSL_DECLARE_FLAG(bool, cord_enable_ring_buffer);
ABSL_DECLARE_FLAG(bool, cord_shallow_subcords);

// Called by the start-up sequence; the flags need no work there.
void InitAbslTuningFlags();

namespace absl_tuning_internal {

// The default of --synch_deadlock_detection: VARNEL_SYNCH_DEADLOCK_DETECTION
// read as an int32 (any value), or 2 when it is unset or does not parse.
int32_t DeadlockDetectionDefault();

// Settings this Abseil release does not have; kept here for the flags' sake
// and read by nothing.
extern std::atomic<int32_t> copy_sharing_threshold;
extern std::atomic<bool> cord_steals_from_rvalue_strings;

}  // namespace absl_tuning_internal

#endif  // BASE_ABSL_FLAGS_H_
