/*
 * Adds and removes backslash escapes, decodes C escape sequences, and encodes UTF-8 and Base64.
 * The overloads taking a character or a ByteSet wrap it in a predicate and pass it to a shared
 * template, so both forms follow the same rules. C decoding walks a NUL-terminated source, copies
 * plain runs, and gives each backslash to a short-lived EscapeDecoder, which writes through the
 * caller's output pointer and reports where to resume. A decoded sequence is never longer than its
 * source text, which is what makes decoding in place possible.
 */
#include "strings/escaping.h"

#include <cstring>

#include "absl/strings/internal/escaping.h"
#include "base/logging.h"

namespace {

constexpr char kBackslash = '\\';

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The -1 also covers the terminating NUL, so digit loops stop there without a length check.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSurrogate(uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

template <typename Chosen>
void Escape(absl::string_view text, const Chosen& chosen, std::string* out) {
  for (const char b : text) {
    if (chosen(b)) out->push_back(kBackslash);
    out->push_back(b);
  }
}

template <typename Chosen>
void Unescape(absl::string_view text, const Chosen& chosen, std::string* out) {
  // True while a backslash has been read but not yet written, because its fate depends on the next
  // byte.
  bool pending = false;
  for (const char b : text) {
    if (!pending) {
      if (b == kBackslash) {
        pending = true;
      } else {
        out->push_back(b);
      }
    } else if (chosen(b)) {
      out->push_back(b);
      pending = false;
    } else {
      // The held backslash escaped nothing, so it is written. If b is a backslash too, it becomes
      // the held one: with ',' chosen, a\\, writes the first backslash, and the second is removed
      // by the comma, giving a\,
      out->push_back(kBackslash);
      if (b != kBackslash) {
        out->push_back(b);
        pending = false;
      }
    }
  }
  if (pending) out->push_back(kBackslash);
}

template <typename Chosen>
size_t FindUnescaped(absl::string_view text, const Chosen& chosen) {
  // When the backslash itself is chosen it can be the answer, so runs must be measured: in a run
  // of three the first two pair up and the third is returned.
  if (chosen(kBackslash)) {
    // Backslashes pair up from the left within a run; an odd run leaves its
    // last one unescaped.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != kBackslash) {
        if (chosen(text[i])) return i;
        continue;
      }
      size_t run_end = i;
      while (run_end < text.size() && text[run_end] == kBackslash) ++run_end;
      if ((run_end - i) % 2 == 1) return run_end - 1;
      // The loop increment then lands on the first byte after the run, which an even run leaves
      // unescaped.
      i = run_end - 1;
    }
    return std::string::npos;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kBackslash) {
      // After a final backslash this moves i past the end, and the loop stops.
      ++i;  // the escaped byte
    } else if (chosen(text[i])) {
      return i;
    }
  }
  return std::string::npos;
}

// Decodes one escape sequence. `p` points just after the backslash; on
// return it points where decoding resumes. Writes the decoded bytes at
// *out and advances it. Refused sequences are logged and write nothing.
// Returns false when decoding must stop (a backslash at the end).
class EscapeDecoder {
 public:
  // source is used only to quote the text in an error message; out points to the caller's write
  // pointer, so each write advances it there.
  EscapeDecoder(const char* source, const char* p, char** out)
      : source_(source), p_(p), out_(out) {}

  const char* position() const { return p_; }

  bool DecodeOne() {
    const char letter = *p_;
    switch (letter) {
      case '\0':
        LOG(ERROR) << "String cannot end with \\: " << source_;
        return false;
      case '"':
      case '\'':
      case '?':
      case '\\':
        Put(letter);
        ++p_;
        return true;
      case 'a': return PutAndAdvance('\a');
      case 'b': return PutAndAdvance('\b');
      case 'f': return PutAndAdvance('\f');
      case 'n': return PutAndAdvance('\n');
      case 'r': return PutAndAdvance('\r');
      case 't': return PutAndAdvance('\t');
      case 'v': return PutAndAdvance('\v');
      case 'x':
      case 'X':
        DecodeHex();
        return true;
      case 'u':
        DecodeUnicode(4);
        return true;
      case 'U':
        DecodeUnicode(8);
        return true;
      default:
        if (IsOctalDigit(letter)) {
          DecodeOctal();
        } else {
          LOG(ERROR) << "Unknown escape sequence: \\" << letter;
          ++p_;
        }
        return true;
    }
  }

 private:
  void Put(char c) { *(*out_)++ = c; }
  bool PutAndAdvance(char c) {
    Put(c);
    ++p_;
    return true;
  }

  void DecodeOctal() {
    const char* start = p_;
    int value = 0;
    // At most three digits belong to the sequence: \1234 is 1 * 64 + 2 * 8 + 3 = 83, the letter S,
    // followed by a plain 4.
    for (int digits = 0; digits < 3 && IsOctalDigit(*p_); ++digits, ++p_) {
      value = value * 8 + (*p_ - '0');
    }
    if (value > 0xFF) {
      LOG(ERROR) << "Value of \\" << absl::string_view(start, p_ - start) << " exceeds 8 bits";
      return;
    }
    Put(static_cast<char>(value));
  }

