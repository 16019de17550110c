// Comparison, search, spans and duplication over byte ranges given as start
// and length. Case-insensitive means ASCII case only. Unless a function says
// otherwise, a length of 0 or less finds nothing.
#ifndef STRINGS_MEMUTIL_H_
#define STRINGS_MEMUTIL_H_

#include <cstddef>

// 0 when the ranges are equal ignoring case, else the difference of the
// first differing pair of lower-cased bytes taken as unsigned values.
int MemCaseCompare(const char* a, const char* b, ptrdiff_t length);

// A copy made with malloc (the caller frees it), or null when allocation
// fails.
char* MemDuplicate(const char* data, ptrdiff_t length);

// The last occurrence of c, or null.
const char* MemFindLast(const char* data, char c, ptrdiff_t length);

// Length of the leading part whose bytes are all in accept (NUL-terminated;
// a NUL byte is never accepted), or that has no byte in reject.
ptrdiff_t MemSpan(const char* data, ptrdiff_t length, const char* accept);
ptrdiff_t MemComplementSpan(const char* data, ptrdiff_t length, const char* reject);

// The first byte that is one of chars (NUL-terminated), or null.
const char* MemFindAnyOf(const char* data, ptrdiff_t length, const char* chars);

// The first occurrence of the needle: the haystack's start for an empty
// needle, null when there is none (or the needle is longer).
const char* MemFind(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                    ptrdiff_t needle_length);
// The same, by a scan that restarts one byte after each failed attempt.
const char* MemFindNaive(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                         ptrdiff_t needle_length);
// The same, ignoring case.
const char* MemCaseFind(const char* haystack, ptrdiff_t haystack_length, const char* needle,
                        ptrdiff_t needle_length);

#endif  // STRINGS_MEMUTIL_H_
