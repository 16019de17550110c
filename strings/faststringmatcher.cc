/*
 * Builds a skip table from the pattern once, then slides a window over the text, comparing at each
 * stop and jumping ahead after a mismatch.
 */
#include "strings/faststringmatcher.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

SkipTableMatcher::SkipTableMatcher(absl::string_view pattern) : pattern_(pattern) {
  CHECK_GE(pattern_.length(), 1u);
  const size_t n = pattern_.length();
  const size_t cap = std::min<size_t>(n + 1, 255);
  std::fill(std::begin(skip_), std::end(skip_), static_cast<uint8_t>(cap));
  // Later positions overwrite earlier ones, so the shortest shift wins: in aba, a ends with 1 and
  // b with 2.
  for (size_t j = 0; j < n; ++j) {
    skip_[static_cast<unsigned char>(pattern_[j])] = static_cast<uint8_t>(std::min(n - j, cap));
  }
}

std::vector<size_t> SkipTableMatcher::FindAllOccurrences(absl::string_view text) const {
  std::vector<size_t> matches;
  const size_t n = pattern_.length();
  if (text.size() < n) return matches;
  const size_t last_start = text.size() - n;
  const char* const data = text.data();
  size_t p = 0;
  while (true) {
    const bool match = data[p] == pattern_[0] &&
                       (n == 1 || (data[p + 1] == pattern_[1] &&
                                   std::memcmp(data + p + 2, pattern_.data() + 2, n - 2) == 0));
    // Stopping here keeps data[p + n] below inside the text.
    if (p == last_start) {
      if (match) matches.push_back(p);
      break;
    }
    if (match) {
      matches.push_back(p);
      // Moving by just one finds overlapping matches.
      ++p;
    } else {
      p += skip_[static_cast<unsigned char>(data[p + n])];
      if (p > last_start) break;
    }
  }
  return matches;
}
