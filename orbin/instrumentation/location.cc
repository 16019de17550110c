/*
 * Renders a source location as colon-separated text.
 */
#include "orbin/instrumentation/location.h"

#include "absl/strings/str_cat.h"

namespace orbin {

std::string Location::ToString() const {
  if (file_name == nullptr) return std::string();
  // A null function name still leaves the second colon: "timer.cc:110:".
  return absl::StrCat(file_name, ":", line, ":",
                      function_name == nullptr ? "" : function_name);
}

}  // namespace orbin
