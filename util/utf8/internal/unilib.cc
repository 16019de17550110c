// The public UTF-8 operations over the state tables and the well-formedness
// checks. Ill-formed input to a conversion is logged and replaced by a copy in
// which each bad byte is a space.

#include "util/utf8/internal/unilib.h"

#include <cstring>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/rune.h"
#include "util/utf8/internal/utf8_tables.h"

namespace {

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Clean ASCII bytes: tab, line feed, form feed, carriage return, 0x20-0x7E.
constexpr bool IsCleanByte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D;
}

// A work buffer that lives on the stack while it fits in 256 bytes.
class WorkBuffer {
 public:
  // A size of exactly 256 still fits inline; one byte more goes to the heap.
  explicit WorkBuffer(size_t size)
      : heap_(size > sizeof(inline_) ? new char[size] : nullptr),
        data_(heap_ ? heap_.get() : inline_),
        size_(size) {}
  // A copied data_ would point into the other object's inline_, so copying is ruled out.
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  char* data() { return data_; }
  int size() const { return static_cast<int>(size_); }

 private:
  char inline_[256];
  // Must stay declared ahead of data_: members are initialized in this order, and data_ is chosen
  // by looking at heap_.
  std::unique_ptr<char[]> heap_;
  char* data_;
  size_t size_;
};

// The input of a conversion: the text itself when it is well-formed, else a
// logged, space-repaired copy.
class CheckedInput {
 public:
  // log_limit: how much of the bad text goes into the log line (-1: all).
  CheckedInput(const char* src, int len, int log_limit = -1)
      : repaired_(len > 0 && !IsWellFormedUtf8(src, len) ? len : 0),
        data_(src),
        len_(len > 0 ? len : 0) {
    if (repaired_.size() == 0) return;
    const int shown = log_limit >= 0 && log_limit < len ? log_limit : len;
    LOG(ERROR) << "Invalid UTF-8: " << absl::CHexEscape(absl::string_view(src, shown));
    // Each bad byte becomes one space, so the length is unchanged and offsets into the copy hold
    // for the caller's text too.
    FixUtf8Into(src, len, ' ', repaired_.data(), len);
    data_ = repaired_.data();
  }

  // Good only while both this object and the caller's text exist, since it may point into either.
  const char* data() const { return data_; }
  int size() const { return len_; }

 private:
  WorkBuffer repaired_;
  const char* data_;
  int len_;
};

// Runs a buffer-form worker into a growing buffer until the input is used up.
template <typename Worker>
std::string GrowingConversion(const char* src, int len, int initial_size, Worker worker) {
  // The worker converts as much as fits, sets the bytes it consumed and filled, and returns
  // kExitOutputFull when it ran out of room. Each round starts at the first unconsumed byte.
  std::string result;
  WorkBuffer first(initial_size);
  std::unique_ptr<WorkBuffer> grown;
  WorkBuffer* buffer = &first;
  int done = 0;
  for (;;) {
    int consumed = 0, filled = 0;
    const int e = worker(src + done, len - done, buffer->data(), buffer->size(), &consumed,
                         &filled);
    // Output is taken over before the buffer is replaced, so a full round loses nothing and the
    // new buffer starts empty.
    result.append(buffer->data(), filled);
    done += consumed;
    if (e != kExitOutputFull || done >= len) break;
    // Grows by half: 40, 60, 90. The step is above zero only for sizes from 2 up; the callers here
    // start with at least 8.
    grown = std::make_unique<WorkBuffer>(buffer->size() + buffer->size() / 2);
    buffer = grown.get();
  }
  return result;
}

