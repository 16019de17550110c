// Process and machine figures.
//
// Most figures are not available on this platform: such a query logs its
// name and "(): OS not supported" at ERROR for its first three calls only and
// returns a fixed fallback.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"

// Five memory figures, in bytes.
struct MemoryStats {
  int64_t total = 0;
  int64_t free = 0;
  int64_t buffers = 0;
  int64_t cached = 0;
  int64_t swap_free = 0;
};

// The "not supported" queries and their fallbacks.
int64_t VirtualProcessSize();                              // 0
bool GetMemoryStats(MemoryStats* stats);                   // false
int32_t GetProcessThreadCount();                           // -1
double SystemLoadAverageForTimeRange(int32_t seconds);     // 0.0
double SystemLoadAverageForTimeRange(absl::Duration range);  // 0.0, same counter
int64_t BootTime();                                        // 0
int64_t FreeMem();                                         // -1
int64_t MemoryUsage();                                     // -1
int64_t VirtualMemorySize();                               // -1
bool CommandLine(std::vector<std::string>* arguments);     // false
bool ProcessList(std::vector<int32_t>* process_ids);       // false
int64_t ProcessGroup();                                    // 0
std::string ProcessExePath();                              // ""
int32_t Nice();                                            // -2147483647
int64_t ThreadGroup();                                     // 0
int64_t ProcessPageFaults();                               // 0
int32_t NumOpenFDs();                                      // -1

// Before `limit` (seconds since 1970) all five figures are 0 and the result
// is true; from then on it behaves like GetMemoryStats(stats).
bool GetMemoryStats(MemoryStats* stats, int32_t limit);

// The same figures refreshed at most every 300 seconds (each refresh counts
// as a call of the underlying query).
int64_t CachedVirtualProcessSize();  // 0
int64_t CachedMemoryUsage();         // -1

// CPU times and the last throttling of the process: each writes "OS not
// supported" through the raw log on every call. The CPU times read zero, the
// throttling time the infinite past.
absl::Duration ProcessCpuUserTime();
absl::Duration ProcessCpuSystemTime();
absl::Duration ThreadCpuUserTime();
absl::Duration ThreadCpuSystemTime();
absl::Time LastCpuThrottleTime();

// The nominal CPU clock rate in MHz: always -1.0 here.
double NominalCpuMegahertz();
// Memory reserved for the process by its scheduler, in bytes: always 0 here,
// without a message.
int64_t ReservedMemoryBytes();

// The working directory, if it fits in 259 characters (else the empty text);
// false when the system won't say.
bool CurrentDirectory(std::string* out);

struct ProcessEntry {
  int32_t process_id = 0;
  int32_t parent_process_id = 0;
  std::string executable_name;
};

// Fills `entry` for process `pid`; false when there is no such process.
bool FindProcessEntry(int32_t pid, ProcessEntry* entry);
// The parent of process `pid`; 0 when not found.
int32_t ParentProcessId(int32_t pid);
// The executable file name (no directory) of process `pid`; "" when not found.
std::string ProcessExeName(int32_t pid);

// When the base library was loaded, and milliseconds since then.
absl::Time ProcessStartTime();
int64_t MillisecondsSinceProcessStart();

#endif  // BASE_SYSINFO_H_
