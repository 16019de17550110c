// The UTF-8 library's public operations: interchange-valid and clean-ASCII
// tests, repair of ill-formed text, case and width conversions into caller
// buffers or new strings, truncation to a character boundary and escaping.
//
// Every conversion and escaping operation first checks that its input is
// well-formed UTF-8. When it is not, it logs "Invalid UTF-8: " and the
// hex-escaped text at ERROR, and works on a copy in which each bad byte is a
// space; the caller gets the result for that copy.
//
// Buffer forms return an exit code (utf8statetable.h: kExitDone, or
// kExitOutputFull when dst filled up) and report the bytes read and written;
// a caller continues from bytes_consumed with more room.

#ifndef UTIL_UTF8_INTERNAL_UNILIB_H_
#define UTIL_UTF8_INTERNAL_UNILIB_H_

#include <string>

#include "absl/strings/string_view.h"
#include "util/utf8/internal/utf8statetable.h"

class OffsetMap;

// ---- Tests ----------------------------------------------------------------------

// 0x09, 0x0A, 0x0C, 0x0D, 0x20-0x7E, 0xA0-0xD7FF, 0xE000-0xFDCF and
// 0xFDF0-0x10FFFF except the code points whose low 16 bits are FFFE or FFFF.
bool IsInterchangeValidCodePoint(int c);
bool IsInterchangeValid(absl::string_view text);
bool IsInterchangeValid(const char* src, int len);
int InterchangeValidPrefixLength(absl::string_view text);
int InterchangeValidPrefixLength(const char* src, int len);
// Clean ASCII: 0x09, 0x0A, 0x0C, 0x0D and 0x20-0x7E.
bool IsCleanAscii(absl::string_view text);
bool IsCleanAscii(const char* src, int len);
int CleanAsciiPrefixLength(absl::string_view text);
int CleanAsciiPrefixLength(const char* src, int len);
// Whether a and b start with the same bytes for the length of a's first
// character (false when either is shorter than that).
bool SameFirstCharacter(absl::string_view a, absl::string_view b);
// The largest offset not beyond position that does not cut a character.
int TruncateToCharBoundary(const char* data, int position);

// ---- Repair -----------------------------------------------------------------------

// Copies src to dst (which may be src) with every byte at which well-formedness
// fails replaced by replace_char; returns src_bytes.
// REQUIRES: dst_bytes >= src_bytes; 0x20 <= replace_char <= 0x7E (fatal CHECKs).
int FixUtf8Into(const char* src, int src_bytes, char replace_char, char* dst, int dst_bytes);
std::string FixUtf8(const char* src, int len, char replace_char);
// A null string does nothing.
void FixUtf8InPlace(std::string* text, char replace_char);
// text itself when well-formed, else a view of *scratch holding the repair.
absl::string_view FixUtf8View(absl::string_view text, std::string* scratch, char replace_char);

// The same with interchange validity in place of well-formedness.
int FixInterchangeInto(const char* src, int src_bytes, char replace_char, char* dst,
                       int dst_bytes);
std::string FixInterchange(const char* src, int len, char replace_char);
std::string FixInterchange(absl::string_view text, char replace_char);
void FixInterchangeInPlace(std::string* text, char replace_char);

// Every maximal ill-formed subpart becomes U+FFFD.
std::string ReplaceInvalidWithFffd(absl::string_view text);
void ReplaceInvalidWithFffdInPlace(std::string* text);

// ---- Conversions (Unicode 13) -------------------------------------------------------

int FoldCaseInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                 int* bytes_filled);
std::string FoldCase(absl::string_view text);

// offset_map, when not null, receives the length changes.
int ToLowerInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                int* bytes_filled, OffsetMap* offset_map);
std::string ToLower(absl::string_view text);

// Lower-cases and turns full-width digits and Latin letters into ASCII; with
// fold_kana, also half-width kana into full-width kana.
int ToLowerNormalizedInto(const char* src, int len, bool fold_kana, char* dst, int dst_len,
                          int* bytes_consumed, int* bytes_filled, OffsetMap* offset_map);
std::string ToLowerNormalized(absl::string_view text, bool fold_kana, OffsetMap* offset_map);

int ToUpperInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                int* bytes_filled);
std::string ToUpper(absl::string_view text);

std::string ToTitle(absl::string_view text);

// Copies the prefix that scan_table passes, then rewrites the rest with
// replace_table. Does nothing (zero counts) when dst_len < len.
int ScanThenReplace(const char* src, int len, char* dst, int dst_len, bool plain_text,
                    int* bytes_consumed, int* bytes_filled, const Utf8StateTable* scan_table,
                    const Utf8StateTable* replace_table);

// Full-width forms to their compatibility forms; when plain_text is false the
// markup characters become "&quot;", "&amp;", "&apos;", "&lt;" and "&gt;".
int FullWidthToHalfWidthInto(const char* src, int len, char* dst, int dst_len, bool plain_text,
                             int* bytes_consumed, int* bytes_filled);
std::string FullWidthToHalfWidth(absl::string_view text, bool plain_text);
int FullWidthAlnumToAsciiInto(const char* src, int len, char* dst, int dst_len,
                              int* bytes_consumed, int* bytes_filled);
std::string FullWidthAlnumToAscii(absl::string_view text);
int KatakanaToHalfWidthInto(const char* src, int len, char* dst, int dst_len,
                            int* bytes_consumed, int* bytes_filled);
std::string KatakanaToHalfWidth(absl::string_view text);

// ---- Escaping -----------------------------------------------------------------------

// Backslash literals: \t \n \r \" \' \\, other runes 0x20-0x7E as themselves,
// \uXXXX up to U+FFFF, \UXXXXXXXX above. The buffer form stops before an
// escape that does not fit; bytes_consumed counts only what was written.
int EscapeUtf8Into(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                   int* bytes_filled);
std::string EscapeUtf8(absl::string_view text);
std::string EscapeUtf8(const char* src, int len);

#endif  // UTIL_UTF8_INTERNAL_UNILIB_H_
