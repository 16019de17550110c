// Runs the splitters over arbitrary text and checks what they promise: the
// escaping splitter reads back what was escaped, both bracket splitters
// agree, wrapped lines and shortened texts keep their limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "strings/escaping.h"
#include "strings/split.h"

namespace {

// Passes one input through the splitters in two forms: the full text, NUL bytes included, for
// those that take a string, and the part before the first NUL for those that take a C string.
// TakeAllTokens only has to reach the end of each loop, while the two Check functions compare
// results: one splits, escapes, joins and splits again, the other sets the view form of the
// bracket splitter against the form that works in a char buffer. The entry point then checks the
// int reader's stop position and the limits of wrapping and shortening, with width and limit drawn
// from the first two input bytes.
void TakeAllTokens(const std::string& terminated) {
  const char* cursor = terminated.c_str();
  while (cursor != nullptr) TakeToken(&cursor, ",;");
  cursor = terminated.c_str();
  int32_t i32 = 0;
  // The typed takers end the loop by returning false, whereas TakeToken above ends it by setting
  // the cursor to null.
  while (TakeInt32Token(&cursor, ",", &i32)) {
  }
  cursor = terminated.c_str();
  double d = 0;
  while (TakeDoubleToken(&cursor, " ", &d)) {
  }
  cursor = terminated.c_str();
  uint64_t u64 = 0;
  while (TakeHexUInt64Token(&cursor, ":", &u64)) {
  }
}

void CheckEscapingSplit(const std::string& text) {
  std::vector<std::string> tokens;
  SplitWithEscapesAllowEmpty(text, ',', &tokens);
  std::string joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) joined.push_back(',');
    std::string escaped;
    // The backslash must be escaped along with the comma: tokens "a\" and "b" would otherwise join
    // as "a\,b", where the joining comma reads as an escaped one.
    EscapeWithBackslash(tokens[i], ByteSet(",\\"), &escaped);
    joined += escaped;
  }
  std::vector<std::string> again;
  SplitWithEscapesAllowEmpty(joined, ',', &again);
  if (again != tokens) std::abort();
  std::vector<std::string> non_empty;
  SplitWithEscapes(text, ByteSet(",;"), &non_empty);
  std::set<std::string> set;
  SplitWithEscapesIntoSet(text, ';', &set);
}

void CheckBracketSplit(const std::string& terminated, bool escapes) {
  std::string line = terminated.substr(0, terminated.find('\0'));
  std::vector<absl::string_view> views;
  const bool ok = SplitOutsideBrackets(absl::string_view(line), ',', "()[]\"", &views, escapes);
  // The char form gets its own copy because it works in a writable buffer, while the views still
  // point into line.
  std::string writable = line;
  std::vector<char*> cols;
  const char* failed = SplitOutsideBrackets(&writable[0], ',', "()[]\"", &cols, escapes);
  // Null means success in the char form. The columns are compared after a failure too, so both
  // forms must give up with the same ones.
  if (ok != (failed == nullptr) || views.size() != cols.size()) std::abort();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (views[i] != absl::string_view(cols[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string terminated = text.c_str();  // up to the first NUL

  TakeAllTokens(terminated);
  int32_t from = 0;
  int32_t to = 0;
  ParseIntRange(text, &from, &to);
  std::string key;
  std::vector<std::string> values;
  SplitKeyAndValues(text, ":=", ",", &key, &values);
  std::vector<std::pair<std::string, std::string>> pairs;
  SplitKeyValuePairs(text, "=", ";", &pairs);
  SplitCommaColonPairs(text, &pairs);

  CheckEscapingSplit(text);
  CheckBracketSplit(terminated, false);
  CheckBracketSplit(terminated, true);

  std::vector<int32_t> ints;
  const char* stop = ReadWhitespaceSeparatedInts(terminated.c_str(), &ints);
  if (stop < terminated.c_str() || stop > terminated.c_str() + terminated.size()) std::abort();
  std::vector<int64_t> longs;
  ReadWhitespaceSeparatedInt64s(terminated.c_str(), &longs);

  // Width runs from 1 to 40 (byte 39 gives 40, byte 40 gives 1 again) and limit from 0 to 4, where
  // 0 skips the line count check below.
  const int width = size == 0 ? 1 : 1 + data[0] % 40;
  const int limit = size < 2 ? 0 : data[1] % 5;
  std::vector<std::string> lines;
  WrapIntoLines(terminated.c_str(), width, limit, &lines);
  for (const std::string& line : lines) {
    // Only the last permitted line of a width below 4 exceeds it, by "...".
    const size_t allowed = width <= 3 ? width + 3 : width;
    if (line.size() > allowed) std::abort();
  }
  if (limit > 0 && lines.size() > static_cast<size_t>(limit)) std::abort();

  std::string shortened = text;
  ShortenAtWhitespace(&shortened, width);
  const size_t max_length = width;
  // The length that counts ends at the first NUL. With width 10, a 100-byte text whose NUL is at
  // offset 5 must come back unchanged, bytes after the NUL included.
  if (terminated.size() > max_length ? shortened.size() > max_length : shortened != text) {
    std::abort();
  }
  return 0;
}
