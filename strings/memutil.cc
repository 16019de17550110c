/*
 * Scans over raw bytes with explicit lengths, so a NUL in the data is an ordinary byte. The
 * set-based functions share one membership test, and the case-insensitive search applies the
 * case-insensitive comparison at each possible start. Search results point into the caller's data;
 * only the duplicate is a new allocation.
 */
#include "strings/memutil.h"

#include <cstdlib>
#include <cstring>

#include "absl/strings/ascii.h"

namespace {

unsigned char Lower(char c) { return absl::ascii_tolower(static_cast<unsigned char>(c)); }

// strchr also matches the set's own terminator, so without the NUL test a zero byte would count as
// a member.
bool InSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

int MemCaseCompare(const char* a, const char* b, ptrdiff_t length) {
  for (ptrdiff_t i = 0; i < length; ++i) {
    const int difference = Lower(a[i]) - Lower(b[i]);
    if (difference != 0) return difference;
  }
  return 0;
}

char* MemDuplicate(const char* data, ptrdiff_t length) {
  // A negative length becomes 0 here; cast directly, it would turn into a huge size.
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  // malloc(0) may return null, which callers would take for failure, so an empty range still
  // requests one byte.
  char* copy = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (copy != nullptr && size > 0) std::memcpy(copy, data, size);
  return copy;
}

const char* MemFindLast(const char* data, char c, ptrdiff_t length) {
  for (ptrdiff_t i = length - 1; i >= 0; --i) {
    if (data[i] == c) return data + i;
  }
  return nullptr;
}

ptrdiff_t MemSpan(const char* data, ptrdiff_t length, const char* accept) {
  ptrdiff_t i = 0;
  while (i < length && InSet(accept, data[i])) ++i;
  return i;
}

ptrdiff_t MemComplementSpan(const char* data, ptrdiff_t length, const char* reject) {
  ptrdiff_t i = 0;
  while (i < length && !InSet(reject, data[i])) ++i;
  return i;
}

const char* MemFindAnyOf(const char* data, ptrdiff_t length, const char* chars) {
  const ptrdiff_t span = MemComplementSpan(data, length, chars);
  // A span that reaches length means no byte matched; a negative length gives span 0 and also ends
  // in null.
  return span < length ? data + span : nullptr;
}

const char* MemFind(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                    ptrdiff_t needle_length) {
  if (needle_length <= 0) return haystack;
  if (haystack_length < needle_length) return nullptr;
  const char* const last_start = haystack + (haystack_length - needle_length);
  for (const char* p = haystack; p <= last_start; ++p) {
    // Only bytes that can start a full match are scanned: with lengths 5 and 2, offsets 0 to 3.
    p = static_cast<const char*>(std::memchr(p, needle[0], last_start - p + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, needle + 1, needle_length - 1) == 0) return p;
  }
  return nullptr;
}

const char* MemFindNaive(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                         ptrdiff_t needle_length) {
  if (needle_length <= 0) return haystack;
  for (ptrdiff_t start = 0; start + needle_length <= haystack_length; ++start) {
    ptrdiff_t i = 0;
    while (i < needle_length && haystack[start + i] == needle[i]) ++i;
    if (i == needle_length) return haystack + start;
  }
  return nullptr;
}

const char* MemCaseFind(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                        ptrdiff_t needle_length) {
  if (needle_length <= 0) return haystack;
  for (ptrdiff_t start = 0; start + needle_length <= haystack_length; ++start) {
    if (MemCaseCompare(haystack + start, needle, needle_length) == 0) return haystack + start;
  }
  return nullptr;
}
