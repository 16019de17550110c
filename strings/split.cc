/*
 * Splits text into tokens, numbers, pairs, bracket-aware columns and CSV columns, and also wraps
 * and shortens text. Most public functions are thin: they choose a converter, a delimiter test or
 * an output action and pass it to a shared template. TakeNumber serves the typed token readers,
 * SplitEscaped the escaping splitters, WalkOutsideBrackets both bracket splitters and
 * ReadSeparated the number lists. The char* forms of the bracket and CSV splitters write into the
 * caller's line and return pointers into it, so that buffer must outlive the columns.
 */
#include "strings/split.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "port/c_locale.h"
#include "strings/internal/strtoint32.h"
#include "strings/util.h"

namespace {

// Tests ASCII white space only, so bytes of 0x80 and above never count, whatever the locale.
bool IsWhitespace(char c) { return absl::ascii_isspace(static_cast<unsigned char>(c)); }

bool IsDelimiter(const char* delimiters, char c) {
  // strchr also finds the terminating NUL, so without the first test '\0' would count as a
  // delimiter.
  return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// Converts the number at *cursor with convert(text, &end) and moves the
// cursor as the typed token readers do.
template <typename T, typename Convert>
bool TakeNumber(const char** cursor, const char* delimiters, T* value, Convert convert) {
  // The text was used up by an earlier call; *value is left untouched.
  if (*cursor == nullptr) return false;
  char* end = nullptr;
  *value = convert(*cursor, &end);
  // No number was read. *value has been overwritten by now, though the cursor has not moved.
  if (end == *cursor) return false;
  // Ending at the terminator gives a null cursor, while "12," leaves the cursor at an empty text.
  // The next call fails either way, but in the second case it still stores a value.
  if (*end == '\0') {
    *cursor = nullptr;
    return true;
  }
  // For "12x" with delimiter ",", *value is already 12, yet the call fails and the cursor stays at
  // "12x".
  if (!IsDelimiter(delimiters, *end)) return false;
  *cursor = end + 1;
  return true;
}

// This and the next three factories fix the base and give the converters the one convert(text,
// &end) shape that TakeNumber and ReadSeparated call.
auto Long32(int base) {
  return [base](const char* text, char** end) {
    return strings_internal::StrToLong32(text, end, base);
  };
}

auto ULong32(int base) {
  return [base](const char* text, char** end) {
    return strings_internal::StrToULong32(text, end, base);
  };
}

auto Int64(int base) {
  return [base](const char* text, char** end) {
    return orbin::port::CLocaleStrtoll(text, end, base);
  };
}

auto UInt64(int base) {
  return [base](const char* text, char** end) {
    return orbin::port::CLocaleStrtoull(text, end, base);
  };
}

// The shared walk of the escaping splitters; emit(token) receives every
// token, empty ones included.
template <typename IsDelimiterFn, typename Emit>
void SplitEscaped(absl::string_view text, const IsDelimiterFn& delimiter_check, const Emit& emit) {
  // The backslash test comes second in the loop, so a backslash delimiter would split and never
  // escape.
  ABSL_RAW_CHECK(!delimiter_check('\\'), "\\ is not allowed as a delimiter.");
  std::string token;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (delimiter_check(c)) {
      // The token is cleared right after, so emit must copy what it wants to keep.
      emit(token);
      token.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      // With ',' as the delimiter, "a\,b" gives "a,b", while "a\nb" keeps its backslash. A
      // backslash at the very end has no next character and is kept by the last branch.
      if (next != '\\' && !delimiter_check(next)) token.push_back(c);
      token.push_back(next);
    } else {
      token.push_back(c);
    }
  }
  // Runs even when the token is empty, so "a," yields "a" and ""; the emitter decides whether
  // empty tokens count.
  emit(token);
}

auto OneDelimiter(char delimiter) {
  return [delimiter](char c) { return c == delimiter; };
}

auto SetDelimiters(const ByteSet& delimiters) {
  // Captures the set by reference, so the returned test must not outlive it. The callers here use
  // it within a single call.
  return [&delimiters](char c) { return delimiters.Contains(c); };
}

auto AppendNonEmpty(std::vector<std::string>* out) {
  return [out](const std::string& token) {
    if (!token.empty()) out->push_back(token);
  };
}

auto AppendAll(std::vector<std::string>* out) {
  return [out](const std::string& token) { out->push_back(token); };
}

auto InsertNonEmpty(std::set<std::string>* out) {
  return [out](const std::string& token) {
    if (!token.empty()) out->insert(token);
  };
}

// The closing character that opening c expects, or '\0' when c opens
// nothing. Pairs are read two characters at a time; an odd last character
// pairs with itself.
char ClosingFor(const char* brackets, char c) {
  for (const char* p = brackets; *p != '\0'; p += 2) {
    const char closing = p[1] == '\0' ? p[0] : p[1];
    if (*p == c) return closing;
    // An odd last character has just been compared; stepping on by two would pass the terminator.
    if (p[1] == '\0') break;
  }
  return '\0';
}

bool IsClosing(const char* brackets, char c) {
  for (const char* p = brackets; *p != '\0'; p += 2) {
    const char closing = p[1] == '\0' ? p[0] : p[1];
    if (closing == c) return true;
    if (p[1] == '\0') break;
  }
  return false;
}

// Walks line and calls split(index) for each delimiter outside brackets.
// Returns the index where the walk failed, or npos.
template <typename Split>
size_t WalkOutsideBrackets(absl::string_view line, char delimiter, const char* brackets,
                           bool escapes, const Split& split) {
  // A stack of the closing characters still awaited, innermost at the back. The delimiter splits
  // only while it is empty.
  std::string expected_closings;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escapes && c == '\\') {
      // Skips the escaped character, so an escaped bracket or delimiter has no effect, inside
      // brackets or out.
      if (i + 1 < line.size()) ++i;
      continue;
    }
    if (c == delimiter && expected_closings.empty()) {
      split(i);
    } else if (!expected_closings.empty() && c == expected_closings.back()) {
      // Tested before the opening case, so that a character paired with itself, such as a quote,
      // closes its bracket instead of opening another.
      expected_closings.pop_back();
    } else if (const char closing = ClosingFor(brackets, c)) {
      expected_closings.push_back(closing);
    } else if (IsClosing(brackets, c)) {
      // A closing character that is not the one awaited: with brackets "()[]", the text "(]" fails
      // at index 1.
      return i;
    }
  }
  // Brackets left open are reported as line.size(), an index no character has, which keeps this
  // apart from npos for success.
  return expected_closings.empty() ? absl::string_view::npos : line.size();
}

