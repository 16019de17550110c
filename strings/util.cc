/*
 * Works on byte strings: reads number prefixes, strips and collapses characters, searches, walks
 * tokens and identifiers, and builds keys for ordered stores. Removing single characters compacts
 * the text in place, with a write position that never passes the read position. The std::string
 * overloads for dropping leading or trailing characters scan through a string_view and then trim
 * the string by the count returned. Character classes come from the ASCII helpers at the top, so
 * the host locale does not affect them. The functions keep no state between calls.
 */
#include "strings/util.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "port/c_locale.h"
#include "strings/internal/strtoint32.h"
#include "strings/memutil.h"

namespace {

bool IsWhitespace(char c) { return absl::ascii_isspace(static_cast<unsigned char>(c)); }
bool IsAlnum(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }
bool IsIdentifierStart(char c) {
  return absl::ascii_isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentifierChar(char c) { return IsAlnum(c) || c == '_'; }
char Lower(char c) { return absl::ascii_tolower(static_cast<unsigned char>(c)); }
// strchr also finds the terminator of set, so without the first test a NUL would count as a member
// of every set.
bool InCString(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Runs a strtol-style converter on a copy, because a string_view need not end in a NUL and the
// converter needs one. The end pointer leads into that copy, so it is turned into an offset while
// the copy is alive. consumed may be null.
template <typename T, typename Convert>
T ReadPrefix(absl::string_view text, size_t* consumed, Convert convert) {
  const std::string copy(text);
  char* end = nullptr;
  const T value = convert(copy.c_str(), &end);
  if (consumed != nullptr) *consumed = end - copy.c_str();
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Number prefixes.

int32_t ReadInt32Prefix(absl::string_view text, size_t* consumed, int base) {
  return ReadPrefix<int32_t>(text, consumed, [base](const char* s, char** end) {
    return strings_internal::StrToLong32(s, end, base);
  });
}

int64_t ReadInt64Prefix(absl::string_view text, size_t* consumed, int base) {
  return ReadPrefix<int64_t>(text, consumed, [base](const char* s, char** end) {
    return orbin::port::CLocaleStrtoll(s, end, base);
  });
}

// ---------------------------------------------------------------------------
// Removing parts of a string.

bool DropTrailingNewline(std::string* text) {
  // A '\r' goes only together with a '\n' after it: "a\r\n" becomes "a", while "a\r" is left alone
  // and "a\n\n" loses one newline.
  if (text->empty() || text->back() != '\n') return false;
  text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return true;
}

// Pairs each opener with the nearest closer, without nesting: with parentheses "a(b(c)d)e" becomes
// "ad)e". The search resumes at the same index because the following text has moved there. An
// opener without a closer ends the work and stays in the text.
void RemoveBracketedSpans(char left, char right, std::string* text) {
  size_t from = 0;
  while ((from = text->find(left, from)) != std::string::npos) {
    const size_t close = text->find(right, from + 1);
    if (close == std::string::npos) return;
    text->erase(from, close - from + 1);
  }
}

void RemoveCurlyBracedSpans(std::string* text) { RemoveBracketedSpans('{', '}', text); }

void RemoveMarkupTags(std::string* text) {
  size_t from = 0;
  while ((from = text->find('<', from)) != std::string::npos) {
    const size_t close = text->find('>', from + 1);
    // Unlike RemoveBracketedSpans, an unclosed '<' takes the rest of the text with it: "a<b"
    // becomes "a".
    text->erase(from, close == std::string::npos ? std::string::npos : close - from + 1);
  }
}

std::string WithoutMarkupTags(absl::string_view text) {
  std::string copy(text);
  RemoveMarkupTags(&copy);
  return copy;
}

size_t DropLeadingCharsInSet(absl::string_view* text, absl::string_view set) {
  size_t count = 0;
  while (count < text->size() && set.find((*text)[count]) != absl::string_view::npos) ++count;
  text->remove_prefix(count);
  return count;
}

size_t DropLeadingCharsInSet(std::string* text, absl::string_view set) {
  absl::string_view view(*text);
  const size_t count = DropLeadingCharsInSet(&view, set);
  text->erase(0, count);
  return count;
}

size_t DropTrailingCharsInSet(absl::string_view* text, absl::string_view set) {
  size_t count = 0;
  // The size test must come first: it keeps the unsigned index from wrapping below zero when all
  // characters are in the set or the text is empty.
  while (count < text->size() &&
         set.find((*text)[text->size() - 1 - count]) != absl::string_view::npos) {
    ++count;
  }
  text->remove_suffix(count);
  return count;
}

size_t DropTrailingCharsInSet(std::string* text, absl::string_view set) {
  absl::string_view view(*text);
  const size_t count = DropTrailingCharsInSet(&view, set);
  text->resize(text->size() - count);
  return count;
}

// Copying forward in place is sound because out never gets ahead of in. Removing 'a' from "banana"
// leaves "bnn" and returns 3, the new length.
size_t RemoveCharInPlace(char* text, char c) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in != c) *out++ = *in;
  }
  *out = '\0';
  return out - text;
}

// Works by length alone, so NULs are ordinary bytes, which RemoveNulBytes relies on. No terminator
// is written, and the bytes after the returned count keep old contents, so the caller must cut the
// range.
ptrdiff_t RemoveCharFromRange(char* data, ptrdiff_t length, char c) {
  ptrdiff_t kept = 0;
  for (ptrdiff_t i = 0; i < length; ++i) {
    if (data[i] != c) data[kept++] = data[i];
  }
  return kept;
}

size_t RemoveCharsInSetInPlace(char* text, const char* set) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (!InCString(set, *in)) *out++ = *in;
  }
  *out = '\0';
  return out - text;
}