// Repair with any validity test given as a prefix length.
template <typename PrefixLength>
int FixInto(const char* src, int src_bytes, char replace_char, char* dst, PrefixLength prefix) {
  // The copy is made first and then patched. When dst is src there is nothing to copy and the
  // patching happens in place.
  if (dst != src) memmove(dst, src, src_bytes);
  int position = 0;
  while (position < src_bytes) {
    const int n = prefix(src + position, src_bytes - position);
    if (n == src_bytes - position) break;
    // For the bytes a, 0xFF, b the prefix is 1, index 1 is overwritten, and the next round starts
    // at b and finds the rest valid. Of a cut sequence each byte is replaced in turn.
    dst[position + n] = replace_char;
    position += n + 1;
  }
  return src_bytes;
}

// Bytes of the maximal ill-formed subpart at s (r >= 1 bytes left).
int IllFormedSubpartLength(const uint8_t* s, int r) {
  const uint8_t b0 = s[0];
  // The caller has already found that no well-formed character starts here. A two-byte lead must
  // therefore have a bad second byte or none, and stands alone.
  if (r == 1 || b0 < 0xC2 || b0 > 0xF4 || b0 <= 0xDF) return 1;
  const uint8_t b1 = s[1];
  if (b0 <= 0xEF) {
    // The second byte is narrower after some leads: below 0xA0 an 0xE0 form is overlong, and above
    // 0x9F an 0xED form is a surrogate.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    // 0xE2 0x82 followed by A gives 2. 0xED 0xA0 0x80 gives 1, and its two trailing bytes then
    // count singly.
    return b1 >= lo && b1 <= hi ? 2 : 1;
  }
  // Likewise, 0xF0 below 0x90 is overlong and 0xF4 above 0x8F passes U+10FFFF.
  const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
  const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (b1 < lo || b1 > hi) return 1;
  // Never 4: with a good third byte, the fourth must be the one that is missing or bad.
  return r >= 3 && IsContinuation(s[2]) ? 3 : 2;
}

}  // namespace

// ---- Tests ------------------------------------------------------------------------

bool IsInterchangeValidCodePoint(int c) {
  // The cast keeps only the low byte, so -224 would look like a space; c >= 0 turns it away.
  if (c < 0xA0) return IsCleanByte(static_cast<uint8_t>(c)) && c >= 0;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000 || (c >= 0xFDD0 && c <= 0xFDEF) || c > 0x10FFFF) return false;
  // Drops the last two code points of each plane: 0x1FFFE and 0x1FFFF both leave 0xFFFE under the
  // mask.
  return (c & 0xFFFE) != 0xFFFE;
}

int InterchangeValidPrefixLength(const char* src, int len) {
  int consumed;
  // The exit code is ignored; the prefix is what the scan consumed.
  ScanUtf8(&kInterchangeValidTable, src, len, &consumed);
  return consumed;
}

int InterchangeValidPrefixLength(absl::string_view text) {
  return InterchangeValidPrefixLength(text.data(), static_cast<int>(text.size()));
}

bool IsInterchangeValid(const char* src, int len) {
  return InterchangeValidPrefixLength(src, len) == len;
}

bool IsInterchangeValid(absl::string_view text) {
  return IsInterchangeValid(text.data(), static_cast<int>(text.size()));
}

int CleanAsciiPrefixLength(const char* src, int len) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  int i = 0;
  while (len - i >= 8) {
    uint64_t w;
    // memcpy because s + i need not be aligned for a 64-bit load.
    memcpy(&w, s + i, 8);
    // Flags any byte below 0x20 or at 0x7F and above (and a few neighbours).
    if (((w - 0x2020202020202020ULL) | (w + 0x0101010101010101ULL)) & 0x8080808080808080ULL) {
      // The test is only a hint: 0x1F - 0x20 and 0x7F + 1 set the top bit, but so does a tab,
      // which is clean. The bytes are therefore checked one by one, and if all eight pass the loop
      // goes on.
      int j = 0;
      while (j < 8 && IsCleanByte(s[i + j])) ++j;
      if (j < 8) return i + j;
    }
    i += 8;
  }
  while (i < len && IsCleanByte(s[i])) ++i;
  return i;
}

