// Finds every occurrence of one fixed pattern in a text with a skip table:
// after a window that does not match, the search moves on by the table
// entry of the byte just past the window.
//
// Example:
//   SkipTableMatcher matcher("aa");
//   matcher.FindAllOccurrences("aaaa");  // {0, 1, 2}
#ifndef STRINGS_FASTSTRINGMATCHER_H_
#define STRINGS_FASTSTRINGMATCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

class SkipTableMatcher {
 public:
  // REQUIRES: pattern is not empty (fatal otherwise).
  explicit SkipTableMatcher(absl::string_view pattern);

  // The start of every match, overlapping ones included, in increasing order.
  std::vector<size_t> FindAllOccurrences(absl::string_view text) const;

 private:
  std::string pattern_;
  // n minus the byte's last position in the pattern, else n + 1; both at
  // most 255.
  uint8_t skip_[256];
};

#endif  // STRINGS_FASTSTRINGMATCHER_H_
