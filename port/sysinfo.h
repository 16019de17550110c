// Process and machine facts from the operating system.
#ifndef ORBIN_PORT_SYSINFO_H_
#define ORBIN_PORT_SYSINFO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orbin {
namespace port {

// Total physical memory in bytes (sysinfo(2)); 0 when the system won't say.
uint64_t PhysicalMemoryBytes();

// The process's working directory; false when the system won't say.
bool CurrentWorkingDirectory(std::string* path);

// The name of the account the process runs as (its effective user);
// false when it has none.
bool CurrentUserName(std::string* name);

// True when `path` names an existing file or directory.
bool PathExists(const std::string& path);

int32_t CurrentProcessId();

struct ProcessInfo {
  int32_t process_id = 0;
  int32_t parent_process_id = 0;
  // The program file's name without directory, whatever its threads are
  // called; the kernel's 15-byte task name where the file cannot be read.
  std::string executable_name;
};

// Reads /proc/<pid>; false when there is no such process.
bool FindProcess(int32_t process_id, ProcessInfo* info);

struct LoadedModule {
  uint64_t start = 0;  // lowest loaded address
  uint64_t end = 0;    // one past the highest loaded address
  std::string path;    // the main program's full path for the program itself
};

// The executable and every shared object loaded in the process, in load
// order; false when the list cannot be had.
bool ListLoadedModules(std::vector<LoadedModule>* modules);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_SYSINFO_H_