int CleanAsciiPrefixLength(absl::string_view text) {
  return CleanAsciiPrefixLength(text.data(), static_cast<int>(text.size()));
}

bool IsCleanAscii(const char* src, int len) { return CleanAsciiPrefixLength(src, len) == len; }

bool IsCleanAscii(absl::string_view text) {
  return IsCleanAscii(text.data(), static_cast<int>(text.size()));
}

bool SameFirstCharacter(absl::string_view a, absl::string_view b) {
  if (a.empty()) return false;
  // The high four bits of the lead byte select the length. Only a's lead byte is looked up, since
  // the comparison below makes b's equal to it.
  const size_t length = kUtf8SequenceLength[static_cast<uint8_t>(a[0]) >> 4];
  // The size tests keep memcmp inside both texts; a character cut short gives false.
  return a.size() >= length && b.size() >= length && memcmp(a.data(), b.data(), length) == 0;
}

// Looks only at bytes before position, so position may be the end of the data.
int TruncateToCharBoundary(const char* data, int position) {
  if (position <= 0) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(data);
  if (s[position - 1] < 0x80) return position;
  int i = position - 1;
  while (i > 0 && IsContinuation(s[i])) --i;
  // Nothing but continuation bytes back to the start, so there is no character to keep.
  if (IsContinuation(s[i])) return 0;
  const int length = kUtf8SequenceLength[s[i] >> 4];
  // With a then 0xE2 0x82 0xAC, position 3 finds the lead at 1; the character would end at 4, so
  // the result is 1, while position 4 is returned as it is.
  return i + length > position ? i : i + length;
}

// ---- Repair -----------------------------------------------------------------------

int FixUtf8Into(const char* src, int src_bytes, char replace_char, char* dst, int dst_bytes) {
  CHECK(dst_bytes >= src_bytes);
  // A printable ASCII byte is a whole character by itself, so putting it in place of a bad byte
  // cannot create new ill-formed text.
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
  return FixInto(src, src_bytes, replace_char, dst, SpanWellFormedUtf8);
}

std::string FixUtf8(const char* src, int len, char replace_char) {
  std::string out(src, len > 0 ? len : 0);
  FixUtf8InPlace(&out, replace_char);
  return out;
}

void FixUtf8InPlace(std::string* text, char replace_char) {
  if (text == nullptr) return;
  const int len = static_cast<int>(text->size());
  // src and dst are the same bytes, so nothing is moved and the string keeps its size.
  FixUtf8Into(text->data(), len, replace_char, text->data(), len);
}

// The view returned points at text's bytes or at *scratch, so it lives no longer than the one it
// uses. scratch is written only when a repair is needed.
absl::string_view FixUtf8View(absl::string_view text, std::string* scratch, char replace_char) {
  if (IsWellFormedUtf8(text.data(), static_cast<int>(text.size()))) return text;
  scratch->assign(text.data(), text.size());
  FixUtf8InPlace(scratch, replace_char);
  return *scratch;
}

int FixInterchangeInto(const char* src, int src_bytes, char replace_char, char* dst,
                       int dst_bytes) {
  CHECK(dst_bytes >= src_bytes);
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
  // A lambda, because InterchangeValidPrefixLength is overloaded and the template could not deduce
  // which one is meant.
  return FixInto(src, src_bytes, replace_char, dst,
                 [](const char* s, int n) { return InterchangeValidPrefixLength(s, n); });
}

std::string FixInterchange(const char* src, int len, char replace_char) {
  std::string out(src, len > 0 ? len : 0);
  FixInterchangeInPlace(&out, replace_char);
  return out;
}

std::string FixInterchange(absl::string_view text, char replace_char) {
  return FixInterchange(text.data(), static_cast<int>(text.size()), replace_char);
}

void FixInterchangeInPlace(std::string* text, char replace_char) {
  if (text == nullptr) return;
  const int len = static_cast<int>(text->size());
  FixInterchangeInto(text->data(), len, replace_char, text->data(), len);
}

