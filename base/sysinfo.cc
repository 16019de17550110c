/*
 * Answers queries about the process and the machine, most of them with a fixed fallback. Those
 * queries share one pattern: bump a counter, log while fewer than three calls came before, return
 * the constant. The cached variants put a 300-second gate in front of the same counters, and the
 * CPU time queries log on every call without a counter. Working directory and process lookups are
 * real and go through the port layer, and the start time is taken once while the library's static
 * objects are set up.
 */
#include "base/sysinfo.h"

#include <atomic>
#include <limits>

#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "port/sysinfo.h"

namespace {

// Logs `text` at ERROR for the first three calls counted by `counter`.
#define OS_NOT_SUPPORTED(counter, text)                                        \
  do {                                                                         \
    if ((counter).fetch_add(1, std::memory_order_relaxed) < 3) {               \
      ABSL_INTERNAL_LOG(ERROR, text);                                          \
    }                                                                          \
  } while (0)

// One counter per query, so a busy query can't use up the three messages of another. Overloads and
// cached variants of a query share its counter. fetch_add hands each caller a different earlier
// count, so exactly three calls log even when threads race.
std::atomic<int64_t> virtual_process_size_calls{0};
std::atomic<int64_t> memory_stats_calls{0};
std::atomic<int64_t> thread_count_calls{0};
std::atomic<int64_t> load_average_calls{0};
std::atomic<int64_t> boot_time_calls{0};
std::atomic<int64_t> free_mem_calls{0};
std::atomic<int64_t> memory_usage_calls{0};
std::atomic<int64_t> virtual_memory_size_calls{0};
std::atomic<int64_t> command_line_calls{0};
std::atomic<int64_t> process_list_calls{0};
std::atomic<int64_t> process_group_calls{0};
std::atomic<int64_t> process_exe_path_calls{0};
std::atomic<int64_t> nice_calls{0};
std::atomic<int64_t> thread_group_calls{0};
std::atomic<int64_t> page_fault_calls{0};
std::atomic<int64_t> open_fd_calls{0};

// Read during static initialization, which makes load time the start. The object is never deleted,
// so it stays readable while other static objects are destroyed at exit.
const absl::Time* const process_start_time = new absl::Time(absl::Now());

constexpr int64_t kCacheRefreshSeconds = 300;

// A figure refreshed at most every kCacheRefreshSeconds.
struct CachedFigure {
  absl::Mutex mutex;
  // Starts at 0, that is 1970, so the first call finds the figure stale under a present-day clock.
  int64_t last_refresh_seconds ABSL_GUARDED_BY(mutex) = 0;
  bool filled ABSL_GUARDED_BY(mutex) = false;

  template <typename Refresh>
  void RefreshIfStale(Refresh refresh) {
    absl::MutexLock lock(&mutex);
    const int64_t now = absl::ToUnixSeconds(absl::Now());
    // Refreshed at second 1000, the figure is left alone through second 1299 and refreshed again
    // from 1300 on.
    if (now - last_refresh_seconds < kCacheRefreshSeconds) return;
    // Runs with the mutex held, so concurrent callers cause one refresh per period. The callback
    // must not ask for the same figure again: absl::Mutex is not reentrant and the thread would
    // wait for itself.
    refresh();
    last_refresh_seconds = now;
    filled = true;
  }
};

// Built on first use and never deleted, so it works at any point of start-up or exit. Each cached
// query has its own figure and therefore its own 300-second period.
CachedFigure& CachedVirtualProcessSizeFigure() {
  static CachedFigure* const figure = new CachedFigure();
  return *figure;
}

CachedFigure& CachedMemoryUsageFigure() {
  static CachedFigure* const figure = new CachedFigure();
  return *figure;
}

}  // namespace

int64_t VirtualProcessSize() {
  OS_NOT_SUPPORTED(virtual_process_size_calls, "VirtualProcessSize(): OS not supported");
  return 0;
}

bool GetMemoryStats(MemoryStats*) {
  OS_NOT_SUPPORTED(memory_stats_calls, "GetMemoryStats(): OS not supported");
  return false;
}

bool GetMemoryStats(MemoryStats* stats, int32_t limit) {
  // Calls before the limit neither log nor count, so all three messages are still there once the
  // limit has passed. From then on `stats` is left untouched.
  if (absl::ToUnixSeconds(absl::Now()) < limit) {
    *stats = MemoryStats();
    return true;
  }
  OS_NOT_SUPPORTED(memory_stats_calls, "GetMemoryStats(): OS not supported");
  return false;
}

int32_t GetProcessThreadCount() {
  OS_NOT_SUPPORTED(thread_count_calls, "GetProcessThreadCount(): OS not supported");
  return -1;
}

double SystemLoadAverageForTimeRange(int32_t) {
  OS_NOT_SUPPORTED(load_average_calls, "SystemLoadAverageForTimeRange(): OS not supported");
  return 0.0;
}

double SystemLoadAverageForTimeRange(absl::Duration) {
  OS_NOT_SUPPORTED(load_average_calls, "SystemLoadAverageForTimeRange(): OS not supported");
  return 0.0;
}

int64_t BootTime() {
  OS_NOT_SUPPORTED(boot_time_calls, "BootTime(): OS not supported");
  return 0;
}

