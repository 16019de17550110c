/*
 * Wraps the port layer's lookup: a 255-character name is still returned, while 256 characters
 * gives the failure result.
 */
#include "base/user_name.h"

#include "absl/base/internal/raw_logging.h"
#include "port/sysinfo.h"

std::string UserName() {
  constexpr size_t kMaxName = 256;
  std::string name;
  if (!orbin::port::CurrentUserName(&name) || name.size() >= kMaxName) {
    ABSL_RAW_LOG(WARNING, "UserName(), name too long");
    return std::string();
  }
  return name;
}