template <typename T, typename Convert>
const char* ReadSeparated(const char* text, std::vector<T>* values, Convert convert) {
  const char* p = text;
  while (true) {
    char* end = nullptr;
    const T value = convert(p, &end);
    // No number here. The position returned is before any white space the converter skipped, so "1
    // " stops at the space.
    if (end == p) return p;
    values->push_back(value);
    p = end;
    // The number just read is already stored: "1 2x" appends 1 and 2 and returns a pointer to "x".
    if (!IsWhitespace(*p)) return p;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens.

std::string TakeToken(const char** cursor, const char* delimiters) {
  const char* start = *cursor;
  if (start == nullptr) return std::string();
  // The first test keeps an empty delimiter list away from strchr, which would find the
  // terminator; strpbrk then returns null and the whole rest is the token.
  const char* stop = delimiters[0] != '\0' && delimiters[1] == '\0'
                         ? std::strchr(start, delimiters[0])
                         : std::strpbrk(start, delimiters);
  if (stop == nullptr) {
    *cursor = nullptr;
    return std::string(start);
  }
  *cursor = stop + 1;
  return std::string(start, stop - start);
}

bool TakeInt32Token(const char** cursor, const char* delimiters, int32_t* value) {
  // Base 0 lets the prefix decide: "0x1F" reads as 31 and "010" as 8.
  return TakeNumber(cursor, delimiters, value, Long32(0));
}

bool TakeLongToken(const char** cursor, const char* delimiters, int32_t* value) {
  return TakeNumber(cursor, delimiters, value, Long32(0));
}

bool TakeUInt32Token(const char** cursor, const char* delimiters, uint32_t* value) {
  return TakeNumber(cursor, delimiters, value, ULong32(0));
}

bool TakeInt64Token(const char** cursor, const char* delimiters, int64_t* value) {
  return TakeNumber(cursor, delimiters, value, Int64(0));
}

bool TakeUInt64Token(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNumber(cursor, delimiters, value, UInt64(0));
}

bool TakeDoubleToken(const char** cursor, const char* delimiters, double* value) {
  return TakeNumber(cursor, delimiters, value, orbin::port::CLocaleStrtod);
}

bool TakeFloatToken(const char** cursor, const char* delimiters, float* value) {
  return TakeNumber(cursor, delimiters, value, orbin::port::CLocaleStrtof);
}

bool TakeDecimalInt32Token(const char** cursor, const char* delimiters, int32_t* value) {
  // Base 10 reads "010" as 10. In "0x1F" it stops after the 0, so the call fails unless 'x' is a
  // delimiter.
  return TakeNumber(cursor, delimiters, value, Long32(10));
}

bool TakeDecimalLongToken(const char** cursor, const char* delimiters, int32_t* value) {
  return TakeNumber(cursor, delimiters, value, Long32(10));
}

bool TakeDecimalUInt32Token(const char** cursor, const char* delimiters, uint32_t* value) {
  return TakeNumber(cursor, delimiters, value, ULong32(10));
}

bool TakeDecimalInt64Token(const char** cursor, const char* delimiters, int64_t* value) {
  return TakeNumber(cursor, delimiters, value, Int64(10));
}

bool TakeDecimalUInt64Token(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNumber(cursor, delimiters, value, UInt64(10));
}

bool TakeHexUInt32Token(const char** cursor, const char* delimiters, uint32_t* value) {
  // In base 16 the prefix is optional: "1F" and "0x1F" both read as 31.
  return TakeNumber(cursor, delimiters, value, ULong32(16));
}

bool TakeHexUInt64Token(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNumber(cursor, delimiters, value, UInt64(16));
}

bool ParseIntRange(absl::string_view text, int32_t* from, int32_t* to) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsWhitespace(text[i])) {
      // Text that starts with white space becomes empty here, so the call succeeds and stores
      // nothing.
      text = text.substr(0, i);
      break;
    }
  }
  // The first dash is the separator, never a sign: "-5" sets only *to, to 5, while "3--7" sets
  // *from to 3 and *to to -7.
  const size_t dash = text.find('-');
  const absl::string_view first = dash == absl::string_view::npos ? text : text.substr(0, dash);
  const absl::string_view second =
      dash == absl::string_view::npos ? absl::string_view() : text.substr(dash + 1);
  // Both parts are parsed into locals first, so a bad second part, as in "3-x", leaves *from
  // unchanged.
  int32_t first_value = 0;
  int32_t second_value = 0;
  if (!first.empty() && !absl::SimpleAtoi(first, &first_value)) return false;
  if (!second.empty() && !absl::SimpleAtoi(second, &second_value)) return false;
  if (!first.empty()) *from = first_value;
  if (!second.empty()) *to = second_value;
  return true;
}

