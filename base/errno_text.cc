#include "base/errno_text.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/base/internal/errno_saver.h"
#include "absl/strings/str_cat.h"

namespace {

// Numbers 0 to kTableMax come from a table built once; others are computed.
constexpr unsigned kTableMax = 134;

std::string ComputeErrnoText(int errnum) {
  char buffer[100] = {};
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof(buffer));
  std::string result = text != nullptr ? text : "";
  if (result.empty() || result == "Unknown error" ||
      result == absl::StrCat("Unknown error ", errnum)) {
    result = absl::StrCat("Unknown error ", errnum);
  }
  return result;
}

const std::vector<std::string>& ErrnoTable() {
  static const std::vector<std::string>* const table = [] {
    auto* texts = new std::vector<std::string>();
    for (unsigned i = 0; i <= kTableMax; ++i) texts->push_back(ComputeErrnoText(static_cast<int>(i)));
    return texts;
  }();
  return *table;
}

}  // namespace

std::string ErrnoText(int errnum) {
  absl::base_internal::ErrnoSaver saved_errno;
  if (static_cast<unsigned>(errnum) <= kTableMax) return ErrnoTable()[static_cast<unsigned>(errnum)];
  return ComputeErrnoText(errnum);
}
