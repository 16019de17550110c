// The validity checks and repairs on arbitrary bytes: the three
// well-formedness checks agree with each other and with ICU, the interchange
// scan stops inside the well-formed prefix, and every repair gives text that
// passes the check it repairs for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unicode/utf8.h>

#include "absl/strings/string_view.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8_tables.h"
#include "util/utf8/internal/utf8statetable.h"

namespace {

// Takes the length of the well-formed prefix from ICU as the reference and ties the other checks
// to it. The prefixes must nest, clean ASCII within interchange-valid within well-formed, and each
// yes-or-no check must say yes exactly when its prefix covers the whole input. The repairs come
// last, each judged by the check for the property it restores.
int IcuWellFormedPrefix(const uint8_t* data, int32_t len) {
  int32_t i = 0;
  while (i < len) {
    // U8_NEXT moves i even when it reports an error, so the start is kept: for the bytes 41 C3 28
    // the result is 1, the offset of C3.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, len, c);
    if (c < 0) return start;
  }
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  const int span = SpanWellFormedUtf8(text, len);
  if (span != IcuWellFormedPrefix(data, len)) abort();
  if (span != WellFormedUtf8PrefixLength(text, text + len)) abort();
  if (IsWellFormedUtf8(text, len) != (span == len)) abort();
  if (CheckWellFormedUtf8Bytes(text, text + len) != (span == len)) abort();

  const int valid = InterchangeValidPrefixLength(text, len);
  if (valid > span || IsInterchangeValid(text, len) != (valid == len)) abort();
  const int clean = CleanAsciiPrefixLength(text, len);
  if (clean > valid || IsCleanAscii(text, len) != (clean == len)) abort();

  absl::string_view trimmed(text, size);
  TrimPartialUtf8(&trimmed);
  if (trimmed.data() < text || trimmed.data() + trimmed.size() > text + size) abort();
  const int cut = TruncateToCharBoundary(text, len);
  if (cut < 0 || cut > len) abort();

  const std::string fixed = FixUtf8(text, len, '?');
  // This repair must keep the byte count, which is why len still describes the repaired text.
  if (fixed.size() != size || !IsWellFormedUtf8(fixed.data(), len)) abort();
  const std::string interchange = FixInterchange(text, len, ' ');
  if (interchange.size() != size || !IsInterchangeValid(interchange)) abort();
  // U+FFFD takes three bytes in UTF-8, so the length may change here; only well-formed input must
  // come back byte for byte.
  const std::string fffd = ReplaceInvalidWithFffd(absl::string_view(text, size));
  if (!IsWellFormedUtf8(fffd.data(), static_cast<int>(fffd.size()))) abort();
  if (span == len && fffd != absl::string_view(text, size)) abort();
  return 0;
}
