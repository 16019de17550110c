// Verbose logging levels.
//
// The global level is the flag --v; per-module levels come from --vmodule, a
// comma-separated list of <glob>=<level> pairs matched against source file
// names without their extension (and without "-inl"). A pattern without a
// slash matches the base name only, one with a slash the whole path. The first
// pair that matches wins.
//
// Each verbose statement owns a static VLogSite that caches the level of its
// file, so a statement that is off costs one relaxed load and one comparison.
//
// Example:
//   VLOG(2) << "cache miss for " << key;
//   if (VLOG_IS_ON(3)) DumpTable();
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(int32_t, v);
ABSL_DECLARE_FLAG(std::string, vmodule);

class VLogSite;

namespace base {

// The slow half of a site test, called only when the cached level passed in
// is at least `n`: true at once for a known level; otherwise registers the
// site and computes its level (before any verbose state exists, the answer is
// n <= 0 and the site stays unknown).
bool VLogSiteIsOn(VLogSite* site, int32_t cached_level, int32_t n);

}  // namespace base

// One per verbose statement; constant-initialised, linked into the
// process-wide list at its first use.
class VLogSite {
 public:
  static constexpr int32_t kUnknownLevel = INT32_MAX;

  explicit constexpr VLogSite(const char* file)
      : file(file), level(kUnknownLevel), next(nullptr) {}

  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  bool IsOn(int32_t n) {
    const int32_t cached = level.load(std::memory_order_relaxed);
    if (ABSL_PREDICT_TRUE(cached < n)) return false;
    return base::VLogSiteIsOn(this, cached, n);
  }

  const char* const file;
  std::atomic<int32_t> level;
  // Empty until linked; the last site in the list points at a sentinel.
  std::atomic<VLogSite*> next;
};

// A module-table level that stands for the global level.
constexpr int32_t kUseGlobalVLogLevel = -32768;

// The process-wide verbose state; opaque outside vlog_is_on.cc.
class VModuleState;

// Returns the state, creating it on the first call.
VModuleState* GetVModuleState();

// The level that applies to source path `file` now.
int32_t GetVLogLevel(absl::string_view file);

// Puts `pattern` in front of the module table, drops later entries that it
// matches, and returns the level that applied to it before.
int32_t SetVLogLevel(absl::string_view pattern, int32_t level);

// Sets the global level; all sites are updated when it changed.
void SetGlobalVLogLevel(int32_t level);

// Replaces the whole module table from a --vmodule value. Pieces without '='
// or with a level that does not parse are skipped.
void UpdateVModule(absl::string_view text);

// Runs `callback` after every later site update.
void OnVLogVerbosityUpdate(std::function<void()> callback);

// Glob match: '*' matches any run of characters, '?' any one character,
// slashes included; no classes or escapes.
bool GlobMatch(absl::string_view pattern, absl::string_view text);

// True when a verbose statement of level `verboselevel` in this file is on.
#define VLOG_IS_ON(verboselevel)                           \
  ([]() -> ::VLogSite& {                                   \
    static ::VLogSite base_vlog_site(__FILE__);            \
    return base_vlog_site;                                 \
  }().IsOn(verboselevel))

#endif  // BASE_VLOG_IS_ON_H_
