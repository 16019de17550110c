// Flag texts of the base log come from command lines and the environment:
// --vmodule, --log_backtrace_at and 32-bit numbers must take any bytes
// without ending the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "base/strtoint.h"
#include "base/vlog_is_on.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  absl::SetFlag(&FLAGS_vmodule, text);
  GetVLogLevel(text);
  GetVLogLevel("dir/file-inl.h");
  const size_t half = text.size() / 2;
  GlobMatch(text.substr(0, half), text.substr(half));
  absl::SetFlag(&FLAGS_log_backtrace_at, text);
  const std::string terminated = text.c_str();  // up to the first NUL
  char* end = nullptr;
  StrToInt32(terminated.c_str(), &end, 0);
  StrToUint32(terminated.c_str(), &end, 10);
  return 0;
}
