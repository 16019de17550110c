/*
 * Defines the --mlock_style flag, a check for its accepted spellings, and a start-up step that
 * does nothing. Setting the flag does not run the check; a caller passes the text to
 * IsValidMlockStyle itself.
 */
#include "base/mlock_flags.h"

#include "absl/flags/flag.h"

// The flag reports this string as its Filename(), and a test compares it exactly.
#define BASE_FLAG_MODULE "base/mlock_flags"
#include "base/flag_module.inc"

ABSL_FLAG(std::string, mlock_style, "",
          "This flag determines how memory will be locked:\n"
          " 'none' means no memory will be locked.\n"
          " 'startup' means the memory in use at startup will be locked.\n"
          " 'all' means current and all future memory will be locked.\n"
          " 'executable-all' means all file-backed pages.\n"
          " 'executable-hot' means likely hot set of file-backed pages.\n"
          " 'executable' is equivalent to executable-hot.\n"
          "The empty default will take a hint regarding the mlock style from the environment "
          "var VARNEL_MLOCK_HINT set by the kestrumlet for latency sensitive jobs at production "
          "priority.");

bool IsValidMlockStyle(absl::string_view value) {
  static constexpr absl::string_view kStyles[] = {
      "", "none", "all", "startup", "executable", "executable-hot", "executable-all"};
  // Whole strings are compared, case included, so "executable-hot" matches its own entry, not
  // "executable".
  for (absl::string_view style : kStyles) {
    if (value == style) return true;
  }
  return false;
}

void ApplyMemoryLockStyle() {}