// ---------------------------------------------------------------------------
// Keys and values.

bool SplitKeyAndValues(absl::string_view line, absl::string_view key_delimiters,
                       absl::string_view value_delimiters, std::string* key,
                       std::vector<std::string>* values) {
  key->clear();
  values->clear();
  const size_t key_end = key_delimiters.empty() ? absl::string_view::npos
                                                : line.find_first_of(key_delimiters);
  if (line.empty() || key_end == absl::string_view::npos) {
    VLOG(1) << "cannot parse key from line: " << line;
    return false;
  }
  // The key may be empty, as in "=v". It also stays set when the value turns out to be missing
  // below.
  key->assign(line.data(), key_end);
  // A run of key delimiters counts as one: "a==1" with "=" gives the value "1".
  const size_t value_start = line.find_first_not_of(key_delimiters, key_end);
  if (value_start == absl::string_view::npos) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  const absl::string_view rest = line.substr(value_start);
  if (value_delimiters.empty()) {
    values->emplace_back(rest);
    return true;
  }
  *values = absl::StrSplit(rest, absl::ByAnyChar(value_delimiters), absl::SkipEmpty());
  // Happens when the rest holds nothing but value delimiters, as in "a=,," split with ",".
  if (values->empty()) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  return true;
}

bool SplitKeyValuePairs(absl::string_view line, absl::string_view key_delimiters,
                        absl::string_view pair_delimiters,
                        std::vector<std::pair<std::string, std::string>>* pairs) {
  pairs->clear();
  std::vector<absl::string_view> pieces;
  if (pair_delimiters.empty()) {
    // The whole line is one piece even when empty, so an empty line then fails and adds an empty
    // pair; with pair delimiters it adds none and succeeds.
    pieces.push_back(line);
  } else {
    pieces = absl::StrSplit(line, absl::ByAnyChar(pair_delimiters), absl::SkipEmpty());
  }
  bool all_good = true;
  for (const absl::string_view piece : pieces) {
    std::string key;
    std::vector<std::string> values;
    // &= does not short-circuit, so later pieces are still parsed after a failure. The empty value
    // delimiters leave at most one value.
    all_good &= SplitKeyAndValues(piece, key_delimiters, "", &key, &values);
    pairs->emplace_back(std::move(key), values.empty() ? std::string() : std::move(values[0]));
  }
  return all_good;
}

