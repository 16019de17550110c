// Splitting: tokens and typed numbers taken off the front of a text, lines
// split into a key and values or into key/value pairs, splitting with
// backslash escapes or outside brackets, lists of numbers, wrapping text into
// lines, shortening text at a word boundary, and reading CSV lines.
//
// Token cursors point into a NUL-terminated text; a null cursor means the
// text is used up. Output lists are appended to unless a function says it
// clears them.
#ifndef STRINGS_SPLIT_H_
#define STRINGS_SPLIT_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "strings/escaping.h"

// ---------------------------------------------------------------------------
// Tokens.

// The text up to the first of delimiters (possibly empty); the cursor moves
// past that delimiter, or becomes null when there is none. Empty for a null
// cursor.
//
// Example: "a,,b" with "," gives "a", "", "b", then a null cursor.
std::string TakeToken(const char** cursor, const char* delimiters);

// Each converts the number at the cursor as strtol and its kin would (white
// space, sign, base prefixes for base 0 and 16; the 32-bit members saturate
// at the 32-bit limits) and stores it at once (0 when nothing was read). They
// succeed and move the cursor past the delimiter that follows (or make it
// null at the end of the text) when a number was read and is followed by the
// end or one of delimiters; otherwise the cursor stays.
bool TakeInt32Token(const char** cursor, const char* delimiters, int32_t* value);
bool TakeLongToken(const char** cursor, const char* delimiters, int32_t* value);
bool TakeUInt32Token(const char** cursor, const char* delimiters, uint32_t* value);
bool TakeInt64Token(const char** cursor, const char* delimiters, int64_t* value);
bool TakeUInt64Token(const char** cursor, const char* delimiters, uint64_t* value);
bool TakeDoubleToken(const char** cursor, const char* delimiters, double* value);
bool TakeFloatToken(const char** cursor, const char* delimiters, float* value);
bool TakeDecimalInt32Token(const char** cursor, const char* delimiters, int32_t* value);
bool TakeDecimalLongToken(const char** cursor, const char* delimiters, int32_t* value);
bool TakeDecimalUInt32Token(const char** cursor, const char* delimiters, uint32_t* value);
bool TakeDecimalInt64Token(const char** cursor, const char* delimiters, int64_t* value);
bool TakeDecimalUInt64Token(const char** cursor, const char* delimiters, uint64_t* value);
bool TakeHexUInt32Token(const char** cursor, const char* delimiters, uint32_t* value);
bool TakeHexUInt64Token(const char** cursor, const char* delimiters, uint64_t* value);

// "a", "-b" or "a-b" up to the first white space, each a decimal int32.
// Stores only the parts present, and nothing on failure. True for "".
bool ParseIntRange(absl::string_view text, int32_t* from, int32_t* to);

// ---------------------------------------------------------------------------
// Keys and values.

// "key<key delimiters>value<value delimiter>value...": clears *key and
// *values, then splits line. Empty values are dropped; with no value
// delimiters the rest is the only value. False, with a verbose-level-1 line,
// when there is no key delimiter or no value.
bool SplitKeyAndValues(absl::string_view line, absl::string_view key_delimiters,
                       absl::string_view value_delimiters, std::string* key,
                       std::vector<std::string>* values);

// Clears *pairs, then splits line at pair delimiters (empty pieces dropped)
// and each piece with SplitKeyAndValues. Every piece adds (key, first value
// or ""), even one that failed; true when none failed.
bool SplitKeyValuePairs(absl::string_view line, absl::string_view key_delimiters,
                        absl::string_view pair_delimiters,
                        std::vector<std::pair<std::string, std::string>>* pairs);

// "a:1,b:2": pieces at ',' (empty ones dropped), each exactly one ':'. Stops
// with false at the first bad piece; earlier pairs stay.
bool SplitCommaColonPairs(absl::string_view text,
                          std::vector<std::pair<std::string, std::string>>* pairs);

// ---------------------------------------------------------------------------
// Splitting with backslash escapes: a backslash before a backslash or a
// delimiter keeps just that character; before anything else it stays.
// REQUIRES: the backslash is not a delimiter (fatal otherwise).

// Empty tokens dropped.
void SplitWithEscapes(absl::string_view text, char delimiter, std::vector<std::string>* out);
void SplitWithEscapes(absl::string_view text, const ByteSet& delimiters,
                      std::vector<std::string>* out);
// Empty tokens kept; the last token is always emitted ("" gives one token).
void SplitWithEscapesAllowEmpty(absl::string_view text, char delimiter,
                                std::vector<std::string>* out);
void SplitWithEscapesAllowEmpty(absl::string_view text, const ByteSet& delimiters,
                                std::vector<std::string>* out);
// Empty tokens dropped, the rest inserted into a set.
void SplitWithEscapesIntoSet(absl::string_view text, char delimiter, std::set<std::string>* out);
void SplitWithEscapesIntoSet(absl::string_view text, const ByteSet& delimiters,
                             std::set<std::string>* out);

// ---------------------------------------------------------------------------
// Splitting outside brackets.
//
// brackets lists (opening, closing) pairs; an odd last character pairs with
// itself, so '"' both opens and closes. The delimiter splits only outside
// every bracket; with escapes, a backslash passes over the next character.
// REQUIRES: cols != nullptr (fatal otherwise).

// Writes a NUL over each splitting delimiter and appends the column starts.
// Returns null on success, else where it failed (a closing character that
// does not match, or the end of the line with brackets open).
const char* SplitOutsideBrackets(char* line, char delimiter, const char* brackets,
                                 std::vector<char*>* cols, bool escapes);
// The same over a view: appends views of the columns; false on failure.
bool SplitOutsideBrackets(absl::string_view line, char delimiter, const char* brackets,
                          std::vector<absl::string_view>* cols, bool escapes);

// ---------------------------------------------------------------------------
// Lists of numbers, wrapping and shortening.

// Appends decimal numbers separated by white space; returns where reading
// stopped (no number, or a number not followed by white space).
const char* ReadWhitespaceSeparatedInts(const char* text, std::vector<int32_t>* values);
const char* ReadWhitespaceSeparatedInt64s(const char* text, std::vector<int64_t>* values);

// Wraps text into lines of at most width bytes, cutting at white space near
// the width when there is some. With line_limit > 0 at most that many lines
// are made, the last ending in "...". The next line starts with the white
// space that was cut at.
//
// Example: "hello world foo", width 8 -> "hello", " world", " foo".
void WrapIntoLines(const char* text, int width, int line_limit, std::vector<std::string>* lines);

// Shortens text (measured up to its first NUL) to at most max_length bytes,
// cutting at white space near the end and adding "..." when max_length >= 4.
//
// Example: "hello world again", 12 -> "hello...".
void ShortenAtWhitespace(std::string* text, size_t max_length);

// ---------------------------------------------------------------------------
// CSV lines.
//
// Leading white space of a column is skipped and trailing white space before
// a delimiter trimmed (white space equal to the delimiter stays). With the
// delimiter ',' a column that starts with '"' is quoted: "" stands for one
// quote and what follows the closing quote up to the next ',' is dropped. A
// delimiter at the very end adds one empty column; an empty line gives none.

// Writes NULs into line and appends the column starts.
void ParseCsvLineInPlaceWithDelimiter(char* line, char delimiter, std::vector<char*>* columns);
void ParseCsvLineInPlace(char* line, std::vector<char*>* columns);
// Reads line up to its first NUL byte; appends the columns.
void ParseCsvLineToStrings(absl::string_view line, char delimiter,
                           std::vector<std::string>* columns);

#endif  // STRINGS_SPLIT_H_