size_t RemoveCharsInSet(std::string* text, absl::string_view set) {
  if (set.empty() || text->empty()) return text->size();
  size_t kept = 0;
  for (const char c : *text) {
    if (set.find(c) == absl::string_view::npos) (*text)[kept++] = c;
  }
  text->resize(kept);
  return kept;
}

// Returns the number removed, not the new length. Text before start is neither changed nor
// compared with: for "aaab", 'a' and start 1, the 'a' at index 1 stays, the one at index 2 goes,
// and the result is "aab" with 1 removed.
size_t CollapseRepeats(std::string* text, char c, ptrdiff_t start) {
  const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
  if (from >= text->size()) return 0;
  size_t kept = from;
  for (size_t i = from; i < text->size(); ++i) {
    const char current = (*text)[i];
    if (current == c && kept > from && (*text)[kept - 1] == c) continue;
    (*text)[kept++] = current;
  }
  const size_t removed = text->size() - kept;
  text->resize(kept);
  return removed;
}

// A run becomes the first character of set, written only when a later character follows, so runs
// at either end vanish. With set " ,", the text ", a ,b " becomes "a b".
void CollapseSetRuns(std::string* text, absl::string_view set) {
  if (set.empty()) return;
  std::string result;
  bool in_run = false;
  for (const char c : *text) {
    if (set.find(c) != absl::string_view::npos) {
      in_run = true;
      continue;
    }
    if (in_run && !result.empty()) result.push_back(set[0]);
    in_run = false;
    result.push_back(c);
  }
  text->swap(result);
}

void RemoveNulBytes(std::string* text) {
  text->resize(RemoveCharFromRange(text->data(), text->size(), '\0'));
}

// ---------------------------------------------------------------------------
// Prefixes, suffixes and occurrences.

const char* FindInPrefix(const char* haystack, const char* needle, ptrdiff_t length) {
  // An empty needle is found even when length is zero or negative, so this test has to precede the
  // next.
  if (*needle == '\0') return haystack;
  if (length <= 0) return nullptr;
  return MemFind(haystack, strnlen(haystack, length), needle, std::strlen(needle));
}

const char* AfterPrefix(const char* text, ptrdiff_t text_length, const char* prefix,
                        ptrdiff_t prefix_length) {
  // Rejecting a negative prefix_length here matters because strncmp takes an unsigned count, and a
  // negative one would turn into a huge bound.
  if (prefix_length < 0 || text_length < prefix_length) return nullptr;
  return std::strncmp(text, prefix, prefix_length) == 0 ? text + prefix_length : nullptr;
}