std::string ReplaceInvalidWithFffd(absl::string_view text) {
  std::string out;
  // Just a starting size: one bad byte can turn into the three bytes of U+FFFD.
  out.reserve(text.size());
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  int position = 0;
  const int len = static_cast<int>(text.size());
  for (;;) {
    const int n = SpanWellFormedUtf8(text.data() + position, len - position);
    out.append(text.data() + position, n);
    position += n;
    if (position >= len) break;
    out.append("\xEF\xBF\xBD");
    // Skips at least one byte, so the loop ends; a whole cut sequence such as 0xF0 0x9F 0x98
    // becomes one U+FFFD.
    position += IllFormedSubpartLength(s + position, len - position);
  }
  return out;
}

void ReplaceInvalidWithFffdInPlace(std::string* text) {
  if (text == nullptr) return;
  if (IsWellFormedUtf8(text->data(), static_cast<int>(text->size()))) return;
  *text = ReplaceInvalidWithFffd(*text);
}

// ---- Conversions --------------------------------------------------------------------

namespace {

// Case workers with the signature GrowingConversion expects.
int FoldWorker(const char* s, int n, char* d, int dn, int* c, int* f) {
  int changed;
  return FoldCaseBuffer(s, n, d, dn, c, f, &changed);
}

int UpperWorker(const char* s, int n, char* d, int dn, int* c, int* f) {
  int changed;
  return UpperCaseBuffer(s, n, d, dn, c, f, &changed);
}

int TitleWorker(const char* s, int n, char* d, int dn, int* c, int* f) {
  int changed;
  return TitleCaseBuffer(s, n, d, dn, c, f, &changed);
}

}  // namespace

int FoldCaseInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                 int* bytes_filled) {
  const CheckedInput input(src, len, 256);
  return FoldWorker(input.data(), input.size(), dst, dst_len, bytes_consumed, bytes_filled);
}

std::string FoldCase(absl::string_view text) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  const int len = input.size();
  // For 160 bytes this starts with 160 + 10 + 8 = 178; longer output costs another round.
  return GrowingConversion(input.data(), len, len + len / 16 + 8, FoldWorker);
}

int ToLowerInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                int* bytes_filled, OffsetMap* offset_map) {
  const CheckedInput input(src, len);
  int changed;
  return LowerCaseBuffer(input.data(), input.size(), dst, dst_len, bytes_consumed, bytes_filled,
                         &changed, true, false, offset_map);
}

std::string ToLower(absl::string_view text) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  return GrowingConversion(input.data(), input.size(), input.size() + 32,
                           [](const char* s, int n, char* d, int dn, int* c, int* f) {
                             int changed;
                             return LowerCaseBuffer(s, n, d, dn, c, f, &changed, true, false,
                                                    nullptr);
                           });
}

int ToLowerNormalizedInto(const char* src, int len, bool fold_kana, char* dst, int dst_len,
                          int* bytes_consumed, int* bytes_filled, OffsetMap* offset_map) {
  const CheckedInput input(src, len);
  int changed;
  return LowerCaseBuffer(input.data(), input.size(), dst, dst_len, bytes_consumed, bytes_filled,
                         &changed, false, fold_kana, offset_map);
}

std::string ToLowerNormalized(absl::string_view text, bool fold_kana, OffsetMap* offset_map) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  return GrowingConversion(input.data(), input.size(), input.size() + 8,
                           [fold_kana, offset_map](const char* s, int n, char* d, int dn, int* c,
                                                   int* f) {
                             int changed;
                             return LowerCaseBuffer(s, n, d, dn, c, f, &changed, false,
                                                    fold_kana, offset_map);
                           });
}

int ToUpperInto(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                int* bytes_filled) {
  const CheckedInput input(src, len);
  return UpperWorker(input.data(), input.size(), dst, dst_len, bytes_consumed, bytes_filled);
}

