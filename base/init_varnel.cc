/*
 * Runs a program's start-up once, in a fixed order, and reports operations made before it has
 * finished. Both InitVarnel entry points lead to RunStartUp, which parses the flags, brings up
 * logging, runs the module initializers and finally wakes the threads in WaitForStartUpToFinish.
 * It moves start_up_phase from before to running to finished under start_up_lock.
 * ReportCallDuringStartUp reads that phase and, until it is finished, picks a log severity from
 * two flags and the allowlists.
 */
#include "base/init_varnel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/absl_flags.h"
#include "base/build_stamp.h"
#include "base/commandlineflags_parsing.h"
#include "base/commandlineflags_reporting.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/mlock_flags.h"
#include "base/sysinfo.h"
#include "base/varnelinit.h"
#include "port/local_time.h"
#include "port/sysinfo.h"

#define BASE_FLAG_MODULE "base/init_varnel"
#include "base/flag_module.inc"

DEFINE_V1_FLAG(std::string, "string", uid, "",
               "If root, switch to this user id (or empty-string not to switch)",
               BASE_FLAG_MODULE);
// "=uid" is a marker, not a group: RunStartUp replaces it with the value of --uid, so an empty
// --uid gives an empty --gid.
DEFINE_V1_FLAG(std::string, "string", gid, "=uid",
               "If root, switch to this group id (matches --uid unless overridden)",
               BASE_FLAG_MODULE);
DEFINE_V1_FLAG(int32_t, "int32", nice_priority_level, 0, "Nice priority level of the program",
               BASE_FLAG_MODULE);
DEFINE_V1_FLAG(bool, "bool", syslog_on_start, true,
               "syslog() on program start-up.  We collect these logs to identify used (vs "
               "obsolete) binaries",
               BASE_FLAG_MODULE);
DEFINE_V1_FLAG(std::string, "string", data_version, "", "Data version of the server",
               BASE_FLAG_MODULE);
// Applies to calls that match no allowlist entry. Values other than 0, 1 and 2 act as FATAL.
DEFINE_V1_FLAG(int32_t, "int32", temp_bad_calls_before_init_varnel_returns_action, 3,
               "behaviour on an illegal call before InitVarnel() returns.  0=ignore; 1=INFO log; "
               "2=ERROR log; 3=FATAL.  This flag may be removed at will, and the behaviour will "
               "be FATAL.  Please do not count on the flag continuing to exist; instead fix your "
               "code not to make illegal calls before InitVarnel() returns.",
               BASE_FLAG_MODULE);
// Applies to calls that match an allowlist entry; -1 takes the action stored in the entry.
DEFINE_V1_FLAG(int32_t, "int32", temp_grandfathered_bad_calls_before_init_varnel_returns_action,
               -1,
               "behaviour on an illegal, but temporarily permitted calls before InitVarnel() "
               "returns.  -1 is default for the allowlist entry.  0=ignore; 1=INFO log; 2=ERROR "
               "log; 3=FATAL.  This flag may be removed at will, and the behaviour will be FATAL.  "
               "Please do not count on the flag continuing to exist; instead fix your code not to "
               "make illegal calls before InitVarnel() returns.",
               BASE_FLAG_MODULE);
ABSL_FLAG(std::string, chroot, "",
          "If root, chroot to this directory.  If \"env\", use (and erase) env var $CHROOT "
          "instead.");