int64_t FreeMem() {
  OS_NOT_SUPPORTED(free_mem_calls, "FreeMem(): OS not supported");
  return -1;
}

int64_t MemoryUsage() {
  OS_NOT_SUPPORTED(memory_usage_calls, "MemoryUsage(): OS not supported");
  return -1;
}

int64_t VirtualMemorySize() {
  OS_NOT_SUPPORTED(virtual_memory_size_calls, "VirtualMemorySize(): OS not supported");
  return -1;
}

bool CommandLine(std::vector<std::string>*) {
  OS_NOT_SUPPORTED(command_line_calls, "CommandLine(): OS not supported");
  return false;
}

bool ProcessList(std::vector<int32_t>*) {
  // This text and the one in NumOpenFDs have no parentheses after the name; the tests compare them
  // exactly.
  OS_NOT_SUPPORTED(process_list_calls, "ProcessList: OS not supported");
  return false;
}

int64_t ProcessGroup() {
  OS_NOT_SUPPORTED(process_group_calls, "ProcessGroup(): OS not supported");
  return 0;
}

std::string ProcessExePath() {
  OS_NOT_SUPPORTED(process_exe_path_calls, "ProcessExePath(): OS not supported");
  return std::string();
}

int32_t Nice() {
  OS_NOT_SUPPORTED(nice_calls, "Nice(): OS not supported");
  // -2147483648 + 1 = -2147483647, far outside the nice values a Unix system uses, so it can't be
  // taken for a real one.
  return std::numeric_limits<int32_t>::min() + 1;
}

int64_t ThreadGroup() {
  OS_NOT_SUPPORTED(thread_group_calls, "ThreadGroup(): OS not supported");
  return 0;
}

int64_t ProcessPageFaults() {
  OS_NOT_SUPPORTED(page_fault_calls, "ProcessPageFaults(): OS not supported");
  return 0;
}

int32_t NumOpenFDs() {
  OS_NOT_SUPPORTED(open_fd_calls, "NumOpenFDs: OS not supported");
  return -1;
}

int64_t CachedVirtualProcessSize() {
  // Only the message and its count are gated; the returned value is the constant on every call.
  CachedVirtualProcessSizeFigure().RefreshIfStale([] {
    OS_NOT_SUPPORTED(virtual_process_size_calls, "VirtualProcessSize(): OS not supported");
  });
  return 0;
}

int64_t CachedMemoryUsage() {
  CachedMemoryUsageFigure().RefreshIfStale(
      [] { OS_NOT_SUPPORTED(memory_usage_calls, "MemoryUsage(): OS not supported"); });
  return -1;
}

absl::Duration ProcessCpuUserTime() {
  // No counter limits this message: a caller that polls gets a line each time, here and in the
  // four queries below.
  ABSL_RAW_LOG(ERROR, "OS not supported");
  return absl::ZeroDuration();
}

absl::Duration ProcessCpuSystemTime() {
  ABSL_RAW_LOG(ERROR, "OS not supported");
  return absl::ZeroDuration();
}

absl::Duration ThreadCpuUserTime() {
  ABSL_RAW_LOG(ERROR, "OS not supported");
  return absl::ZeroDuration();
}

absl::Duration ThreadCpuSystemTime() {
  ABSL_RAW_LOG(ERROR, "OS not supported");
  return absl::ZeroDuration();
}

absl::Time LastCpuThrottleTime() {
  ABSL_RAW_LOG(ERROR, "OS not supported");
  return absl::InfinitePast();
}

double NominalCpuMegahertz() {
  static const double megahertz = -1.0;
  return megahertz;
}

int64_t ReservedMemoryBytes() { return 0; }

bool CurrentDirectory(std::string* out) {
  constexpr size_t kMaxPath = 260;
  std::string path;
  // On failure `*out` keeps its old text. On success it may still be empty, for a path of 260
  // characters or more, so callers need to check both.
  if (!orbin::port::CurrentWorkingDirectory(&path)) return false;
  // A path that does not fit with its terminator reads as empty text.
  *out = path.size() < kMaxPath ? path : std::string();
  return true;
}

bool FindProcessEntry(int32_t pid, ProcessEntry* entry) {
  orbin::port::ProcessInfo info;
  // `entry` is written only after the lookup succeeded; a failed call leaves the caller's values
  // in place.
  if (!orbin::port::FindProcess(pid, &info)) return false;
  entry->process_id = info.process_id;
  entry->parent_process_id = info.parent_process_id;
  entry->executable_name = info.executable_name;
  return true;
}

int32_t ParentProcessId(int32_t pid) {
  ProcessEntry entry;
  // A 0 can also be the recorded parent id of a process that was found; FindProcessEntry tells the
  // two apart.
  return FindProcessEntry(pid, &entry) ? entry.parent_process_id : 0;
}

std::string ProcessExeName(int32_t pid) {
  ProcessEntry entry;
  return FindProcessEntry(pid, &entry) ? entry.executable_name : std::string();
}

absl::Time ProcessStartTime() { return *process_start_time; }

int64_t MillisecondsSinceProcessStart() {
  // Truncates to whole milliseconds: 1.9 ms after the start gives 1.
  return absl::ToInt64Milliseconds(absl::Now() - ProcessStartTime());
}
