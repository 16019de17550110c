#include "base/errno_text.h"

#include <vector>

#include "absl/base/internal/errno_saver.h"
#include "absl/strings/str_cat.h"
#include "port/c_locale.h"

namespace {

// Numbers 0 to kTableMax come from a table built once; others are computed.
constexpr unsigned kTableMax = 134;

// In the C locale whatever the host chose, so that a line reads the same in
// every process and the table does not keep the language of its first caller.
std::string ComputeErrnoText(int errnum) {
  std::string result = orbin::port::CLocaleStrerror(errnum);
  if (result.empty() || result == "Unknown error") result = absl::StrCat("Unknown error ", errnum);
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
