// General string utilities: newline, bracket and markup removal, stripping
// and removing characters, collapsing runs, prefix and suffix tests, n-th
// occurrences, ASCII tests and case-insensitive searches; then counting and
// locating substrings, token separation, copies of NUL-terminated texts,
// identifiers and white-space tokens, separators at fixed intervals, line
// breaks, keys for ordered stores, bounded formatting and reading a file up
// to a delimiter.
//
// White space means space, tab, newline, vertical tab, form feed and
// carriage return; case-insensitive means ASCII case only. Functions that
// take a std::string* change it in place.
#ifndef STRINGS_UTIL_H_
#define STRINGS_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "absl/strings/string_view.h"

// ---------------------------------------------------------------------------
// Number prefixes.

// The number at the front of text as strtol would read it in the given base,
// saturating at the limits of the width (32 bits for the first). Stores the
// number of characters read in *consumed (0 when none) when it is given. A
// NUL byte inside text ends the number.
int32_t ReadInt32Prefix(absl::string_view text, size_t* consumed, int base);
int64_t ReadInt64Prefix(absl::string_view text, size_t* consumed, int base);

// ---------------------------------------------------------------------------
// Removing parts of a string.

// Removes a final "\n" or "\r\n" (a lone final "\r" stays); true when
// something was removed.
bool DropTrailingNewline(std::string* text);

// Repeatedly erases the next left character, the first right character after
// it and everything between; stops at a left character with no right one
// after it. Nesting is not tracked: "a{b{c}d}e" becomes "ad}e".
void RemoveBracketedSpans(char left, char right, std::string* text);
void RemoveCurlyBracedSpans(std::string* text);

// Erases every span from '<' to the next '>'; an unclosed '<' erases the rest.
void RemoveMarkupTags(std::string* text);
std::string WithoutMarkupTags(absl::string_view text);

// Remove (for views: skip) the leading or trailing characters that are in
// set; return how many.
size_t DropLeadingCharsInSet(std::string* text, absl::string_view set);
size_t DropLeadingCharsInSet(absl::string_view* text, absl::string_view set);
size_t DropTrailingCharsInSet(std::string* text, absl::string_view set);
size_t DropTrailingCharsInSet(absl::string_view* text, absl::string_view set);

// Remove every occurrence of c from a NUL-terminated text (a new NUL is
// written) or from a range (bytes move left, no NUL); return the new length.
size_t RemoveCharInPlace(char* text, char c);
ptrdiff_t RemoveCharFromRange(char* data, ptrdiff_t length, char c);

// Remove every character of set; return the new length.
size_t RemoveCharsInSetInPlace(char* text, const char* set);
size_t RemoveCharsInSet(std::string* text, absl::string_view set);

// From start (negative means 0) on, shortens every run of c to one; returns
// how many characters were removed.
size_t CollapseRepeats(std::string* text, char c, ptrdiff_t start);

// Every run of characters of set becomes one copy of set's first character;
// runs at the beginning and the end are removed.
void CollapseSetRuns(std::string* text, absl::string_view set);

void RemoveNulBytes(std::string* text);

// ---------------------------------------------------------------------------
// Prefixes, suffixes and occurrences.

// The first occurrence of needle lying within the first length bytes of
// haystack (and before its NUL); haystack for an empty needle.
const char* FindInPrefix(const char* haystack, const char* needle, ptrdiff_t length);

// Just after prefix when text starts with it, else null. The comparison
// stops at a NUL byte, as strncmp does.
const char* AfterPrefix(const char* text, ptrdiff_t text_length, const char* prefix,
                        ptrdiff_t prefix_length);
const char* AfterPrefixIgnoringCase(const char* text, ptrdiff_t text_length, const char* prefix,
                                    ptrdiff_t prefix_length);

// Where suffix starts when text ends with it, else null.
const char* SuffixStart(const char* text, ptrdiff_t text_length, const char* suffix,
                        ptrdiff_t suffix_length);
const char* SuffixStartIgnoringCase(const char* text, ptrdiff_t text_length, const char* suffix,
                                    ptrdiff_t suffix_length);
const char* SuffixStartIgnoringCase(const char* text, const char* suffix);

// The n-th occurrence of c; null when there are fewer. A null text or n <= 0
// gives text itself.
const char* NthOccurrence(const char* text, char c, int n);
// The n-th occurrence of c; the last one when there are fewer or n <= 0
// (null when there is none); null for a null text.
const char* NthOccurrenceOrLast(const char* text, char c, int n);

// ---------------------------------------------------------------------------
// ASCII tests and case-insensitive searches.

