// Rune decoding and the 0-terminated UTF-8 string operations on arbitrary
// bytes: decoding never reads past what it may, agrees with ICU on
// well-formed input, and encoding round-trips what it decodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unicode/utf8.h>

#include "util/utf8/internal/rune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int len = static_cast<int>(size);
  for (int i = 0; i < len;) {
    Rune rune;
    const int n = DecodeRuneBounded(&rune, bytes.data() + i, len - i);
    if (n == 0) {
      if (rune != kRuneError || IsFullRune(bytes.data() + i, len - i)) abort();
      break;
    }
    Rune unbounded;
    if (DecodeRune(&unbounded, bytes.c_str() + i) != n || unbounded != rune) abort();
    int32_t j = i;
    UChar32 icu;
    U8_NEXT(data, j, len, icu);
    // ICU refuses surrogates, which runes let through.
    if (icu >= 0 && (icu != rune || j - i != n)) abort();
    if (rune != kRuneError || n == 3) {
      char encoded[kUtfMax];
      const int m = EncodeRune(encoded, &rune);
      if (m != n || bytes.compare(i, n, encoded, m) != 0) abort();
    }
    i += n;
  }
  // The 0-terminated forms run on the text up to its first 0 byte.
  const char* text = bytes.c_str();
  const int count = Utf8RuneCount(text);
  if (Utf8RuneCountN(text, len) > count) abort();
  if (size >= 4) {
    Rune wanted;
    DecodeRune(&wanted, text + size / 2);
    const char* first = Utf8FindRune(text, wanted);
    const char* last = Utf8FindLastRune(text, wanted);
    if ((first == nullptr) != (last == nullptr) || (first != nullptr && last < first)) abort();
    Utf8FindString(text, text + size / 2);
  }
  char copy[7];
  char* end = Utf8CopyToEnd(copy, copy + sizeof(copy), text);
  if (*end != '\0' || end < copy || end >= copy + sizeof(copy)) abort();
  return 0;
}