namespace {

constexpr int32_t BEFORE_INIT_VARNEL = 0;
constexpr int32_t INIT_VARNEL_RUNNING = 1;
constexpr int32_t INIT_VARNEL_FINISHED = 2;

// The platform named in the notices about steps that are not taken.
constexpr const char kPlatformName[] = "Linux";

// Constant-initialized, so static initializers of other files can take it through Set or
// ReportCallDuringStartUp before this file's own dynamic initialization has run.
absl::base_internal::SpinLock start_up_lock(absl::kConstInit,
                                            absl::base_internal::SCHEDULE_KERNEL_ONLY);
int32_t start_up_phase ABSL_GUARDED_BY(start_up_lock) = BEFORE_INIT_VARNEL;
// Set at most once; RunStartUp reads it once, in the step that marks start-up finished.
void (*phantom_detection_hook)() ABSL_GUARDED_BY(start_up_lock) = nullptr;

// Empty until FormatStartTime fills it; holds at most 63 characters and a NUL.
char start_time[64] = "";
// Each of these two is true only around one REQUIRE_MODULE_INITIALIZED in RunStartUp. The matching
// initializer checks it, so a stage required from elsewhere too early dies instead of counting as
// done.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;
std::terminate_handler previous_terminate_handler = nullptr;

// Created on first use and never deleted, so threads still waiting while the process exits do not
// touch a destroyed object.
absl::Notification& StartUpFinished() {
  static absl::Notification* const notification = new absl::Notification();
  return *notification;
}

// A terminate handler must not return, so abort() ends the process when the earlier handler is
// absent or comes back.
void CallPreviousTerminateHandler() {
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

// Operations tolerated before start-up has finished, by the initializer
// that makes them (or a fragment of the stack that makes them).
struct AllowlistEntry {
  const char* name;
  uint8_t action;  // 0 ignore, 2 ERROR
  // Set by the first report, under AllowlistMutex; later calls that match the entry are ignored.
  bool reported;
};

// No operation of this system is known to break the rule, so the tables are
// empty and every call before start-up gets the default action. An entry
// would excuse every call its initializer (or stack fragment) makes.
// The two name tables are kept in name order, for the lookup bisects them.
// For "RPC" and "SOCKET".
std::array<AllowlistEntry, 0> special_kind_allowlist = {};
// For every other kind.
std::array<AllowlistEntry, 0> general_allowlist = {};
std::array<AllowlistEntry, 0> stack_fragment_allowlist = {};

// Guards the `reported` marks. Never deleted, so it stays usable during exit.
absl::Mutex& AllowlistMutex() {
  static absl::Mutex* const mutex = new absl::Mutex();
  return *mutex;
}

template <size_t N>
AllowlistEntry* FindByName(std::array<AllowlistEntry, N>& table, absl::string_view name) {
  // lower_bound gives the first entry not less than `name`, which may be a different one: in a
  // table of "a" and "c", "b" lands on "c". Hence the equality test afterwards; an empty table
  // gives end() and so null.
  const auto found = std::lower_bound(
      table.begin(), table.end(), name, [](const AllowlistEntry& entry, absl::string_view key) {
        return absl::string_view(entry.name) < key;
      });
  return found != table.end() && name == found->name ? &*found : nullptr;
}

// Looks up the running initializers by name first. When several have entries, the last in name
// order wins, since the set iterates in that order. The result points into a static table, so it
// stays valid after the call.
AllowlistEntry* FindAllowlistEntry(absl::string_view kind, const std::set<std::string>& running) {
  const bool special = kind == "RPC" || kind == "SOCKET";
  AllowlistEntry* entry = nullptr;
  for (const std::string& name : running) {
    AllowlistEntry* found = special ? FindByName(special_kind_allowlist, name)
                                    : FindByName(general_allowlist, name);
    if (found != nullptr) entry = found;
  }
  // "RPC" and "SOCKET" stop here even without a match; stack fragments can excuse only other
  // kinds. The stack text is built only when no name matched.
  if (special || entry != nullptr) return entry;
  const std::string stack = CurrentStackText();
  for (AllowlistEntry& fragment : stack_fragment_allowlist) {
    if (stack.find(fragment.name) != std::string::npos) return &fragment;
  }
  return nullptr;
}

// ctime's form ("Tue Dec 15 07:28:10 2026"). The names are written here, not
// by strftime, whose names follow the host's LC_TIME.
std::string CtimeText(const orbin::port::LocalCalendarTime& local) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1 and weekdays from 0 for Sunday, so month 12 picks "Dec" at index 11. The
  // day is padded with a space, as ctime does: "Dec  5".
  return absl::StrFormat("%s %s %2d %02d:%02d:%02d %d", kWeekdays[local.weekday],
                         kMonths[local.month - 1], local.day, local.hour, local.minute,
                         local.second, local.year);
}

// The local time as ctime gives it: from the C library, which reads every
// form of TZ (Abseil's zone takes a POSIX rule such as "JST-9" for UTC).
void FormatStartTime() {
  orbin::port::LocalCalendarTime local;
  CHECK(orbin::port::ToLocalCalendarTime(absl::ToUnixSeconds(absl::Now()), &local));
  const std::string now = CtimeText(local);
  // The usual text has 24 characters and fits; anything longer is cut to leave room for the NUL,
  // which std::string::copy does not write.
  const size_t len = std::min(now.size(), sizeof(start_time) - 1);
  CHECK(len > 0U);
  now.copy(start_time, len);
  start_time[len] = '\0';
}

// Stands in for the steps not taken here: nice, chroot and the switch of group and user lead to
// this line alone, visible from verbosity 1.
void LogNotice(absl::string_view what) {
  VLOG(1) << "Running on " << kPlatformName << ".  No attempt to " << what;
}

void LogStartUpLines() {
  LOG(INFO) << "Process id " << orbin::port::CurrentProcessId();
  std::string directory;
  // Cleared so that PLOG cannot print a stale error if the call fails without setting errno.
  errno = 0;
  if (!CurrentDirectory(&directory)) {
    PLOG(WARNING) << "getcwd() failed";
    directory.clear();
  }
  LOG(INFO) << "Current working directory " << directory;
  LOG(INFO) << "Current timezone is "
            << absl::FormatTime("%Z (currently UTC %Ez)", absl::Now(), absl::LocalTimeZone());
  LOG(INFO) << base::BuiltOn();
  LOG(INFO) << " at " << base::BuiltBy();
  LOG(INFO) << " as " << base::BuildTargetLabel();
  LOG(INFO) << " for " << base::BuildPlatform();
  if (!base::BuiltFrom().empty()) LOG(INFO) << " from " << base::BuiltFrom();
  if (!base::BuildLabel().empty()) LOG(INFO) << "Build label: " << base::BuildLabel();
  LOG(INFO) << "Build tool: " << base::BuildTool();
  LOG(INFO) << "Build target: " << base::BuildTargetPath();
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& arguments = GetArgumentList();
  for (size_t i = 0; i < arguments.size(); ++i) {
    LOG(INFO) << "argv[" << i << "]: '" << arguments[i] << "'";
  }
}

// The order of steps is the contract: flags are parsed before logging starts, usage requests may
// end the process before any "module" initializer runs, and waiters are woken last.
// `root_and_user` decides only whether the chroot, group and user settings are looked at.
void RunStartUp(const char* usage, int* argc, char*** argv, bool remove_flags,
                bool root_and_user) {
  // Done first so that stack dumps from later steps can show symbols. An empty argument list
  // passes null.
  absl::InitializeSymbolizer(*argc > 0 ? (*argv)[0] : nullptr);
  InitAbslTuningFlags();

  int32_t previous_init_varnel_state;
  {
    absl::base_internal::SpinLockHolder lock(&start_up_lock);
    // The old phase is taken out under the lock but checked after its release, so a failing CHECK
    // does not run with the spin lock held. A second start-up dies there.
    previous_init_varnel_state = start_up_phase;
    start_up_phase = INIT_VARNEL_RUNNING;
  }
  CHECK_EQ(previous_init_varnel_state, BEFORE_INIT_VARNEL);

  if (usage != nullptr && usage[0] != '\0') absl::SetProgramUsageMessage(usage);
  FormatStartTime();
  // Sockets need no start-up here.

  const char* test_tmpdir = std::getenv("TEST_TMPDIR");
  // Set before parsing, so a --datadir on the command line still replaces it.
  if (test_tmpdir != nullptr && test_tmpdir[0] != '\0') SetFlagValue("datadir", test_tmpdir);

  doing_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;

  ParseNonHelpFlags(argc, argv, remove_flags);
  SetFlagsParsed();
  InitRawLogTimeZone();
  // The returned function may be empty; it is kept until start-up has finished and called then.
  const std::function<void()> logging_done = InitBaseLogging();

  const int usage_exit_code =
      HandleUsageFlagRequests(std::cout, absl::ProgramUsageMessage());
  // -1 means that no usage flag was given; any other value is the exit code.
  if (usage_exit_code != -1) std::exit(usage_exit_code);

  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;

  // Copied now because the flag itself is cleared further down.
  const bool silent = absl::GetFlag(FLAGS_silent_init);
  if (FLAGS_nice_priority_level != 0 && !silent) {
    LogNotice(absl::StrCat("set nice to ", FLAGS_nice_priority_level));
  }
  if (root_and_user) {
    const std::string chroot = absl::GetFlag(FLAGS_chroot);
    if (!chroot.empty() && !silent) LogNotice(absl::StrCat("chroot to ", chroot));
    // With --uid=nobody and no --gid, the group becomes "nobody". The flag itself is overwritten,
    // so later readers see the resolved value.
    if (FLAGS_gid == "=uid") FLAGS_gid = FLAGS_uid;
    if (!FLAGS_gid.empty() && !silent) LogNotice(absl::StrCat("change to group ", FLAGS_gid));
    if (!FLAGS_uid.empty() && !silent) LogNotice(absl::StrCat("setuid to user ", FLAGS_uid));
  }
  if (!silent) LogStartUpLines();

  previous_terminate_handler = std::set_terminate(&CallPreviousTerminateHandler);
  LoggingStartupHook(0);
  ApplyMemoryLockStyle();
  // The phase is still running here, so a forbidden operation in one of these initializers is
  // reported along with the names of those running.
  base::RunAllInitializersOfType("module");
  // Silence covers start-up only; code that reads the flag afterwards finds it false.
  absl::SetFlag(&FLAGS_silent_init, false);

  void (*hook)();
  {
    absl::base_internal::SpinLockHolder lock(&start_up_lock);
    start_up_phase = INIT_VARNEL_FINISHED;
    // Copied under the lock and called after its release: the spin lock is not reentrant, and the
    // hook may reach code that takes it. By then the phase is finished, so ReportCallDuringStartUp
    // returns at once.
    hook = phantom_detection_hook;
  }
  if (hook != nullptr) hook();
  if (logging_done) logging_done();
  // Last, so that woken threads find the hook and the logging step done. A Notification may be
  // notified only once, which the phase check at the top ensures.
  StartUpFinished().Notify();
}

}  // namespace

