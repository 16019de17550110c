/*
 * Decides whether a VLOG site is on, from a table of glob patterns with a global level as
 * fallback. A site's first check links it into a list and caches its level. Each later change of
 * the table or global level recomputes the linked sites and then runs the registered callbacks.
 * The state is created on first need and, once published, is never freed.
 */
#include "base/vlog_is_on.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"

#define BASE_FLAG_MODULE "base/vlog_is_on"
#include "base/flag_module.inc"

ABSL_FLAG(int32_t, v, 0, "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate([] { SetGlobalVLogLevel(absl::GetFlag(FLAGS_v)); });
ABSL_FLAG(std::string, vmodule, "",
          "per-module verbose level. Argument is a comma-separated list of <module "
          "name>=<log level>. <module name> is a glob pattern, matched against the filename base "
          "(that is, name ignoring .cc/.h./-inl.h). A pattern without slashes matches just the "
          "file name portion, otherwise the whole file path below varnel3 (still without "
          ".cc/.h./-inl.h) is matched. ? and * in the glob pattern match any single or sequence "
          "of characters respectively including slashes. <log level> overrides any value given "
          "by --v.")
    .OnUpdate([] { UpdateVModule(absl::GetFlag(FLAGS_vmodule)); });

namespace {

// One pattern and its level. The table is searched from the front and the first match wins, so
// order matters.
struct ModuleEntry {
  std::string pattern;
  // Selects what the pattern is matched against: the whole path if true, otherwise the file name
  // portion.
  bool has_slash;
  int32_t level;
};

using ModuleTable = std::vector<ModuleEntry>;

bool HasSlash(absl::string_view pattern) {
  return pattern.find_first_of("/\\") != absl::string_view::npos;
}

// Marks the end of the site list, so that a null link means "not linked".
VLogSite list_end_sentinel("");

}  // namespace

class VModuleState {
 public:
  // Guards global_level and module_table.
  absl::base_internal::SpinLock lock{absl::kConstInit,
                                     absl::base_internal::SCHEDULE_KERNEL_ONLY};
  // Guards update_callbacks and is held for the whole of an update's walk over the sites. It is
  // taken while `lock` is held, so code holding it must not wait for `lock`.
  absl::Mutex update_mutex;
  int32_t global_level = 0;
  std::atomic<VLogSite*> site_list_head{&list_end_sentinel};
  ModuleTable module_table;
  std::vector<std::function<void()>> update_callbacks;
};

namespace {

std::atomic<VModuleState*> vmodule_state{nullptr};

// The acquire load pairs with the exchange in GetVModuleState, so a reader that sees the pointer
// also sees the constructed state.
VModuleState* ExistingVModuleState() { return vmodule_state.load(std::memory_order_acquire); }

// The level for `file` from a table and a global level.
int32_t LevelFor(absl::string_view file, const ModuleTable& table, int32_t global_level) {
  size_t slash = file.rfind('/');
  if (slash == absl::string_view::npos) slash = file.rfind('\\');
  absl::string_view base = slash == absl::string_view::npos ? file : file.substr(slash + 1);
  absl::string_view path = file;
  const size_t dot = base.find('.');
  if (dot != absl::string_view::npos) {
    // Counted from the end because base is a suffix of path, so one count trims both. For
    // "a/foo-inl.h" the cut is 2, leaving "foo-inl" and "a/foo-inl"; the step below makes them
    // "foo" and "a/foo". The first dot counts, so "foo.pb.cc" also becomes "foo".
    const size_t cut = base.size() - dot;
    base.remove_suffix(cut);
    path.remove_suffix(cut);
  }
  if (base.size() >= 4 && base.substr(base.size() - 4) == "-inl") {
    base.remove_suffix(4);
    path.remove_suffix(4);
  }
  for (const ModuleEntry& entry : table) {
    if (GlobMatch(entry.pattern, entry.has_slash ? path : base)) {
      // An entry set to kUseGlobalVLogLevel still ends the search, which shields its files from
      // later patterns.
      return entry.level == kUseGlobalVLogLevel ? global_level : entry.level;
    }
  }
  return global_level;
}

// Entered with state->lock held; releases it.
void UpdateAllSites(VModuleState* state) ABSL_UNLOCK_FUNCTION(state->lock) {
  // Copied so that the matching below can run without the spin lock.
  const ModuleTable table = state->module_table;
  const int32_t global_level = state->global_level;
  // Taken before `lock` is released, so updates reach the sites in the order they changed the
  // table. Otherwise an older copy could be written last.
  absl::MutexLock update_lock(&state->update_mutex);
  state->lock.Unlock();
  for (VLogSite* site = state->site_list_head.load(std::memory_order_acquire);
       site != &list_end_sentinel; site = site->next.load(std::memory_order_acquire)) {
    site->level.store(LevelFor(site->file, table, global_level), std::memory_order_relaxed);
  }
  // Runs with update_mutex held, so a callback must not register another callback or change a
  // level.
  for (const std::function<void()>& callback : state->update_callbacks) callback();
}

void LinkSite(VModuleState* state, VLogSite* site) {
  VLogSite* head = state->site_list_head.load(std::memory_order_acquire);
  VLogSite* unlinked = nullptr;
  // Swapping null for the head claims the site for one thread. The end sentinel keeps the link
  // non-null even for the first site in the list.
  if (!site->next.compare_exchange_strong(unlinked, head, std::memory_order_acq_rel)) {
    return;  // another thread linked it
  }
  while (!state->site_list_head.compare_exchange_weak(head, site, std::memory_order_acq_rel)) {
    // The failed exchange has loaded the new head, so the link must follow it before the next try.
    site->next.store(head, std::memory_order_release);
  }
}

}  // namespace

VModuleState* GetVModuleState() {
  if (VModuleState* state = ExistingVModuleState()) return state;
  auto* created = new VModuleState();
  VModuleState* expected = nullptr;
  if (vmodule_state.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    return created;
  }
  // Another thread published its state first; the failed exchange left that pointer in `expected`.
  delete created;
  return expected;
}

namespace base {

bool VLogSiteIsOn(VLogSite* site, int32_t cached_level, int32_t n) {
  // A known level is not compared with n here; that comparison is left to the caller.
  if (cached_level != VLogSite::kUnknownLevel) return true;
  VModuleState* state = ExistingVModuleState();
  // The site stays unlinked and its level unknown, so a later call looks again once a state
  // exists.
  if (state == nullptr) return n <= 0;
  // Linked before the level is read, so that a change made after the read finds the site in its
  // walk.
  LinkSite(state, site);
  int32_t level;
  {
    absl::base_internal::SpinLockHolder hold(&state->lock);
    level = LevelFor(site->file, state->module_table, state->global_level);
  }
  int32_t expected = VLogSite::kUnknownLevel;
  // Fails if an update or another thread has stored a level meanwhile; that value is then used and
  // not overwritten.
  if (!site->level.compare_exchange_strong(expected, level, std::memory_order_relaxed)) {
    level = expected;
  }
  return level >= n;
}

}  // namespace base

int32_t GetVLogLevel(absl::string_view file) {
  VModuleState* state = GetVModuleState();
  absl::base_internal::SpinLockHolder hold(&state->lock);
  return LevelFor(file, state->module_table, state->global_level);
}

int32_t SetVLogLevel(absl::string_view pattern, int32_t level) {
  VModuleState* state = GetVModuleState();
  state->lock.Lock();
  ModuleTable& table = state->module_table;
  int32_t previous = state->global_level;
  // The new pattern is matched as plain text: with "foo*" at 1, setting "foo1" returns 1. Without
  // a match the global level is returned.
  for (const ModuleEntry& entry : table) {
    if (GlobMatch(entry.pattern, pattern)) {
      previous = entry.level;
      break;
    }
  }
  ModuleTable updated;
  // Goes first so that it wins over the older entries.
  updated.push_back(ModuleEntry{std::string(pattern), HasSlash(pattern), level});
  for (ModuleEntry& entry : table) {
    if (!GlobMatch(entry.pattern, pattern)) updated.push_back(std::move(entry));
  }
  table = std::move(updated);
  // Also releases the lock taken above.
  UpdateAllSites(state);
  return previous;
}

void SetGlobalVLogLevel(int32_t level) {
  VModuleState* state = GetVModuleState();
  state->lock.Lock();
  // An unchanged level skips both the walk over the sites and the callbacks.
  if (state->global_level == level) {
    state->lock.Unlock();
    return;
  }
  state->global_level = level;
  UpdateAllSites(state);
}

void UpdateVModule(absl::string_view text) {
  std::vector<std::pair<std::string, int32_t>> pairs;
  for (absl::string_view piece : absl::StrSplit(text, ',')) {
    // Splits at the last '=', so a pattern may itself contain one. Pieces without '=' or without a
    // valid number are skipped.
    const size_t equals = piece.rfind('=');
    if (equals == absl::string_view::npos) continue;
    int32_t level = 0;
    if (!absl::SimpleAtoi(piece.substr(equals + 1), &level)) continue;
    pairs.emplace_back(std::string(piece.substr(0, equals)), level);
  }
  VModuleState* state = GetVModuleState();
  state->lock.Lock();
  ModuleTable& table = state->module_table;
  // Replaces the whole table, including entries added by SetVLogLevel.
  table.clear();
  for (auto& [pattern, level] : pairs) {
    bool already_matched = false;
    for (const ModuleEntry& entry : table) {
      // With "foo*=1,foo1=2" the first pattern matches the text "foo1", so the second pair is
      // dropped.
      if (GlobMatch(entry.pattern, pattern)) {
        already_matched = true;
        break;
      }
    }
    if (!already_matched) table.push_back(ModuleEntry{pattern, HasSlash(pattern), level});
  }
  UpdateAllSites(state);
}

void OnVLogVerbosityUpdate(std::function<void()> callback) {
  VModuleState* state = GetVModuleState();
  // Waits for an update in progress; the callback first runs at the next one.
  absl::MutexLock update_lock(&state->update_mutex);
  state->update_callbacks.push_back(std::move(callback));
}

// Backtracks only to the latest '*', which gives the same answers as trying
// every split at every '*' without its exponential cost on patterns with
// many stars.
bool GlobMatch(absl::string_view pattern, absl::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = absl::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != absl::string_view::npos) {
      // Lets the star take one more character and tries again after it. "a*b" on "abcb" first
      // matches the b at 1, fails at the end of the pattern, then settles on the b at 3.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything but stars left in the pattern means the text was too short, as with "ab" on "a".
  return p == pattern.size();
}
