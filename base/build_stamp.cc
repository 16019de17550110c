/*
 * Turns the macros of the generated header into accessor results. Texts are string literals joined
 * at compile time, so the returned views point to static storage and stay valid for as long as the
 * module is loaded. The changelist, the second number and the client state pass through the small
 * rule functions in build_stamp_internal, which take the stored value as an argument so that tests
 * can try values this build does not have.
 */
#include "base/build_stamp.h"

#include "base/build_stamp_values.h"  // generated

namespace base {

namespace {

constexpr int64_t kChangelist = BUILD_STAMP_CHANGELIST;
// Uses the same macro as kChangelist, so the two numbers always agree; BuiltFrom likewise prints
// one text for both.
constexpr int64_t kBaselineChangelist = BUILD_STAMP_CHANGELIST;
// Zero makes BuildSecondNumber answer -1 and its text "<unknown>".
constexpr int64_t kSecondNumber = 0;
constexpr int32_t kClientState = BUILD_STAMP_CLIENT_STATE;

// These macros work by joining adjacent literals, so the generated values they use must be string
// literals, not numbers or variables.
#define BUILD_STAMP_CLIENT BUILD_STAMP_USER "/0"
#define BUILD_STAMP_DEPOT "//depot/orbin"
#define BUILD_STAMP_SNAPSHOT "file:" BUILD_STAMP_DIRECTORY

}  // namespace

absl::string_view BuiltBy() { return BUILD_STAMP_USER "@" BUILD_STAMP_HOST ":" BUILD_STAMP_DIRECTORY; }
absl::string_view BuildTool() { return BUILD_STAMP_TOOL; }
absl::string_view BuildId() { return BUILD_STAMP_ID; }
absl::string_view BuildDirectory() { return BUILD_STAMP_DIRECTORY; }
absl::string_view BuildSnapshotPath() { return BUILD_STAMP_SNAPSHOT; }
absl::string_view BuildHost() { return BUILD_STAMP_HOST; }
absl::string_view BuildTargetPath() { return BUILD_STAMP_TARGET_PATH; }
absl::string_view BuildLabel() { return ""; }
absl::string_view BuildReleaseTrack() { return "unknown"; }
absl::string_view BuiltOn() { return "Built on " BUILD_STAMP_TIME_TEXT; }
absl::string_view BuildClient() { return BUILD_STAMP_CLIENT; }
absl::string_view BuildDepotPath() { return BUILD_STAMP_DEPOT; }
absl::string_view BuiltFrom() {
  return "Built from changelist " BUILD_STAMP_CHANGELIST_TEXT
         " with baseline " BUILD_STAMP_CHANGELIST_TEXT " in a " BUILD_STAMP_CLIENT_STATE_TEXT
         " client based on " BUILD_STAMP_DEPOT " in workspace " BUILD_STAMP_CLIENT
         " with snapshot " BUILD_STAMP_SNAPSHOT;
}
absl::string_view BuildTargetLabel() { return "//python:orbin"; }
absl::string_view BuildPlatform() { return BUILD_STAMP_PLATFORM; }
absl::string_view BuildFdoType() { return "plain"; }
absl::string_view BuildLtoType() { return "none"; }

int64_t BuildTimestamp() { return BUILD_STAMP_TIME; }
int32_t BuildChangelist() { return build_stamp_internal::PositiveOrMinusOne(kChangelist); }
int32_t BuildBaselineChangelist() {
  return build_stamp_internal::PositiveOrMinusOne(kBaselineChangelist);
}
int32_t BuildSecondNumber() { return build_stamp_internal::PositiveOrMinusOne(kSecondNumber); }
absl::string_view BuildChangelistText() {
  // Number and text come from separate macros that must describe the same changelist: the number
  // selects the rule, and the text is what gets returned.
  return build_stamp_internal::NumberText(kChangelist, BUILD_STAMP_CHANGELIST_TEXT);
}
absl::string_view BuildSecondNumberText() {
  return build_stamp_internal::NumberText(kSecondNumber, "0");
}
int32_t BuildClientStatus() { return build_stamp_internal::ClientStatusOf(kClientState); }
absl::string_view BuildClientStatusText() {
  return build_stamp_internal::ClientStatusText(kClientState);
}
bool BuiltVerifiable() { return false; }
bool BuiltWithCoverage() { return false; }
int32_t BuildMajorVersion() { return 0; }
int32_t BuildMinorVersion() { return 0; }

namespace build_stamp_internal {

// A positive number must fit in int32 to come through unchanged.
int32_t PositiveOrMinusOne(int64_t number) {
  return number > 0 ? static_cast<int32_t>(number) : -1;
}

// Hands back `digits` itself, without a copy, so the caller's string must outlive the result. Only
// 0 and -1 are special: NumberText(77, "77") gives "77".
const char* NumberText(int64_t number, const char* digits) {
  if (number == 0) return "<unknown>";
  if (number == -1) return "";
  return digits;
}

// The stored state and the reported status run in opposite directions: stored 1 becomes 0, stored
// 0 becomes 1, and anything else becomes 2.
int32_t ClientStatusOf(int32_t client_state) {
  return client_state == 1 ? 0 : client_state == 0 ? 1 : 2;
}

const char* ClientStatusText(int32_t client_state) {
  // The order must match the statuses of ClientStatusOf. Its results are limited to 0, 1 and 2, so
  // the index needs no check of its own.
  static const char* const kTexts[] = {"mint", "modified", "unknown"};
  return kTexts[ClientStatusOf(client_state)];
}

}  // namespace build_stamp_internal

}  // namespace base