// The two stages of flag parsing, as initializers others can depend on.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVarnel does it "
         "for you.";
});
// Passes only after parsing and usage handling, while RunStartUp holds the marker true.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVarnel does it "
         "for you.";
});

void InitVarnel(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RunStartUp(usage, argc, argv, remove_flags, true);
}

// Also leaves --gid as given, so the "=uid" marker stays unresolved.
void InitVarnelWithoutRootAndUser(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RunStartUp(usage, argc, argv, remove_flags, false);
}

// Must be called before start-up finishes, because the hook is read once at that moment and one
// stored later is not run. A null or second hook is fatal; the second is detected after the lock
// is released.
void KestrumletLibPhantomDetectionInit::Set(void (*initializer)()) {
  CHECK(initializer != nullptr);
  void (*previous_phantom_init)();
  {
    absl::base_internal::SpinLockHolder lock(&start_up_lock);
    previous_phantom_init = phantom_detection_hook;
    phantom_detection_hook = initializer;
  }
  CHECK(previous_phantom_init == nullptr) << "KestrumletLibPhantomDetectionInit::Set() called twice.";
}

namespace base {

std::string GetStartTimeText() { return start_time; }

// Must not be called on the thread that runs start-up, for instance from a module initializer: it
// would wait for a notification that only that thread can give.
void WaitForStartUpToFinish() { StartUpFinished().WaitForNotification(); }

// Returns at once when start-up has finished or both flags are 0. Otherwise the call is matched
// against the allowlists, and the action found sets the severity; FATAL ends the process.
void ReportCallDuringStartUp(absl::string_view kind) {
  {
    absl::base_internal::SpinLockHolder lock(&start_up_lock);
    if (start_up_phase == INIT_VARNEL_FINISHED) return;
  }
  const int32_t grandfathered = FLAGS_temp_grandfathered_bad_calls_before_init_varnel_returns_action;
  const int32_t bad = FLAGS_temp_bad_calls_before_init_varnel_returns_action;
  if (grandfathered == 0 && bad == 0) return;

  std::set<std::string> running;
  GetRunningModuleInitializers(&running);
  AllowlistEntry* entry = FindAllowlistEntry(kind, running);
  int32_t action = bad;
  if (entry != nullptr) {
    bool already_reported;
    {
      // Test and set happen under one lock, so among threads that hit the same entry at once
      // exactly one reports.
      absl::MutexLock lock(&AllowlistMutex());
      already_reported = entry->reported;
      entry->reported = true;
    }
    // An entry with action 2 and the flag at -1 logs ERROR on the first call and nothing
    // afterwards. With the flag at 3, the first call is FATAL whatever the entry says.
    action = already_reported ? 0 : grandfathered == -1 ? entry->action : grandfathered;
  }
  if (action == 0) return;
  const int severity = action == 1   ? base_logging::INFO
                       : action == 2 ? base_logging::ERROR
                                     : base_logging::FATAL;
  LOG_AT_LEVEL(severity) << kind << ": InitVarnel() has not finished yet.  "
                         << "Operations like this one must wait until the program's start-up "
                            "has finished (see base/init_varnel.h).  "
                         << "Initializers running: { " << absl::StrJoin(running, " ") << " }   "
                         << (entry != nullptr ? absl::StrCat("grandfathered: ", entry->name, "  ")
                                              : std::string())
                         << CurrentStackText();
}

// Treats the given name as the only running initializer. Returns -1 when nothing matches, and
// leaves the entry's `reported` mark alone, so asking does not use up the one report.
int GetStartUpAllowlistAction(absl::string_view kind, absl::string_view initializer_name) {
  const AllowlistEntry* entry = FindAllowlistEntry(kind, {std::string(initializer_name)});
  return entry == nullptr ? -1 : entry->action;
}

}  // namespace base
