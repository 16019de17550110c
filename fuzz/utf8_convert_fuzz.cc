// The converting operations on arbitrary bytes (ill-formed input is logged
// and repaired first): every result is well-formed, buffer forms with a small
// output resume to the same result as the string forms, and offset maps span
// the whole input and output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/unilib.h"

namespace {

void ExpectWellFormed(const std::string& text) {
  if (!IsWellFormedUtf8(text.data(), static_cast<int>(text.size()))) abort();
}

// Runs a buffer form in steps through an output of `room` bytes, growing it
// by half whenever the output is full.
template <typename Into>
std::string InSteps(absl::string_view text, int room, Into into) {
  std::string result;
  const std::string repaired = FixUtf8(text.data(), static_cast<int>(text.size()), ' ');
  int done = 0;
  const int len = static_cast<int>(repaired.size());
  int rounds = 0;
  while (done < len) {
    std::string out(room, '\0');
    int consumed = 0, filled = 0;
    const int e = into(repaired.data() + done, len - done, out.data(), room, &consumed, &filled);
    result.append(out, 0, filled);
    done += consumed;
    if (e != 239 && done < len) abort();  // only a full output may stop early
    room += room / 2 + 1;
    if (++rounds > 200) abort();
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int room = data[0] % 16;
  const absl::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int len = static_cast<int>(text.size());

  const std::string lower = ToLower(text);
  const std::string upper = ToUpper(text);
  const std::string folded = FoldCase(text);
  ExpectWellFormed(lower);
  ExpectWellFormed(upper);
  ExpectWellFormed(folded);
  ExpectWellFormed(ToTitle(text));
  if (FoldCase(folded) != folded) abort();  // folding is idempotent

  OffsetMap map;
  const std::string normalized = ToLowerNormalized(text, (data[0] & 0x80) != 0, &map);
  ExpectWellFormed(normalized);
  if (map.MapForward(len) != static_cast<int>(normalized.size())) abort();
  if (map.MapBack(static_cast<int>(normalized.size())) != len) abort();

  ExpectWellFormed(FullWidthToHalfWidth(text, (data[0] & 0x40) != 0));
  ExpectWellFormed(FullWidthAlnumToAscii(text));
  ExpectWellFormed(KatakanaToHalfWidth(text));
  const std::string escaped = EscapeUtf8(text);
  if (!IsCleanAscii(escaped)) abort();

  if (room > 0) {
    auto upper_into = [](const char* s, int n, char* d, int dn, int* c, int* f) {
      return ToUpperInto(s, n, d, dn, c, f);
    };
    if (InSteps(text, room, upper_into) != upper) abort();
    auto escape_into = [](const char* s, int n, char* d, int dn, int* c, int* f) {
      return EscapeUtf8Into(s, n, d, dn, c, f);
    };
    if (InSteps(text, room + 10, escape_into) != escaped) abort();
    auto fold_into = [](const char* s, int n, char* d, int dn, int* c, int* f) {
      return FoldCaseInto(s, n, d, dn, c, f);
    };
    if (InSteps(text, room, fold_into) != folded) abort();
  }
  return 0;
}
