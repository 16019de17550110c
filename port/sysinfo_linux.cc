#include "port/sysinfo.h"

#include <link.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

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
  info->executable_name = text.substr(open + 1, close - open - 1);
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
  module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (module.path.empty() && modules->empty()) {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length > 0) module.path.assign(exe, static_cast<size_t>(length));
  }
  if (module.path.empty()) return 0;  // the vDSO and other nameless objects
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