  // Takes as many hex digits as follow, unlike the octal form. When no digit follows, p_ stays on
  // the offending byte, which is then decoded as ordinary text: \xg1 leaves g1.
  void DecodeHex() {
    const char* start = p_;  // the letter
    ++p_;
    if (*p_ == '\0') {
      LOG(ERROR) << "String cannot end with \\x";
      return;
    }
    if (HexDigitValue(*p_) < 0) {
      LOG(ERROR) << "\\x cannot be followed by a non-hex digit: \\" << *start << *p_;
      return;
    }
    unsigned value = 0;
    bool too_large = false;
    for (; HexDigitValue(*p_) >= 0; ++p_) {
      value = value * 16 + HexDigitValue(*p_);
      // Keep consuming digits, but never let the value wrap.
      if (value > 0xFF) {
        too_large = true;
        value = 0x100;
      }
    }
    if (too_large) {
      LOG(ERROR) << "Value of \\" << absl::string_view(start, p_ - start) << " exceeds 8 bits";
      return;
    }
    Put(static_cast<char>(value));
  }

  // \uXXXX (digits == 4) or \UXXXXXXXX (digits == 8).
  void DecodeUnicode(int digits) {
    const char* start = p_;  // the letter
    ++p_;
    uint32_t code_point = 0;
    for (int i = 0; i < digits; ++i, ++p_) {
      const int digit = HexDigitValue(*p_);
      // A NUL lands here too, so a source that ends early is not read past its terminator.
      if (digit < 0) {
        LOG(ERROR) << "\\" << *start << " must be followed by " << digits
                   << " hex digits: \\" << absl::string_view(start, p_ - start);
        return;
      }
      code_point = code_point * 16 + digit;
      // Five digits reach at most 0xFFFFF, so the sixth is the first that can pass the limit.
      // Stopping at once also keeps code_point from wrapping; the digits left over become plain
      // text, so \UFFFFFFFF yields FF.
      if (digits == 8 && i >= 5 && code_point > 0x10FFFF) {
        // Step over the offending digit so that the message includes it and decoding resumes after
        // it.
        ++p_;
        LOG(ERROR) << "Value of \\" << absl::string_view(start, p_ - start)
                   << " exceeds Unicode limit (0x10FFFF)";
        return;
      }
    }
    if (IsSurrogate(code_point)) {
      LOG(ERROR) << "surrogate character (0xD800-DFFF): \\" << absl::string_view(start, p_ - start);
      return;
    }
    *out_ += EncodeUtf8CodePoint(*out_, code_point);
  }

  const char* const source_;
  const char* p_;
  char** const out_;
};

}  // namespace

void EscapeWithBackslash(absl::string_view text, char c, std::string* out) {
  Escape(text, [c](char b) { return b == c; }, out);
}

void EscapeWithBackslash(absl::string_view text, const ByteSet& chars, std::string* out) {
  Escape(text, [&chars](char b) { return chars.Contains(b); }, out);
}

void UndoBackslashEscapes(absl::string_view text, char c, std::string* out) {
  Unescape(text, [c](char b) { return b == c; }, out);
}

void UndoBackslashEscapes(absl::string_view text, const ByteSet& chars, std::string* out) {
  Unescape(text, [&chars](char b) { return chars.Contains(b); }, out);
}

size_t FindFirstUnescaped(absl::string_view text, char c) {
  return FindUnescaped(text, [c](char b) { return b == c; });
}

size_t FindFirstUnescaped(absl::string_view text, const ByteSet& chars) {
  return FindUnescaped(text, [&chars](char b) { return chars.Contains(b); });
}

int DecodeCEscapes(const char* source, char* dest) {
  const char* p = source;
  char* out = dest;
  if (source == dest) {
    // Nothing before the first backslash moves.
    while (*p != '\0' && *p != kBackslash) ++p;
    out = dest + (p - source);
  }
  while (*p != '\0') {
    if (*p != kBackslash) {
      // Copy the run up to the next backslash at once; in place, out never
      // passes p.
      const size_t run = std::strcspn(p, "\\");
      // In place, the two ranges can overlap, which memcpy does not allow.
      std::memmove(out, p, run);
      out += run;
      p += run;
      continue;
    }
    EscapeDecoder decoder(source, p + 1, &out);
    const bool go_on = decoder.DecodeOne();
    p = decoder.position();
    if (!go_on) break;
  }
  *out = '\0';
  return static_cast<int>(out - dest);
}

int DecodeCEscapes(absl::string_view source, std::string* dest) {
  CHECK(dest);
  // The copy supplies the NUL that the pointer version needs, and it is made before dest is
  // resized, so source may view the contents of *dest.
  const std::string terminated(source.substr(0, source.find('\0')));
  // One extra byte for the NUL written after the result; the second resize cuts it off again.
  dest->resize(terminated.size() + 1);
  const int length = DecodeCEscapes(terminated.c_str(), &(*dest)[0]);
  dest->resize(length);
  return length;
}

std::string DecodeCEscapes(absl::string_view source) {
  std::string dest;
  DecodeCEscapes(source, &dest);
  return dest;
}

int EncodeUtf8CodePoint(char* out, uint32_t code_point) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  // Surrogates pass through here as well: 0xD800 becomes ED A0 80.
  if (code_point <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  // The mask keeps three bits for the lead byte: 0x1F600 becomes F0 9F 98 80, and bits above the
  // 21st are dropped.
  out[0] = static_cast<char>(0xF0 | ((code_point >> 18) & 0x07));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

void Base64EncodeUnpadded(absl::string_view bytes, std::string* out) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Base64EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out,
                   /*pad=*/false, kStandard);
}

size_t Base64EncodeInto(const unsigned char* bytes, size_t count, std::string* out, bool pad,
                        const char* alphabet) {
  // The encoder writes into a buffer of fixed size, so the string gets its full length first and
  // is then set to the count actually written.
  out->resize(absl::strings_internal::CalculateBase64EscapedLenInternal(count, pad));
  const size_t written = absl::strings_internal::Base64EscapeInternal(
      bytes, count, &(*out)[0], out->size(), alphabet, pad);
  out->resize(written);
  return written;
}