const char* AfterPrefixIgnoringCase(const char* text, ptrdiff_t text_length, const char* prefix,
                                    ptrdiff_t prefix_length) {
  if (prefix_length < 0 || text_length < prefix_length) return nullptr;
  for (ptrdiff_t i = 0; i < prefix_length; ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return nullptr;
    if (text[i] == '\0') break;  // both end here
  }
  return text + prefix_length;
}

const char* SuffixStart(const char* text, ptrdiff_t text_length, const char* suffix,
                        ptrdiff_t suffix_length) {
  if (suffix_length < 0 || text_length < suffix_length) return nullptr;
  const char* start = text + (text_length - suffix_length);
  return std::memcmp(start, suffix, suffix_length) == 0 ? start : nullptr;
}

const char* SuffixStartIgnoringCase(const char* text, ptrdiff_t text_length, const char* suffix,
                                    ptrdiff_t suffix_length) {
  if (suffix_length < 0 || text_length < suffix_length) return nullptr;
  const char* start = text + (text_length - suffix_length);
  return MemCaseCompare(start, suffix, suffix_length) == 0 ? start : nullptr;
}

const char* SuffixStartIgnoringCase(const char* text, const char* suffix) {
  return SuffixStartIgnoringCase(text, std::strlen(text), suffix, std::strlen(suffix));
}

const char* NthOccurrence(const char* text, char c, int n) {
  if (text == nullptr || n <= 0) return text;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == c && --n == 0) return p;
  }
  return nullptr;
}

// Falls back to the last occurrence when there are fewer than n, and to null when there are none.
// An n of 0 drops to -1 at the first match, so it also yields the last.
const char* NthOccurrenceOrLast(const char* text, char c, int n) {
  if (text == nullptr) return nullptr;
  const char* last = nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != c) continue;
    last = p;
    if (--n == 0) return p;
  }
  return last;
}

// ---------------------------------------------------------------------------
// ASCII tests and case-insensitive searches.

bool IsAsciiRange(const char* data, ptrdiff_t length) {
  for (ptrdiff_t i = 0; i < length; ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
  }
  return true;
}