bool IsAsciiRange(const char* data, ptrdiff_t length);  // every byte < 0x80
bool IsPrintableAsciiText(absl::string_view text);     // every byte in 32..126

// The first occurrence of needle ignoring case; haystack for an empty needle.
const char* FindIgnoringCase(const char* haystack, const char* needle);
// The same, for matches that fit in the first length bytes.
const char* FindIgnoringCaseWithin(const char* haystack, const char* needle, ptrdiff_t length);

// The start of the first place in the range where c is directly preceded by
// prefix and followed by suffix (either may be null), both compared ignoring
// case; null when there is none.
//
// Example: FindCharWithContext("a KEY=v", "key", '=', "v", 7) points at 'K'.
const char* FindCharWithContext(const char* start, const char* prefix, char c,
                                const char* suffix, ptrdiff_t length);

// The first place where the letters and digits of needle occur in haystack
// in order, ignoring case and passing over every other byte of both; points
// at the first matching letter or digit. The haystack's start when needle
// has no letter or digit.
const char* FindAlnumIgnoringCase(const char* haystack, const char* needle);

// ---------------------------------------------------------------------------
// Substrings and list elements.

// Occurrences of substring, overlapping ones counted.
// REQUIRES: substring is not empty (fatal otherwise).
int CountSubstring(absl::string_view text, absl::string_view substring);

// Where element stands as a whole item of the delimiter-separated list, or
// null; list itself for an empty element, null when either is null.
const char* FindListElement(const char* list, const char* element, char delimiter);

// ---------------------------------------------------------------------------
// Tokens.

// Returns *cursor and cuts the token there: the first delimiter byte is
// overwritten with a NUL and *cursor moves past it, or becomes null at the
// end of the text. Null when *cursor is null.
char* SeparateToken(char** cursor, const char* delimiters);

// Copies from new[]; the caller releases them with delete[]. Null for null.
char* CopyCString(const char* text);
// len + 1 bytes: the first len bytes of bytes up to their first NUL, padded
// with NULs, and a final NUL.
char* CopyCStringN(const char* bytes, size_t len);

// Skips white space and returns the first other byte, setting *end_ptr to
// the white space or NUL after the token; null when only white space is left
// or text is null.
// REQUIRES: end_ptr != nullptr (fatal otherwise).
const char* NextWhitespaceToken(const char* text, const char** end_ptr);

// The first run of non-white-space bytes (empty when there is none).
absl::string_view FirstWhitespaceToken(absl::string_view text);

// ---------------------------------------------------------------------------
// Identifiers: a letter or '_' followed by letters, digits or '_'.

// Just past a leading identifier, or null when text does not start with one.
const char* SkipIdentifier(const char* text);
bool IsIdentifier(const char* text);
// Remove a leading identifier from *text; false when there is none. The
// whole form is true only when nothing is left.
bool ConsumeIdentifier(absl::string_view* text);
bool ConsumeWholeIdentifier(absl::string_view* text);

// ---------------------------------------------------------------------------
// Positions and line breaks.

// Inserts separator after every interval bytes, never at the end:
// "abcdefg", 3, "-" -> "abc-def-g".
void InsertEvery(std::string* text, int interval, absl::string_view separator);

// Position of the n-th occurrence of c from the start (from the end), or npos
// when n <= 0 or there are fewer.
size_t FindNth(absl::string_view text, char c, int n);
size_t RFindNth(absl::string_view text, char c, int n);

// The first "\n", "\r\n" or lone "\r" as a view into text; an empty view at
// the end of text when there is none.
absl::string_view FindLineBreak(absl::string_view text);

bool HasWhitespace(absl::string_view text);    // false for an empty text
bool IsAllWhitespace(absl::string_view text);  // true for an empty text

// ---------------------------------------------------------------------------
// Keys for ordered stores.

// The smallest string greater than every string that starts with *key:
// trailing 0xFF bytes dropped, the last other byte incremented; a key of
// only 0xFF bytes becomes empty.
void MakePrefixSuccessor(std::string* key);

// The bytes of text followed by one NUL.
std::string StringWithNul(absl::string_view text);

// A short string s with start <= s < limit, or start itself.
//
// Example: ShortestSeparator("abcd", "abf", &s) gives "abd".
void ShortestSeparator(absl::string_view start, absl::string_view limit, std::string* result);

// ---------------------------------------------------------------------------
// Formatting and reading.

// snprintf; returns the full length when it fitted (below size), else 0.
int SafeSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads bytes into *out (cleared first) until end of file, an error or the
// delimiter, which is not stored; true when the delimiter was met.
bool ReadUntil(FILE* file, std::string* out, char delimiter);

#endif  // STRINGS_UTIL_H_
