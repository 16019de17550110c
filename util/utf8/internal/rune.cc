// UTF-8 runes: decoding follows the lead byte and stops at the first byte
// that fails the continuation test; the class and mapping lookups are binary
// searches over the sorted rows of rune_tables.cc.

#include "util/utf8/internal/rune.h"

#include <cstdlib>
#include <cstring>

#include "util/utf8/internal/rune_tables.h"

namespace {

// Added to each shift stored in the mapping tables and taken off again in Map, so a downward shift
// is stored as a positive number: 'a' to 'A' is -0x20, stored as 0xFFFE0.
constexpr int32_t kDeltaBias = 0x100000;

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The shared decoder; `bounded` adds the length tests, which come before the
// lead-byte and continuation tests of the later bytes.
template <bool bounded>
int Decode(Rune* rune_out, const char* bytes, int length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  // The count tells the caller what kind of failure it was: 0 means that more bytes are needed, 1
  // that one byte is to be skipped.
  auto fail = [rune_out](int consumed) {
    *rune_out = kRuneError;
    return consumed;
  };
  if (bounded && length <= 0) return fail(0);
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    *rune_out = b0;
    return 1;
  }
  if (bounded && length < 2) return fail(0);
  const unsigned b1 = s[1];
  // In a string that ends early, b1 is the terminating 0 and fails here, so the bytes behind it
  // are never read.
  if (!IsContinuation(b1)) return fail(1);
  if (b0 <= 0xDF) {
    if (b0 < 0xC0) return fail(1);
    const Rune value = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
    // Rejects overlong forms: 0xC1 0xBF would give 0x7F, which belongs in one byte.
    if (value < 0x80) return fail(1);
    *rune_out = value;
    return 2;
  }
  if (bounded && length < 3) return fail(0);
  const unsigned b2 = s[2];
  if (!IsContinuation(b2)) return fail(1);
  if (b0 <= 0xEF) {
    // 0xE2 0x82 0xAC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Surrogates have no test of their own, so
    // 0xED 0xA0 0x80 comes out as 0xD800.
    const Rune value = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    if (value < 0x800) return fail(1);
    *rune_out = value;
    return 3;
  }
  if (bounded && length < 4) return fail(0);
  if (b0 > 0xF7) return fail(1);
  const unsigned b3 = s[3];
  if (!IsContinuation(b3)) return fail(1);
  const Rune value =
      ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
  // 0xF4 0x90 0x80 0x80 gives 0x110000, one past kRuneMax; values below 0x10000 are overlong.
  if (value < 0x10000 || value > kRuneMax) return fail(1);
  *rune_out = value;
  return 4;
}

// The table search shared by every table: the last row whose first value is
// at most c, or null.
const int32_t* FindRow(Rune c, const int32_t* table, int rows, int width) {
  // The row wanted, if there is one, stays among the n rows from window on. With first values 10,
  // 20, 30 and c = 25, the window moves to 20 with n = 2, then 30 is too high and n drops to 1.
  const int32_t* window = table;
  int n = rows;
  while (n > 1) {
    const int m = n / 2;
    const int32_t* middle = window + m * width;
    if (c >= middle[0]) {
      window = middle;
      n -= m;
    } else {
      n = m;
    }
  }
  // Still needed after the loop: the table may be empty, or c may lie below its first row.
  if (n != 0 && c >= window[0]) return window;
  return nullptr;
}

// Three sorted tables that together describe one class or mapping. Rows hold first and last value
// for ranges and alternating, and the value alone for singles; a mapping table adds a shift as its
// last column, so IsMember and Map pass different widths.
struct ClassTable {
  const int32_t* ranges;
  int range_rows;
  const int32_t* alternating;
  int alternating_rows;
  const int32_t* singles;
  int single_rows;
};

int IsMember(Rune c, const ClassTable& t) {
  const int32_t* row = FindRow(c, t.ranges, t.range_rows, 2);
  if (row != nullptr && c <= row[1]) return 1;
  row = FindRow(c, t.alternating, t.alternating_rows, 2);
  // In an alternating row every second rune belongs, counted from the first: a row starting at
  // 0x100 takes 0x102 but not 0x101.
  if (row != nullptr && c <= row[1] && ((c - row[0]) & 1) == 0) return 1;
  row = FindRow(c, t.singles, t.single_rows, 1);
  if (row != nullptr && c == row[0]) return 1;
  return 0;
}

Rune Map(Rune c, const ClassTable& t) {
  const int32_t* row = FindRow(c, t.ranges, t.range_rows, 3);
  if (row != nullptr && c <= row[1]) return c + row[2] - kDeltaBias;
  row = FindRow(c, t.alternating, t.alternating_rows, 3);
  if (row != nullptr && c <= row[1] && ((c - row[0]) & 1) == 0) return c + row[2] - kDeltaBias;
  row = FindRow(c, t.singles, t.single_rows, 2);
  if (row != nullptr && c == row[0]) return c + row[1] - kDeltaBias;
  return c;
}