bool IsPrintableAsciiText(absl::string_view text) {
  for (const char c : text) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

const char* FindIgnoringCase(const char* haystack, const char* needle) {
  return MemCaseFind(haystack, std::strlen(haystack), needle, std::strlen(needle));
}

const char* FindIgnoringCaseWithin(const char* haystack, const char* needle, ptrdiff_t length) {
  const size_t limit = length > 0 ? strnlen(haystack, length) : 0;
  return MemCaseFind(haystack, limit, needle, std::strlen(needle));
}

// Matches c exactly but its surroundings without regard to case, and returns where the prefix
// begins, not where c is. The loop bounds keep both contexts within length: in "xA=1;" with prefix
// "a", '=' and suffix "1", the match at index 2 returns start + 1.
const char* FindCharWithContext(const char* start, const char* prefix, char c,
                                const char* suffix, ptrdiff_t length) {
  const ptrdiff_t prefix_length = prefix == nullptr ? 0 : std::strlen(prefix);
  const ptrdiff_t suffix_length = suffix == nullptr ? 0 : std::strlen(suffix);
  for (ptrdiff_t at = prefix_length; at + suffix_length < length; ++at) {
    if (start[at] != c) continue;
    const char* context = start + at - prefix_length;
    if (MemCaseCompare(context, prefix, prefix_length) == 0 &&
        MemCaseCompare(start + at + 1, suffix, suffix_length) == 0) {
      return context;
    }
  }
  return nullptr;
}

// Compares only letters and digits and skips everything between them on both sides, so "foo-bar"
// is found in "x Foo.Bar" at offset 2. A needle without letters or digits matches at once. A start
// must itself be a letter or digit, so the result points at the first matched character.
const char* FindAlnumIgnoringCase(const char* haystack, const char* needle) {
  std::string wanted;
  for (const char* p = needle; *p != '\0'; ++p) {
    if (IsAlnum(*p)) wanted.push_back(Lower(*p));
  }
  if (wanted.empty()) return haystack;
  for (const char* start = haystack; *start != '\0'; ++start) {
    if (!IsAlnum(*start) || Lower(*start) != wanted[0]) continue;
    size_t matched = 1;
    for (const char* p = start + 1; matched < wanted.size() && *p != '\0'; ++p) {
      if (!IsAlnum(*p)) continue;
      if (Lower(*p) != wanted[matched]) break;
      ++matched;
    }
    if (matched == wanted.size()) return start;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Substrings and list elements.

int CountSubstring(absl::string_view text, absl::string_view substring) {
  ABSL_RAW_CHECK(substring.length() > 0, "");
  int count = 0;
  // Moving on by one, not by the substring's length, counts overlapping matches: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(substring); at != absl::string_view::npos;
       at = text.find(substring, at + 1)) {
    ++count;
  }
  return count;
}

// An element counts only when bounded by delimiters or the ends of the list, hence the four cases:
// whole list, first, inner and last. For "b" in "ab,b,c", the search for ",b," hits index 2 and
// the result is list + 3, past the delimiter; the b in "ab" does not match.
const char* FindListElement(const char* list, const char* element, char delimiter) {
  if (list == nullptr || element == nullptr) return nullptr;
  if (*element == '\0') return list;
  const absl::string_view whole(list);
  const std::string with_delimiter = std::string(element) + delimiter;
  const std::string enclosed = std::string(1, delimiter) + with_delimiter;
  const absl::string_view after_delimiter = absl::string_view(enclosed).substr(0, enclosed.size() - 1);
  if (whole == element) return list;
  if (whole.substr(0, with_delimiter.size()) == with_delimiter) return list;
  const size_t inner = whole.find(enclosed);
  if (inner != absl::string_view::npos) return list + inner + 1;
  if (whole.size() >= after_delimiter.size() &&
      whole.substr(whole.size() - after_delimiter.size()) == after_delimiter) {
    return list + whole.size() - after_delimiter.size() + 1;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Tokens.

char* SeparateToken(char** cursor, const char* delimiters) {
  char* token = *cursor;
  if (token == nullptr) return nullptr;
  char* stop = token + std::strcspn(token, delimiters);
  if (*stop == '\0') {
    *cursor = nullptr;
  } else {
    *stop = '\0';
    *cursor = stop + 1;
  }
  return token;
}

// The copy comes from new[], so the caller must release it with delete[].
char* CopyCString(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = new char[size];
  std::memcpy(copy, text, size);
  return copy;
}

char* CopyCStringN(const char* bytes, size_t len) {
  if (bytes == nullptr) return nullptr;
  char* copy = new char[len + 1];
  // Stops at the first NUL, so bytes after it are not read. The rest is zero-filled: "abc" with
  // len 5 gives three characters and three NULs.
  const size_t used = strnlen(bytes, len);
  std::memcpy(copy, bytes, used);
  std::memset(copy + used, 0, len + 1 - used);
  return copy;
}

// The token runs from the result to *end_ptr, which can be passed back as text to get the next
// one. When there is no token, *end_ptr is left as it was.
const char* NextWhitespaceToken(const char* text, const char** end_ptr) {
  ABSL_RAW_CHECK(end_ptr != nullptr, "Precondition violated");
  if (text == nullptr) return nullptr;
  while (IsWhitespace(*text)) ++text;
  if (*text == '\0') return nullptr;
  const char* end = text;
  while (*end != '\0' && !IsWhitespace(*end)) ++end;
  *end_ptr = end;
  return text;
}

absl::string_view FirstWhitespaceToken(absl::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsWhitespace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsWhitespace(text[end])) ++end;
  return text.substr(start, end - start);
}

// ---------------------------------------------------------------------------
// Identifiers.

const char* SkipIdentifier(const char* text) {
  if (text == nullptr || !IsIdentifierStart(*text)) return nullptr;
  ++text;
  while (IsIdentifierChar(*text)) ++text;
  return text;
}

bool IsIdentifier(const char* text) {
  const char* end = SkipIdentifier(text);
  return end != nullptr && *end == '\0';
}

bool ConsumeIdentifier(absl::string_view* text) {
  if (text->empty() || !IsIdentifierStart(text->front())) return false;
  size_t end = 1;
  while (end < text->size() && IsIdentifierChar((*text)[end])) ++end;
  text->remove_prefix(end);
  return true;
}

// The identifier is removed even when the answer is false: "ab-" fails and leaves "-" in text.
bool ConsumeWholeIdentifier(absl::string_view* text) {
  return ConsumeIdentifier(text) && text->empty();
}

// ---------------------------------------------------------------------------
// Positions and line breaks.

void InsertEvery(std::string* text, int interval, absl::string_view separator) {
  if (interval <= 0 || separator.empty() || text->size() <= static_cast<size_t>(interval)) return;
  const size_t step = interval;
  std::string result;
  // One separator goes between chunks and none after the last, hence size minus one: "abcdef" with
  // interval 2 needs 5 / 2 = 2 separators, giving "ab-cd-ef" for "-".
  result.reserve(text->size() + (text->size() - 1) / step * separator.size());
  size_t at = 0;
  for (; at + step < text->size(); at += step) {
    result.append(*text, at, step);
    result.append(separator.data(), separator.size());
  }
  result.append(*text, at, std::string::npos);
  text->swap(result);
}

size_t FindNth(absl::string_view text, char c, int n) {
  if (n <= 0) return absl::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c && --n == 0) return i;
  }
  return absl::string_view::npos;
}

size_t RFindNth(absl::string_view text, char c, int n) {
  if (n <= 0) return absl::string_view::npos;
  // The index is tested before it is lowered, so position 0 is visited and the unsigned value
  // never wraps inside the body.
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == c && --n == 0) return i;
  }
  return absl::string_view::npos;
}