std::string ToUpper(absl::string_view text) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  return GrowingConversion(input.data(), input.size(), input.size() + 8, UpperWorker);
}

std::string ToTitle(absl::string_view text) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  return GrowingConversion(input.data(), input.size(), input.size() + 8, TitleWorker);
}

namespace {

// ScanThenReplace on text known to be well-formed.
int ScanThenReplaceWellFormed(const char* src, int len, char* dst, int dst_len, bool plain_text,
                              int* bytes_consumed, int* bytes_filled,
                              const Utf8StateTable* scan_table,
                              const Utf8StateTable* replace_table) {
  *bytes_consumed = *bytes_filled = 0;
  // The scan result is copied without further checks, which is only within bounds if dst can hold
  // all of src. On this exit both counts are 0.
  if (dst_len < len) return kExitOutputFull;
  int n;
  // The n bytes the scan passes are copied unchanged, and the replacement table starts at the byte
  // after them.
  ScanUtf8(scan_table, src, len, &n);
  if (dst != src) memmove(dst, src, n);
  *bytes_consumed = *bytes_filled = n;
  if (n >= len) return kExitDone;
  int consumed, filled, changed;
  const int e = ReplaceUtf8(replace_table, src + n, len - n, dst + n, dst_len - n, plain_text,
                            &consumed, &filled, &changed, nullptr);
  *bytes_consumed += consumed;
  *bytes_filled += filled;
  return e;
}

std::string ScanThenReplaceString(absl::string_view text, bool plain_text,
                                  const Utf8StateTable* scan_table,
                                  const Utf8StateTable* replace_table) {
  const CheckedInput input(text.data(), static_cast<int>(text.size()));
  const char* src = input.data();
  const int len = input.size();
  std::string result(len, '\0');
  int consumed, filled;
  // The first pass writes straight into the result, whose size equals the input so that the room
  // test passes.
  ScanThenReplaceWellFormed(src, len, result.data(), len, plain_text, &consumed, &filled,
                            scan_table, replace_table);
  result.resize(filled);
  // At least twice the input, so each round passes the dst_len test. An input of 20 bytes gets 40,
  // then 80, then 160, until all is consumed.
  int scratch_size = 2 * len > 32 ? 2 * len : 32;
  while (consumed < len) {
    WorkBuffer scratch(scratch_size);
    int more_consumed, more_filled;
    ScanThenReplaceWellFormed(src + consumed, len - consumed, scratch.data(), scratch.size(),
                              plain_text, &more_consumed, &more_filled, scan_table,
                              replace_table);
    result.append(scratch.data(), more_filled);
    consumed += more_consumed;
    scratch_size *= 2;
  }
  return result;
}

}  // namespace

int ScanThenReplace(const char* src, int len, char* dst, int dst_len, bool plain_text,
                    int* bytes_consumed, int* bytes_filled, const Utf8StateTable* scan_table,
                    const Utf8StateTable* replace_table) {
  const CheckedInput input(src, len);
  return ScanThenReplaceWellFormed(input.data(), input.size(), dst, dst_len, plain_text,
                                   bytes_consumed, bytes_filled, scan_table, replace_table);
}

int FullWidthToHalfWidthInto(const char* src, int len, char* dst, int dst_len, bool plain_text,
                             int* bytes_consumed, int* bytes_filled) {
  // The scan and replace tables of one conversion belong together: the first decides where copying
  // stops, the second what happens from there.
  return ScanThenReplace(src, len, dst, dst_len, plain_text, bytes_consumed, bytes_filled,
                         &kFullWidthToHalfWidthScanTable, &kFullWidthToHalfWidthReplaceTable);
}

std::string FullWidthToHalfWidth(absl::string_view text, bool plain_text) {
  return ScanThenReplaceString(text, plain_text, &kFullWidthToHalfWidthScanTable,
                               &kFullWidthToHalfWidthReplaceTable);
}