// The six initializers follow the field order of ClassTable. Only pointers and row counts are
// gathered, so building one for each lookup copies no table.
#define UTF8_CLASS_TABLE(prefix)                                                     \
  ClassTable {                                                                       \
    utf8_rune_tables::prefix##Ranges, utf8_rune_tables::prefix##RangesRows,          \
        utf8_rune_tables::prefix##Alternating, utf8_rune_tables::prefix##AlternatingRows, \
        utf8_rune_tables::prefix##Singles, utf8_rune_tables::prefix##SinglesRows     \
  }

}  // namespace

int DecodeRune(Rune* rune_out, const char* bytes) { return Decode<false>(rune_out, bytes, 0); }

int DecodeRuneBounded(Rune* rune_out, const char* bytes, int length) {
  return Decode<true>(rune_out, bytes, length);
}

bool DecodeValidRune(const char* bytes, int length, Rune* rune_out, int* consumed_out) {
  *consumed_out = DecodeRuneBounded(rune_out, bytes, length);
  // A failed decode consumes 0 or 1 bytes, so kRuneError with 3 consumed can only be an encoded
  // U+FFFD.
  return *rune_out != kRuneError || *consumed_out == 3;
}

int EncodeRune(char* bytes_out, const Rune* rune) {
  // As unsigned, a negative rune becomes a huge value and falls under the kRuneMax test below.
  uint32_t r = static_cast<uint32_t>(*rune);
  unsigned char* out = reinterpret_cast<unsigned char*>(bytes_out);
  if (r < 0x80) {
    out[0] = static_cast<unsigned char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (r >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 2;
  }
  // Comes before the three-byte branch, since the replacement 0xFFFD is itself three bytes long.
  if (r > kRuneMax) r = kRuneError;
  if (r <= 0xFFFF) {
    out[0] = static_cast<unsigned char>(0xE0 | (r >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 3;
  }
  // 0x1F600 splits into 0, 0x1F, 0x18 and 0, giving 0xF0 0x9F 0x98 0x80.
  out[0] = static_cast<unsigned char>(0xF0 | (r >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  return 4;
}

int RuneLength(Rune rune) {
  const uint32_t r = static_cast<uint32_t>(rune);
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r >= 0x10000 && r <= kRuneMax) return 4;
  // Covers 0x800 to 0xFFFF and also the values that EncodeRune replaces with kRuneError.
  return 3;
}

int RunesLength(const Rune* runes, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += RuneLength(runes[i]);
  return total;
}

bool IsFullRune(const char* bytes, int length) {
  if (length <= 0) return false;
  const unsigned c = static_cast<unsigned char>(bytes[0]);
  if (c < 0x80) return true;
  if (length > 1 && c < 0xE0) return true;
  return length > 2 && (c < 0xF0 || length > 3);
}

// ---- Rune strings -----------------------------------------------------------

int RuneStringLength(const Rune* s) {
  const Rune* p = s;
  while (*p != 0) ++p;
  return static_cast<int>(p - s);
}

Rune* RuneStringCopy(Rune* dst, const Rune* src) {
  Rune* out = dst;
  while ((*out++ = *src++) != 0) {
  }
  return dst;
}

Rune* RuneStringCopyN(Rune* dst, const Rune* src, int n) {
  int i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

Rune* RuneStringCopyToEnd(Rune* dst, Rune* end, const Rune* src) {
  if (dst >= end) return dst;
  // Leaves the last slot for the terminator. With three slots, 1 2 3 4 is cut to 1 2 0 and the
  // result is the original dst + 2, while 1 2 fits whole and gives dst + 3.
  while (dst < end - 1) {
    if ((*dst++ = *src++) == 0) return dst;
  }
  // The last slot: a terminator copied there counts as copied.
  const bool copied_terminator = *src == 0;
  *dst = 0;
  return copied_terminator ? dst + 1 : dst;
}

Rune* RuneStringAppend(Rune* dst, const Rune* src) {
  RuneStringCopy(dst + RuneStringLength(dst), src);
  return dst;
}

Rune* RuneStringAppendN(Rune* dst, const Rune* src, int n) {
  if (n <= 0) return dst;
  Rune* out = dst + RuneStringLength(dst);
  for (int i = 0; i < n && src[i] != 0; ++i) *out++ = src[i];
  *out = 0;
  return dst;
}

int RuneStringCompare(const Rune* a, const Rune* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a > *b ? 1 : -1;
    if (*a == 0) return 0;
  }
}

int RuneStringCompareN(const Rune* a, const Rune* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

const Rune* RuneStringFind(const Rune* s, Rune c) {
  for (;; ++s) {
    // Tested before the end of the string, so searching for 0 finds the terminator.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

const Rune* RuneStringFindLast(const Rune* s, Rune c) {
  if (c == 0) return s + RuneStringLength(s);
  const Rune* last = nullptr;
  for (; *s != 0; ++s) {
    if (*s == c) last = s;
  }
  return last;
}

const Rune* RuneStringFindString(const Rune* s, const Rune* t) {
  if (*t == 0) return s;
  const int n = RuneStringLength(t);
  // p points at a nonzero rune, so p + 1 is at most the terminator and the next search stays
  // inside the string.
  for (const Rune* p = RuneStringFind(s, *t); p != nullptr; p = RuneStringFind(p + 1, *t)) {
    if (RuneStringCompareN(p, t, n) == 0) return p;
  }
  return nullptr;
}

Rune* RuneStringDuplicate(const Rune* s) {
  const size_t count = static_cast<size_t>(RuneStringLength(s)) + 1;
  Rune* copy = static_cast<Rune*>(malloc(count * sizeof(Rune)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, s, count * sizeof(Rune));
  return copy;
}

// ---- UTF-8 strings ----------------------------------------------------------

int Utf8RuneCount(const char* s) {
  int count = 0;
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == 0) return count;
    if (c < kRuneSelf) {
      ++s;
    } else {
      Rune rune;
      // Takes at least one byte even for bad input, so the loop moves on.
      s += DecodeRune(&rune, s);
    }
    ++count;
  }
}

int Utf8RuneCountN(const char* s, int n) {
  int count = 0;
  const char* end = s + (n > 0 ? n : 0);
  while (s < end) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == 0) break;
    if (c < kRuneSelf) {
      ++s;
    } else {
      // DecodeRune knows no limit; a whole rune must be present before it is called, or it could
      // read past end.
      if (!IsFullRune(s, static_cast<int>(end - s))) break;
      Rune rune;
      s += DecodeRune(&rune, s);
    }
    ++count;
  }
  return count;
}

const char* Utf8FindRune(const char* s, Rune c) {
  // A byte below 0x80 never occurs inside a longer sequence, so a plain byte search is enough; c =
  // 0 finds the terminator.
  if (c < kRuneSelf) return strchr(s, c);
  for (;;) {
    const unsigned char b = static_cast<unsigned char>(*s);
    if (b < kRuneSelf) {
      if (b == 0) return nullptr;
      ++s;
      continue;
    }
    Rune rune;
    const int n = DecodeRune(&rune, s);
    if (rune == c) return s;
    s += n;
  }
}

const char* Utf8FindLastRune(const char* s, Rune c) {
  if (c < kRuneSelf) return strrchr(s, c);
  const char* last = nullptr;
  for (;;) {
    const unsigned char b = static_cast<unsigned char>(*s);
    if (b < kRuneSelf) {
      if (b == 0) return last;
      ++s;
      continue;
    }
    Rune rune;
    const int n = DecodeRune(&rune, s);
    if (rune == c) last = s;
    s += n;
  }
}

const char* Utf8FindString(const char* s, const char* t) {
  Rune r;
  const int k = DecodeRune(&r, t);
  if (r <= kRuneSelf) return strstr(s, t);
  const size_t length = strlen(t);
  for (const char* p = Utf8FindRune(s, r); p != nullptr; p = Utf8FindRune(p + k, r)) {
    if (strncmp(p, t, length) == 0) return p;
  }
  return nullptr;
}

char* Utf8CopyToEnd(char* dst, char* end, const char* src) {
  if (dst >= end) return dst;
  const size_t room = static_cast<size_t>(end - dst);
  const void* zero = memccpy(dst, src, '\0', room);
  // memccpy returns the place after the copied 0, hence the - 1.
  if (zero != nullptr) return static_cast<char*>(const_cast<void*>(zero)) - 1;
  // Full: end the string at the start of the rune that holds byte end - 2.
  char* p = end - 1;
  // For a, 0xE2 0x82 0xAC and four slots, p walks from index 3 over 0x82 to 0xE2 at index 1,
  // leaving just a. With one slot the loop is skipped and the string is empty.
  while (p > dst) {
    --p;
    if (!IsContinuation(static_cast<unsigned char>(*p))) break;
  }
  *p = '\0';
  return p;
}

// ---- Classes and mappings ---------------------------------------------------

int IsIdeographicRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kIdeographic)); }
int IsSpaceRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kSpace)); }
int IsDigitRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kDigit)); }
int IsLetterRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kLetter)); }
int IsUpperRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kUpper)); }
int IsLowerRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kLower)); }
int IsTitleRune(Rune c) { return IsMember(c, UTF8_CLASS_TABLE(kTitle)); }
Rune ToUpperRune(Rune c) { return Map(c, UTF8_CLASS_TABLE(kToUpper)); }
Rune ToLowerRune(Rune c) { return Map(c, UTF8_CLASS_TABLE(kToLower)); }
Rune ToTitleRune(Rune c) { return Map(c, UTF8_CLASS_TABLE(kToTitle)); }