bool SplitCommaColonPairs(absl::string_view text,
                          std::vector<std::pair<std::string, std::string>>* pairs) {
  for (const absl::string_view piece : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    const std::vector<absl::string_view> parts = absl::StrSplit(piece, ':');
    // Both "a" and "a:1:2" fail here, but ":" passes as an empty key with an empty value.
    if (parts.size() != 2) return false;
    pairs->emplace_back(std::string(parts[0]), std::string(parts[1]));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Splitting with backslash escapes.

void SplitWithEscapes(absl::string_view text, char delimiter, std::vector<std::string>* out) {
  SplitEscaped(text, OneDelimiter(delimiter), AppendNonEmpty(out));
}

void SplitWithEscapes(absl::string_view text, const ByteSet& delimiters,
                      std::vector<std::string>* out) {
  SplitEscaped(text, SetDelimiters(delimiters), AppendNonEmpty(out));
}

void SplitWithEscapesAllowEmpty(absl::string_view text, char delimiter,
                                std::vector<std::string>* out) {
  SplitEscaped(text, OneDelimiter(delimiter), AppendAll(out));
}

void SplitWithEscapesAllowEmpty(absl::string_view text, const ByteSet& delimiters,
                                std::vector<std::string>* out) {
  SplitEscaped(text, SetDelimiters(delimiters), AppendAll(out));
}

void SplitWithEscapesIntoSet(absl::string_view text, char delimiter, std::set<std::string>* out) {
  SplitEscaped(text, OneDelimiter(delimiter), InsertNonEmpty(out));
}

void SplitWithEscapesIntoSet(absl::string_view text, const ByteSet& delimiters,
                             std::set<std::string>* out) {
  SplitEscaped(text, SetDelimiters(delimiters), InsertNonEmpty(out));
}

// ---------------------------------------------------------------------------
// Splitting outside brackets.

const char* SplitOutsideBrackets(char* line, char delimiter, const char* brackets,
                                 std::vector<char*>* cols, bool escapes) {
  ABSL_RAW_CHECK(cols != nullptr, "");
  // The first column starts at the line itself, so an empty line still gives one empty column.
  cols->push_back(line);
  const size_t failed =
      WalkOutsideBrackets(line, delimiter, brackets, escapes, [line, cols](size_t at) {
        // The walk runs over a view whose length was measured before any NUL was written, so these
        // writes do not cut it short. They remain in the line if the walk fails later.
        line[at] = '\0';
        cols->push_back(line + at + 1);
      });
  return failed == absl::string_view::npos ? nullptr : line + failed;
}

bool SplitOutsideBrackets(absl::string_view line, char delimiter, const char* brackets,
                          std::vector<absl::string_view>* cols, bool escapes) {
  ABSL_RAW_CHECK(cols != nullptr, "");
  cols->push_back(line);
  const size_t failed =
      WalkOutsideBrackets(line, delimiter, brackets, escapes, [line, cols](size_t at) {
        absl::string_view& last = cols->back();
        // The last column always reaches to the end of the line until a delimiter trims it. In
        // "a,(b,c),d" the split at index 7 cuts the column starting at 2 to five bytes, "(b,c)".
        // The reference must not be used after push_back, which may move the elements.
        last = last.substr(0, line.data() + at - last.data());
        cols->push_back(line.substr(at + 1));
      });
  return failed == absl::string_view::npos;
}

// ---------------------------------------------------------------------------
// Lists of numbers, wrapping and shortening.

const char* ReadWhitespaceSeparatedInts(const char* text, std::vector<int32_t>* values) {
  return ReadSeparated(text, values, Long32(10));
}

const char* ReadWhitespaceSeparatedInt64s(const char* text, std::vector<int64_t>* values) {
  return ReadSeparated(text, values, Int64(10));
}

void WrapIntoLines(const char* text, int width, int line_limit, std::vector<std::string>* lines) {
  if (width <= 0) return;
  const size_t n = width;
  const char* line = text;
  while (true) {
    // The rest fits and ends the loop. Empty text therefore gives one empty line.
    if (std::strlen(line) <= n) {
      lines->push_back(line);
      return;
    }
    const bool last_permitted =
        line_limit > 0 && lines->size() == static_cast<size_t>(line_limit - 1);
    // Leaves three bytes for the "..." added below.
    const size_t cut = last_permitted && n > 3 ? n - 3 : n;
    // The search for white space goes back to n - 12 but never below 1, so each line takes at
    // least one byte and the loop moves forward. Width 20 searches from 20 down to 8, and the last
    // permitted line from 17 down to 8.
    const size_t lowest = cut >= 12 && n - 12 > 1 ? n - 12 : 1;
    size_t end = cut;
    for (size_t i = cut; i >= lowest; --i) {
      // Index cut is within the text, since the rest is longer than n. If no white space is found,
      // the line is cut at cut, inside a word.
      if (IsWhitespace(line[i])) {
        end = i;
        break;
      }
    }
    lines->emplace_back(line, end);
    line += end;
    if (last_permitted) {
      lines->back() += "...";
      return;
    }
  }
}

void ShortenAtWhitespace(std::string* text, size_t max_length) {
  // Bytes after an embedded NUL do not count towards the length; text that fits is left as it is,
  // those bytes included.
  const size_t length = strnlen(text->c_str(), text->size());
  if (length <= max_length) return;
  const size_t target = max_length >= 4 ? max_length - 3 : max_length;
  // For max_length 20 the target is 17 and white space is looked for from 17 down to 9. Below 15
  // the search goes down to 1; index 0 is never a cut.
  const size_t limit = target >= 12 ? max_length - 12 : 0;
  size_t cut = target;
  for (size_t i = target; i > limit && i > 0; --i) {
    if (IsWhitespace((*text)[i])) {
      cut = i;
      break;
    }
  }
  text->resize(cut);
  if (max_length >= 4) text->append("...");
}

// ---------------------------------------------------------------------------
// CSV lines.

void ParseCsvLineInPlaceWithDelimiter(char* line, char delimiter, std::vector<char*>* columns) {
  if (*line == '\0') return;
  // Excludes the delimiter, so that with a tab delimiter two tabs in a row still enclose an empty
  // column.
  const auto skippable = [delimiter](char c) { return IsWhitespace(c) && c != delimiter; };
  char* p = line;
  while (true) {
    while (skippable(*p)) ++p;
    char* start = p;
    char* end = p;
    if (delimiter == ',' && *p == '"') {
      // From here p reads and end writes. Each doubled quote puts end one byte further behind p,
      // so the text is compacted in place without overwriting unread bytes.
      start = end = ++p;
      while (*p != '\0') {
        if (*p == '"') {
          // A single quote closes the column. Without one, the column runs to the end of the line
          // and may contain commas.
          if (p[1] != '"') break;
          ++p;  // a doubled quote stands for one
        }
        *end++ = *p++;
      }
      while (*p != '\0' && *p != ',') ++p;
    } else {
      while (*p != '\0' && *p != delimiter) ++p;
      end = p;
      while (end > start && skippable(end[-1])) --end;
    }
    // Must be read before the NUL is written: in an unquoted column with nothing trimmed, end
    // equals p and the write replaces the delimiter.
    const bool at_delimiter = *p != '\0';
    *end = '\0';
    columns->push_back(start);
    if (!at_delimiter) return;
    ++p;
    if (*p == '\0') {
      // The empty last column points at the line's own terminator.
      columns->push_back(p);
      return;
    }
  }
}

void ParseCsvLineInPlace(char* line, std::vector<char*>* columns) {
  ParseCsvLineInPlaceWithDelimiter(line, ',', columns);
}

void ParseCsvLineToStrings(absl::string_view line, char delimiter,
                           std::vector<std::string>* columns) {
  if (line.data() == nullptr) return;
  // The parser writes into its input, so it works on a private copy, which is released as an
  // array.
  const std::unique_ptr<char[]> copy(CopyCStringN(line.data(), line.size()));
  std::vector<char*> starts;
  ParseCsvLineInPlaceWithDelimiter(copy.get(), delimiter, &starts);
  // The starts point into the copy, so the strings are built before it is freed.
  for (const char* start : starts) columns->emplace_back(start);
}