int FullWidthAlnumToAsciiInto(const char* src, int len, char* dst, int dst_len,
                              int* bytes_consumed, int* bytes_filled) {
  return ScanThenReplace(src, len, dst, dst_len, true, bytes_consumed, bytes_filled,
                         &kFullWidthAlnumToAsciiScanTable, &kFullWidthAlnumToAsciiReplaceTable);
}

std::string FullWidthAlnumToAscii(absl::string_view text) {
  return ScanThenReplaceString(text, true, &kFullWidthAlnumToAsciiScanTable,
                               &kFullWidthAlnumToAsciiReplaceTable);
}

int KatakanaToHalfWidthInto(const char* src, int len, char* dst, int dst_len,
                            int* bytes_consumed, int* bytes_filled) {
  return ScanThenReplace(src, len, dst, dst_len, true, bytes_consumed, bytes_filled,
                         &kKatakanaToHalfWidthScanTable, &kKatakanaToHalfWidthReplaceTable);
}

std::string KatakanaToHalfWidth(absl::string_view text) {
  return ScanThenReplaceString(text, true, &kKatakanaToHalfWidthScanTable,
                               &kKatakanaToHalfWidthReplaceTable);
}

// ---- Escaping -----------------------------------------------------------------------

namespace {

// The escape of one rune into out (at least 10 bytes); returns its length.
int EscapeRune(Rune r, char* out) {
  switch (r) {
    case '\t':
      memcpy(out, "\\t", 2);
      return 2;
    case '\n':
      memcpy(out, "\\n", 2);
      return 2;
    case '\r':
      memcpy(out, "\\r", 2);
      return 2;
    case '"':
    case '\'':
    case '\\':
      out[0] = '\\';
      out[1] = static_cast<char>(r);
      return 2;
    default:
      break;
  }
  // Quotes and backslash are printable too, but the switch has already dealt with them.
  if (r >= 0x20 && r <= 0x7E) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  // Room for the longest form, ten characters such as \U0001F600, plus the 0 that snprintf adds
  // and memcpy leaves behind.
  char text[16];
  const int n = r <= 0xFFFF ? snprintf(text, sizeof(text), "\\u%04X", static_cast<unsigned>(r))
                            : snprintf(text, sizeof(text), "\\U%08X", static_cast<unsigned>(r));
  memcpy(out, text, n);
  return n;
}

}  // namespace

int EscapeUtf8Into(const char* src, int len, char* dst, int dst_len, int* bytes_consumed,
                   int* bytes_filled) {
  const CheckedInput input(src, len);
  const char* s = input.data();
  const int n = input.size();
  int read = 0, written = 0;
  int e = kExitDone;
  while (read < n) {
    Rune r;
    const int step = DecodeRuneBounded(&r, s + read, n - read);
    char escaped[16];
    const int length = EscapeRune(r, escaped);
    // An escape goes out whole or not at all, so a caller can resume at bytes_consumed with a new
    // buffer.
    if (written + length > dst_len) {
      e = kExitOutputFull;
      break;
    }
    memcpy(dst + written, escaped, length);
    written += length;
    read += step;
  }
  *bytes_consumed = read;
  *bytes_filled = written;
  return e;
}

std::string EscapeUtf8(const char* src, int len) {
  const CheckedInput input(src, len);
  std::string out;
  // A lower bound, as no escape is shorter than the rune's UTF-8 form.
  out.reserve(input.size());
  for (int read = 0; read < input.size();) {
    Rune r;
    read += DecodeRuneBounded(&r, input.data() + read, input.size() - read);
    char escaped[16];
    // The argument order does no harm: the array's address is fixed, and append reads it after
    // EscapeRune has filled it.
    out.append(escaped, EscapeRune(r, escaped));
  }
  return out;
}

std::string EscapeUtf8(absl::string_view text) {
  return EscapeUtf8(text.data(), static_cast<int>(text.size()));
}
