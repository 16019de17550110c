// Process start-up: InitVarnel, meant to be the first thing a program does.
//
// It parses the command line into the flags, runs the module initializers
// around flag parsing (those that "command_line_flags_parsing" depends on
// before it, "command_line_flags_parsed" and its dependencies right after,
// all others at the end), writes the start-up lines of the log and marks
// start-up as finished. It runs once per process; a second call is fatal.
//
// On this platform it never changes root directory, user, group or
// priority: --chroot, --gid, --uid and --nice_priority_level only produce
// notices at verbosity 1.
//
// Example:
//   int main(int argc, char** argv) {
//     InitVarnel(argv[0], &argc, &argv, true);
//     ...
//   }
#ifndef BASE_INIT_VARNEL_H_
#define BASE_INIT_VARNEL_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"

DECLARE_V1_FLAG(std::string, uid);
DECLARE_V1_FLAG(std::string, gid);
DECLARE_V1_FLAG(int32_t, nice_priority_level);
DECLARE_V1_FLAG(bool, syslog_on_start);
DECLARE_V1_FLAG(std::string, data_version);
DECLARE_V1_FLAG(int32_t, temp_bad_calls_before_init_varnel_returns_action);
DECLARE_V1_FLAG(int32_t, temp_grandfathered_bad_calls_before_init_varnel_returns_action);
ABSL_DECLARE_FLAG(std::string, chroot);

// The start-up sequence. `usage` (when not empty) becomes the program's
// usage message; the arguments are parsed as ParseNonHelpFlags does, then
// --help and the like are served (and end the process).
void InitVarnel(const char* usage, int* argc, char*** argv, bool remove_flags);
// The same without the root and user notices.
void InitVarnelWithoutRootAndUser(const char* usage, int* argc, char*** argv, bool remove_flags);

// A hook a phantom-process detector installs; the sequence calls it once at
// its end. Installing none or installing twice is fatal.
class KestrumletLibPhantomDetectionInit {
 public:
  static void Set(void (*initializer)());
};

namespace base {

// The local time start-up began, in ctime's 24-character form; empty before.
std::string GetStartTimeText();

// Blocks until start-up has finished; returns at once afterwards.
void WaitForStartUpToFinish();

// Reports an operation of `kind` (for example "RPC") made before start-up
// finished, at the severity the two action flags and the allowlist give
// (FATAL ends the process). Silent once start-up has finished.
void ReportCallDuringStartUp(absl::string_view kind);

// The action of the allowlist entry found for `kind` while only
// `initializer_name` runs; -1 when there is none.
int GetStartUpAllowlistAction(absl::string_view kind, absl::string_view initializer_name);

}  // namespace base

#endif  // BASE_INIT_VARNEL_H_
