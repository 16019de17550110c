#include "port/sysinfo.h"

#include <link.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orbin {
namespace port {

uint64_t PhysicalMemoryBytes() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

bool CurrentWorkingDirectory(std::string* path) {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(&buffer[0], buffer.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  *path = buffer;
  return true;
}

bool CurrentUserName(std::string* name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  while (true) {
    const int error = getpwuid_r(geteuid(), &entry, &buffer[0], buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_name == nullptr) return false;
    *name = entry.pw_name;
    return true;
  }
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

namespace {

// The file name of the program `process_id` runs, from its /proc/<pid>/exe
// link; false when the link cannot be read (a kernel thread, or another
// user's process).
bool ExecutableFileName(int32_t process_id, std::string* name) {
  const std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), &target[0], target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return false;
  target.resize(static_cast<size_t>(length));
  // A program file replaced since it started still names itself.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  *name = target.substr(target.rfind('/') + 1);
  return !name->empty();
}

}  // namespace

bool FindProcess(int32_t process_id, ProcessInfo* info) {
  std::ifstream stat("/proc/" + std::to_string(process_id) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and ')'.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  int32_t parent = 0;
  if (!(rest >> state >> parent)) return false;
  info->process_id = process_id;
  info->parent_process_id = parent;
  // The name in stat is the main thread's, cut to 15 bytes; it stands in
  // only where the program's file cannot be named.
  if (!ExecutableFileName(process_id, &info->executable_name)) {
    info->executable_name = text.substr(open + 1, close - open - 1);
  }
  return true;
}

namespace {

int AddModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule module;
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + header.p_vaddr;
    const uint64_t end = start + header.p_memsz;
    if (!any || start < module.start) module.start = start;
    if (!any || end > module.end) module.end = end;
    any = true;
  }
  if (!any) return 0;
  // The kernel's vDSO is mapped into every process but is no file.
  const uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso != 0 && module.start <= vdso && vdso < module.end) return 0;
  module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (module.path.empty() && modules->empty()) {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length > 0) module.path.assign(exe, static_cast<size_t>(length));
  }
  if (module.path.empty()) return 0;  // nameless objects
  modules->push_back(module);
  return 0;
}

}  // namespace

bool ListLoadedModules(std::vector<LoadedModule>* modules) {
  modules->clear();
  dl_iterate_phdr(&AddModule, modules);
  return !modules->empty();
}

}  // namespace port
}  // namespace orbin