// Treats "\r\n" as one break of two characters. Without a break the result is an empty view at the
// end of text, so its position is still usable.
absl::string_view FindLineBreak(absl::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return text.substr(i, 1);
    if (text[i] == '\r') {
      return text.substr(i, i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
    }
  }
  return text.substr(text.size());
}

bool HasWhitespace(absl::string_view text) {
  for (const char c : text) {
    if (IsWhitespace(c)) return true;
  }
  return false;
}

bool IsAllWhitespace(absl::string_view text) {
  for (const char c : text) {
    if (!IsWhitespace(c)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Keys for ordered stores.

void MakePrefixSuccessor(std::string* key) {
  while (!key->empty() && static_cast<unsigned char>(key->back()) == 0xFF) key->pop_back();
  // A 0xFF byte cannot be raised, so trailing ones are dropped first: "a\xFF" becomes "b". A key
  // of nothing but 0xFF ends up empty, since no key sorts above all strings with that prefix.
  if (!key->empty()) key->back() = static_cast<char>(static_cast<unsigned char>(key->back()) + 1);
}

std::string StringWithNul(absl::string_view text) {
  std::string result(text);
  result.push_back('\0');
  return result;
}

// Shortens start to a key that still sorts below limit: "abcdef" and "abzz" differ at index 2, so
// "abd" replaces start. With limit "abd" the candidate is not below it, and result stays equal to
// start. The same happens when raising the byte would overflow or save no length.
void ShortestSeparator(absl::string_view start, absl::string_view limit, std::string* result) {
  result->assign(start.data(), start.size());
  const size_t shorter = std::min(start.size(), limit.size());
  size_t differ = 0;
  while (differ < shorter && start[differ] == limit[differ]) ++differ;
  if (differ == shorter) return;  // empty, or one a prefix of the other
  const unsigned char byte = start[differ];
  if (byte == 0xFF || differ + 1 == start.size()) return;
  std::string candidate(start.substr(0, differ));
  candidate.push_back(static_cast<char>(byte + 1));
  if (absl::string_view(candidate) < limit) result->swap(candidate);
}

// ---------------------------------------------------------------------------
// Formatting and reading.

int SafeSnprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return length >= 0 && static_cast<size_t>(length) < size ? length : 0;
}

bool ReadUntil(FILE* file, std::string* out, char delimiter) {
  out->clear();
  // getc returns bytes as 0 to 255, so a delimiter with a negative char value would never match
  // without the cast.
  const int wanted = static_cast<unsigned char>(delimiter);
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    if (c == wanted) return true;
    out->push_back(static_cast<char>(c));
  }
  // Text after the last delimiter is still in out here: for "a\nb" and '\n', the second call
  // returns false with "b".
  return false;
}
