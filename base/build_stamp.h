// The build stamp: facts about the build that produced this module, fixed by
// the build and read back through one accessor per fact.
#ifndef BASE_BUILD_STAMP_H_
#define BASE_BUILD_STAMP_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace base {

absl::string_view BuiltBy();            // user@host:client directory
absl::string_view BuildTool();          // "<tool>, release <release> (mainline @<n>)"
absl::string_view BuildId();            // 8-4-4-4-12 hexadecimal groups
absl::string_view BuildDirectory();     // absolute client directory
absl::string_view BuildSnapshotPath();  // "<scheme>:<path>" of the built source
absl::string_view BuildHost();
absl::string_view BuildTargetPath();    // relative output path of the module
absl::string_view BuildLabel();         // release label; empty in this build
absl::string_view BuildReleaseTrack();  // "unknown"
absl::string_view BuiltOn();            // "Built on Mon dd yyyy hh:mm:ss (<seconds>)"
absl::string_view BuildClient();        // "<user>/<n>"
absl::string_view BuildDepotPath();     // "//depot/<repository>"
absl::string_view BuiltFrom();          // changelist, baseline, state, depot, workspace
absl::string_view BuildTargetLabel();   // "//<package>:<target>"
absl::string_view BuildPlatform();      // ends in "_linux_x64"
absl::string_view BuildFdoType();       // "plain"
absl::string_view BuildLtoType();       // "none"

int64_t BuildTimestamp();  // seconds since 1970
// The numbers when positive, else -1.
int32_t BuildChangelist();
int32_t BuildBaselineChangelist();
int32_t BuildSecondNumber();
// "<unknown>" for 0, "" for -1, else the decimal digits.
absl::string_view BuildChangelistText();
absl::string_view BuildSecondNumberText();
// 0 mint, 1 modified, 2 unknown; and the matching text.
int32_t BuildClientStatus();
absl::string_view BuildClientStatusText();
bool BuiltVerifiable();      // false
bool BuiltWithCoverage();    // false
int32_t BuildMajorVersion();  // 0
int32_t BuildMinorVersion();  // 0

namespace build_stamp_internal {
// The rules above, for any stored value.
int32_t PositiveOrMinusOne(int64_t number);
const char* NumberText(int64_t number, const char* digits);
int32_t ClientStatusOf(int32_t client_state);
const char* ClientStatusText(int32_t client_state);
}  // namespace build_stamp_internal

}  // namespace base

#endif  // BASE_BUILD_STAMP_H_
