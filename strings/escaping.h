// Backslash escaping of chosen characters and its inverse; decoding of C
// escape sequences; UTF-8 encoding of one code point; Base64 encoding.
//
// The escape, unescape and search operations of the first group append to
// their output and never clear it. Decoding never fails as a whole: each bad
// escape sequence is logged at ERROR and dropped.
#ifndef STRINGS_ESCAPING_H_
#define STRINGS_ESCAPING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

// A set of byte values: bit (b mod 64) of word (b div 64) is set for every
// member b.
class ByteSet {
 public:
  ByteSet() = default;
  // The set of the bytes of chars.
  explicit ByteSet(absl::string_view chars) {
    for (const char c : chars) Add(c);
  }

  void Add(char c) {
    const unsigned char b = c;
    words_[b / 64] |= uint64_t{1} << (b % 64);
  }
  bool Contains(char c) const {
    const unsigned char b = c;
    return (words_[b / 64] >> (b % 64)) & 1;
  }

 private:
  uint64_t words_[4] = {0, 0, 0, 0};
};

// ---------------------------------------------------------------------------
// Backslash escaping of chosen characters.

// Appends text with a backslash before every occurrence of c (or of a member
// of chars). A backslash is escaped only when it is chosen too, so callers
// that want an unambiguous encoding include it.
void EscapeWithBackslash(absl::string_view text, char c, std::string* out);
void EscapeWithBackslash(absl::string_view text, const ByteSet& chars, std::string* out);

// Appends text with the backslashes that escape a chosen character removed.
// A backslash before any other byte stays with that byte; when the backslash
// itself is chosen, two backslashes become one.
void UndoBackslashEscapes(absl::string_view text, char c, std::string* out);
void UndoBackslashEscapes(absl::string_view text, const ByteSet& chars, std::string* out);

// The index of the first occurrence of c (a member of chars) that no
// backslash escapes, or std::string::npos.
size_t FindFirstUnescaped(absl::string_view text, char c);
size_t FindFirstUnescaped(absl::string_view text, const ByteSet& chars);

// ---------------------------------------------------------------------------
// C escape sequences: \n and the other letters, \' \" \? \\, octal \ooo,
// hex \x.., \uXXXX and \UXXXXXXXX (written as UTF-8).

// Decodes the NUL-terminated source into dest and writes a NUL after the
// result; returns the number of bytes before that NUL. Decoded zero bytes
// count. dest may be source itself; no other overlap is allowed.
// REQUIRES: dest has room for strlen(source) + 1 bytes.
int DecodeCEscapes(const char* source, char* dest);
// Decodes source (up to its first NUL byte); *dest holds exactly the result.
// REQUIRES: dest != nullptr (fatal otherwise).
int DecodeCEscapes(absl::string_view source, std::string* dest);
std::string DecodeCEscapes(absl::string_view source);

// Writes code_point as 1 to 4 bytes of UTF-8 and returns the count. Does not
// refuse surrogates or values above 0x10FFFF.
// REQUIRES: out has room for 4 bytes.
int EncodeUtf8CodePoint(char* out, uint32_t code_point);

// ---------------------------------------------------------------------------
// Base64 (RFC 4648).

// The standard alphabet without '=' padding; replaces the contents of *out.
void Base64EncodeUnpadded(absl::string_view bytes, std::string* out);

// Encodes count bytes with the given 64-character alphabet, padded with '='
// when pad is set; replaces the contents of *out and returns its length.
size_t Base64EncodeInto(const unsigned char* bytes, size_t count, std::string* out, bool pad,
                        const char* alphabet);

#endif  // STRINGS_ESCAPING_H_
