#include "strings/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "port/c_locale.h"
#include "strings/internal/strtoint32.h"

namespace {

// ---------------------------------------------------------------------------
// Shortest float digits.

// The decimal digits of a float and its decimal exponent: value is
// d[0].d[1]d[2]... x 10^exponent.
struct FloatDigits {
  char digits[16];
  int count = 0;
  int exponent = 0;
};

// Every text here is written and read without the C library's locale-bound
// conversions: a host may set a locale whose decimal point is a comma.

// Splits a scientific text ("d.ddde+XX") into digits and exponent.
void ParseScientific(const char* text, FloatDigits* out) {
  out->count = 0;
  const char* p = text;
  for (; *p != '\0' && *p != 'e'; ++p) {
    if (*p != '.') out->digits[out->count++] = *p;
  }
  out->exponent = 0;
  if (*p == 'e') {
    const bool negative = *++p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; *p != '\0'; ++p) out->exponent = out->exponent * 10 + (*p - '0');
    if (negative) out->exponent = -out->exponent;
  }
  // "1.50e+03" style texts may carry trailing zeros; they add nothing.
  while (out->count > 1 && out->digits[out->count - 1] == '0') --out->count;
}

// Float texts lie far inside the range of normal doubles, so from_chars
// reads every one of them.
bool StrictlyInside(const char* text, const char* end, double low, double high) {
  double read_back = 0;
  std::from_chars(text, end, read_back);
  return read_back > low && read_back < high;
}

// The interval a float's text must fall in: from the midpoint between the
// value and the next float towards zero, to the same distance above the
// value. Every bound is exact in a double.
struct FloatInterval {
  explicit FloatInterval(float value)
      : exact(value),
        low((exact + std::nextafter(value, 0.0f)) / 2),
        high(exact + (exact - low)) {}
  double exact;
  double low;
  double high;
};

// The shortest digits strictly inside the interval. The interval is
// symmetric, so at each precision the correctly rounded text is the best
// candidate.
// REQUIRES: value finite and positive.
FloatDigits ShortestFloatDigits(float value, const FloatInterval& interval) {
  const double exact = interval.exact;
  const double low = interval.low;
  const double high = interval.high;
  char text[40];
  FloatDigits result;
  // The standard library's shortest round-trip text is nearly always inside;
  // only at powers of two may it use the wider upper half of the true
  // rounding interval.
  char* end =
      std::to_chars(text, text + sizeof(text) - 1, value, std::chars_format::scientific).ptr;
  *end = '\0';
  if (StrictlyInside(text, end, low, high)) {
    ParseScientific(text, &result);
    return result;
  }
  for (int precision = 1; precision <= 9; ++precision) {
    end = std::to_chars(text, text + sizeof(text) - 1, exact, std::chars_format::scientific,
                        precision - 1)
              .ptr;
    *end = '\0';
    if (StrictlyInside(text, end, low, high)) break;
  }
  ParseScientific(text, &result);
  return result;
}

char* AppendChars(char* out, const char* digits, int count) {
  std::memcpy(out, digits, count);
  return out + count;
}

// Writes the text of a finite positive float in the notation its magnitude
// asks for.
void WriteFloatMagnitude(float magnitude, char* out) {
  const FloatInterval interval(magnitude);
  // An integer part inside the interval is the whole text.
  if (magnitude >= 1.0f && magnitude < 1e8f) {
    const double integer = std::floor(interval.exact);
    if (integer > interval.low) {
      // Below 1e8: at most 8 digits.
      *std::to_chars(out, out + 8, static_cast<uint32_t>(integer)).ptr = '\0';
      return;
    }
  }
  const FloatDigits d = ShortestFloatDigits(magnitude, interval);
  // Fixed notation from the float nearest 1e-4 up to, not including, 1e8.
  if (magnitude >= 1e-4f && magnitude < 1.0f) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > d.exponent; --i) *out++ = '0';
    out = AppendChars(out, d.digits, d.count);
  } else if (magnitude >= 1.0f && magnitude < 1e8f) {
    const int integer_digits = d.exponent + 1;
    if (d.count <= integer_digits) {
      out = AppendChars(out, d.digits, d.count);
      for (int i = d.count; i < integer_digits; ++i) *out++ = '0';
    } else {
      out = AppendChars(out, d.digits, integer_digits);
      *out++ = '.';
      out = AppendChars(out, d.digits + integer_digits, d.count - integer_digits);
    }
  } else {
    *out++ = d.digits[0];
    if (d.count > 1) {
      *out++ = '.';
      out = AppendChars(out, d.digits + 1, d.count - 1);
    }
    const int exponent = std::abs(d.exponent);
    *out++ = 'e';
    *out++ = d.exponent < 0 ? '-' : '+';
    *out++ = static_cast<char>('0' + exponent / 10);
    *out++ = static_cast<char>('0' + exponent % 10);
  }
  *out = '\0';
}

// ---------------------------------------------------------------------------
// Parsing helpers.

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of c as a digit of bases up to 36, or 36 when it is none.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// Runs convert on a NUL-terminated copy of text; the default when it read
// nothing.
template <typename T, typename Convert>
T ReadLeading(absl::string_view text, T default_value, Convert convert) {
  const std::string copy(text);
  char* end = nullptr;
  const T value = convert(copy.c_str(), &end);
  return end == copy.c_str() ? default_value : value;
}

// The 64-bit conversions of the "C" locale with a fixed base.
template <int kBase>
uint64_t ToUInt64(const char* text, char** end) {
  return orbin::port::CLocaleStrtoull(text, end, kBase);
}

template <int kBase>
int64_t ToInt64(const char* text, char** end) {
  return orbin::port::CLocaleStrtoll(text, end, kBase);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// to_chars with a precision writes what printf's "%.*g" writes in the "C"
// locale ('inf', '-inf', 'nan' included), without the format parsing.
char* WriteGeneral(double value, int precision, char* buffer) {
  char* const end =
      std::to_chars(buffer, buffer + kFastToBufferSize - 1, value, std::chars_format::general,
                    precision)
          .ptr;
  *end = '\0';
  return end;
}

bool ReadsBackAs(const char* text, const char* end, double value) {
  double read_back = 0;
  const std::from_chars_result result = std::from_chars(text, end, read_back);
  // from_chars leaves subnormals to the C library.
  if (result.ec != std::errc()) read_back = orbin::port::CLocaleStrtod(text, nullptr);
  return read_back == value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Floating point.

char* FormatDoubleInto(double value, char* buffer) {
  // The C library writes "-nan" for a NaN whose sign bit is set.
  if (std::isnan(value)) {
    std::strcpy(buffer, "nan");
    return buffer;
  }
  const bool finite = std::fabs(value) <= std::numeric_limits<double>::max();
  if (finite && ReadsBackAs(buffer, WriteGeneral(value, 15, buffer), value)) return buffer;
  WriteGeneral(value, 17, buffer);
  return buffer;
}

std::string FormatDouble(double value) {
  char buffer[kFastToBufferSize];
  return FormatDoubleInto(value, buffer);
}

char* FormatFloatInto(float value, char* buffer) {
  if (std::isnan(value)) {
    std::strcpy(buffer, "nan");
    return buffer;
  }
  if (value == 0) {
    std::strcpy(buffer, std::signbit(value) ? "-0" : "0");
    return buffer;
  }
  char* out = buffer;
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  if (std::isinf(value)) {
    std::strcpy(out, "inf");
    return buffer;
  }
  WriteFloatMagnitude(value, out);
  return buffer;
}

std::string FormatFloat(float value) {
  char buffer[kFastToBufferSize];
  return FormatFloatInto(value, buffer);
}

// ---------------------------------------------------------------------------
// Integers as text.

std::string FormatBool(bool value) { return value ? "true" : "false"; }

std::string FormatHex64(uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string FormatHex128(absl::uint128 value) {
  return FormatHex64(absl::Uint128High64(value)) + FormatHex64(absl::Uint128Low64(value));
}

std::string FormatHumanReadableSize(int64_t bytes) {
  const bool negative = bytes < 0;
  // Negated as unsigned so that the most negative count has a magnitude.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(bytes) : bytes;
  std::string text = negative ? "-" : "";
  constexpr struct {
    int shift;
    char suffix;
  } kUnits[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
  for (const auto& unit : kUnits) {
    if (magnitude >= (uint64_t{2} << unit.shift)) {
      return text + std::to_string(magnitude >> unit.shift) + unit.suffix;
    }
  }
  return text + std::to_string(magnitude);
}

int64_t ParseHumanReadableSize(const char* text) {
  char* end = nullptr;
  const uint64_t number = orbin::port::CLocaleStrtoull(text, &end, 10);
  uint64_t factor = 1;
  const char unit = absl::ascii_toupper(static_cast<unsigned char>(*end));
  switch (unit) {
    case '\0':
      break;
    case 'K':
      factor = uint64_t{1} << 10;
      break;
    case 'M':
      factor = uint64_t{1} << 20;
      break;
    case 'G':
      factor = uint64_t{1} << 30;
      break;
    case 'T':
      factor = uint64_t{1} << 40;
      break;
    default:
      ABSL_RAW_LOG(ERROR, "Invalid mnemonic: '%c'; should be one of 'K', 'M', 'G', and 'T'.",
                   unit);
      break;
  }
  return static_cast<int64_t>(number * factor);
}

int FormatBase36(uint64_t value, int buffer_size, char* buffer) {
  ABSL_RAW_CHECK(buffer_size > 0, "Buffer size must be positive.");
  ABSL_RAW_CHECK(buffer != nullptr, "Output buffer must not be nullptr.");
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char reversed[16];  // 36^13 > 2^64
  int count = 0;
  do {
    reversed[count++] = kDigits[value % 36];
    value /= 36;
  } while (value != 0);
  if (count > buffer_size - 1) return 0;
  for (int i = 0; i < count; ++i) buffer[i] = reversed[count - 1 - i];
  buffer[count] = '\0';
  return count;
}

char* FormatRfc1123Date(int64_t seconds, char* buffer) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (seconds == 0) seconds = std::time(nullptr);
  const time_t when = static_cast<time_t>(seconds);
  std::tm fields{};
  // Years before 1 would be written with a sign, and below -999 longer than
  // the buffer.
  const auto year = [&fields] { return int64_t{fields.tm_year} + 1900; };
  if (gmtime_r(&when, &fields) == nullptr || year() < 1 || year() > 9999) {
    std::snprintf(buffer, kRfc1123DateBufferSize, "Invalid:%lld", static_cast<long long>(seconds));
    return buffer;
  }
  const bool day_known = fields.tm_wday >= 0 && fields.tm_wday < 7;
  const bool month_known = fields.tm_mon >= 0 && fields.tm_mon < 12;
  // Fields from gmtime_r are in range and the year has four digits, so the
  // text takes 29 bytes and a NUL. Written in a buffer the compiler can see
  // is large enough for any int, which it cannot prove of the fields.
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                day_known ? kDays[fields.tm_wday] : "Xxx", fields.tm_mday,
                month_known ? kMonths[fields.tm_mon] : "Xxx", fields.tm_year + 1900,
                fields.tm_hour, fields.tm_min, fields.tm_sec);
  std::memcpy(buffer, text, kRfc1123DateBufferSize);
  return buffer;
}

void TrimLeadingZeros(std::string* digits) {
  if (digits->size() < 2 || (*digits)[0] != '0') return;
  const size_t first_other = digits->find_first_not_of('0');
  digits->erase(0, first_other == std::string::npos ? digits->size() - 1 : first_other);
}

// ---------------------------------------------------------------------------
// Leading numbers with a default.

int32_t ReadLeadingInt32(absl::string_view text, int32_t default_value) {
  return ReadLeading(text, default_value,
                     [](const char* s, char** end) { return strings_internal::StrToLong32(s, end, 0); });
}

uint32_t ReadLeadingUInt32(absl::string_view text, uint32_t default_value) {
  return ReadLeading(text, default_value,
                     [](const char* s, char** end) { return strings_internal::StrToULong32(s, end, 0); });
}

int32_t ReadLeadingDecimalInt32(absl::string_view text, int32_t default_value) {
  return ReadLeading(text, default_value,
                     [](const char* s, char** end) { return strings_internal::StrToLong32(s, end, 10); });
}

uint32_t ReadLeadingDecimalUInt32(absl::string_view text, uint32_t default_value) {
  return ReadLeading(text, default_value, [](const char* s, char** end) {
    return strings_internal::StrToULong32(s, end, 10);
  });
}

uint64_t ReadLeadingUInt64(absl::string_view text, uint64_t default_value) {
  return ReadLeading(text, default_value, ToUInt64<0>);
}

int64_t ReadLeadingInt64(absl::string_view text, int64_t default_value) {
  return ReadLeading(text, default_value, ToInt64<0>);
}

uint64_t ReadLeadingHexUInt64(absl::string_view text, uint64_t default_value) {
  return ReadLeading(text, default_value, ToUInt64<16>);
}

int64_t ReadLeadingDecimalInt64(absl::string_view text, int64_t default_value) {
  return ReadLeading(text, default_value, ToInt64<10>);
}

uint64_t ReadLeadingDecimalUInt64(absl::string_view text, uint64_t default_value) {
  return ReadLeading(text, default_value, ToUInt64<10>);
}

double ReadDoubleOr(const char* text, double default_value) {
  const int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  const double value = orbin::port::CLocaleStrtod(text, &end);
  const bool range_error = errno == ERANGE;
  errno = saved_errno;
  return end == text || range_error ? default_value : value;
}

bool ReadBoolOr(absl::string_view text, bool default_value) {
  size_t start = 0;
  while (start < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && absl::ascii_isalnum(static_cast<unsigned char>(text[end]))) ++end;
  const absl::string_view word = text.substr(start, end - start);
  switch (word.size()) {
    case 1:
      if (word == "0" || word == "n" || word == "N") return false;
      if (word == "1" || word == "y" || word == "Y") return true;
      break;
    case 2:
      if (absl::EqualsIgnoreCase(word, "no")) return false;
      break;
    case 3:
      if (absl::EqualsIgnoreCase(word, "yes")) return true;
      break;
    case 4:
      if (absl::EqualsIgnoreCase(word, "true")) return true;
      break;
    case 5:
      if (absl::EqualsIgnoreCase(word, "false")) return false;
      break;
  }
  return default_value;
}

// ---------------------------------------------------------------------------
// Strict readers.

bool ParseUInt64WithBase(absl::string_view text, uint64_t* value, int base) {
  *value = 0;
  if (text.data() == nullptr) return false;
  text = absl::StripAsciiWhitespace(text);
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  const bool hex_prefix = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 16) {
    if (hex_prefix) text.remove_prefix(2);
  } else if (base == 0) {
    if (text.size() == 1) {
      base = text[0] == '0' ? 8 : 10;
    } else if (hex_prefix) {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base < 2 || base > 36) {
    return false;
  }
  if (text.empty() || negative) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t result = 0;
  for (const char c : text) {
    const int digit = DigitValue(c);
    if (digit >= base) return false;
    if (result > (kMax - digit) / base) {
      *value = kMax;
      return false;
    }
    result = result * base + digit;
    *value = result;
  }
  return true;
}

bool ParseFixedHex64(absl::string_view text, uint64_t* value) {
  if (text.size() != 16 || !IsAllHexDigits(text)) return false;
  uint64_t result = 0;
  for (const char c : text) result = (result << 4) | HexDigitValue(c);
  *value = result;
  return true;
}

bool ConsumeHex128(absl::string_view* text, absl::uint128* value) {
  *value = 0;
  if (text->empty() || text->size() > 32) return false;
  absl::uint128 result = 0;
  while (!text->empty()) {
    const int digit = HexDigitValue(text->front());
    if (digit < 0) return false;
    result = (result << 4) | digit;
    text->remove_prefix(1);
  }
  *value = result;
  return true;
}

bool IsAllHexDigits(absl::string_view text) {
  for (const char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Natural ordering.

int NaturalCompare(absl::string_view a, absl::string_view b, bool rank_leading_zeros) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t a_start = i;
      size_t b_start = j;
      while (a_start < a.size() && a[a_start] == '0') ++a_start;
      while (b_start < b.size() && b[b_start] == '0') ++b_start;
      size_t a_end = a_start;
      size_t b_end = b_start;
      while (a_end < a.size() && IsDigit(a[a_end])) ++a_end;
      while (b_end < b.size() && IsDigit(b[b_end])) ++b_end;
      const size_t a_length = a_end - a_start;
      const size_t b_length = b_end - b_start;
      if (a_length != b_length) return a_length < b_length ? -1 : 1;
      const int digits = a.substr(a_start, a_length).compare(b.substr(b_start, b_length));
      if (digits != 0) return digits < 0 ? -1 : 1;
      const size_t a_zeros = a_start - i;
      const size_t b_zeros = b_start - j;
      if (rank_leading_zeros && a_zeros != b_zeros) return a_zeros > b_zeros ? -1 : 1;
      i = a_end;
      j = b_end;
      continue;
    }
    const unsigned char x = a[i];
    const unsigned char y = b[j];
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int NaturalCompare(const char* a, const char* b, bool rank_leading_zeros) {
  return NaturalCompare(absl::string_view(a), absl::string_view(b), rank_leading_zeros);
}

// ---------------------------------------------------------------------------
// Numeric ranges.

namespace {

// Walks a NUL-terminated copy of the range text.
class RangeReader {
 public:
  RangeReader(const std::string& text, const NumberRangeSettings& settings)
      : text_(text.c_str()), p_(text_), settings_(settings) {}

  const char* position() const { return p_; }
  size_t offset() const { return p_ - text_; }
  char peek(int ahead = 0) const { return p_[ahead]; }
  bool AtEnd() const { return *p_ == '\0'; }
  void Advance(int n = 1) { p_ += n; }
  void Back(int n = 1) { p_ -= n; }

  bool IsSeparator(char c) const { return c != '\0' && std::strchr(settings_.separators, c); }
  bool IsTerminator(char c) const { return c != '\0' && std::strchr(settings_.terminators, c); }

  // Reads a number as strtod would at the current position; false when none.
  bool ReadNumber(double* value) {
    char* end = nullptr;
    const double read = orbin::port::CLocaleStrtod(p_, &end);
    if (end == p_) return false;
    *value = read;
    p_ = end;
    return true;
  }

  // '?' for a bound when the marker is allowed.
  bool TakeUnboundedMarker() {
    if (!settings_.allow_unbounded_marker || *p_ != '?') return false;
    ++p_;
    return true;
  }

 private:
  const char* text_;
  const char* p_;
  const NumberRangeSettings& settings_;
};

bool StartsNumber(char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

bool ParseNumberRange(const char* text, int length, const char** end, double* from,
                      double* to, bool* is_currency, const NumberRangeSettings& settings) {
  // A NUL inside the range ends the text as its length would.
  const std::string copy =
      length < 0 ? std::string(text) : std::string(text, strnlen(text, length));
  RangeReader reader(copy, settings);
  const auto report_end = [&](int back) { *end = text + reader.offset() - back; };
  report_end(0);

  if (!settings.preserve_unbounded_outputs) {
    *from = -std::numeric_limits<double>::infinity();
    *to = std::numeric_limits<double>::infinity();
  }
  const double remembered_from = *from;
  if (is_currency != nullptr && settings.allow_currency) *is_currency = false;
  const auto set_currency = [&] {
    if (is_currency != nullptr) *is_currency = true;
  };
  // After the range: the end of the text or one of the terminators.
  const auto finish = [&](bool adjust_for_dot) {
    report_end(0);
    if (reader.AtEnd()) return settings.accept_end_of_text;
    if (!reader.IsTerminator(reader.peek())) return false;
    // A '.' terminator reports the position before it, but never one before
    // the text (a range that read nothing).
    if (adjust_for_dot && reader.peek() == '.' && reader.offset() > 0) report_end(1);
    return true;
  };

  // "<x", "<=x", ">x", ">=x".
  if (settings.allow_comparators && (reader.peek() == '<' || reader.peek() == '>')) {
    const bool upper = reader.peek() == '<';
    reader.Advance();
    if (reader.peek() == '=') reader.Advance();
    if (settings.allow_currency && reader.peek() == '$') {
      reader.Advance();
      set_currency();
    }
    if (!reader.TakeUnboundedMarker()) {
      double bound = 0;
      if (!StartsNumber(reader.peek()) || !reader.ReadNumber(&bound)) {
        report_end(0);
        return false;
      }
      *(upper ? to : from) = bound;
    }
    return finish(false);
  }

  bool leading_dollar = false;
  if (settings.allow_currency && reader.peek() == '$') {
    reader.Advance();
    leading_dollar = true;
  }

  // The first bound. A leading '-' that may be a separator is settled once
  // we know whether a separator follows the number.
  bool first_present = false;
  bool minus_candidate = false;
  bool dot_given_back = false;
  const bool dot_separates = std::strchr(settings.separators, '.') != nullptr;
  if (reader.TakeUnboundedMarker()) {
    first_present = true;
  } else {
    if (reader.peek() == '-' && std::strchr(settings.separators, '-') != nullptr &&
        !leading_dollar && settings.required_bounds <= 1) {
      reader.Advance();
      minus_candidate = true;
    }
    double bound = 0;
    if (reader.ReadNumber(&bound)) {
      *from = bound;
      first_present = true;
      if (dot_separates && reader.position()[-1] == '.') {
        reader.Back();
        dot_given_back = true;
      }
    } else if (minus_candidate) {
      reader.Back();
      minus_candidate = false;
    }
  }
  report_end(0);
  if (!first_present) {
    if (settings.required_bounds == 2) return false;
    if (leading_dollar) {
      reader.Back();
      leading_dollar = false;
    }
  }

  // The separator.
  bool separated = false;
  if (reader.peek() == '.' && dot_separates) {
    int dots = 0;
    while (reader.peek(dots) == '.') ++dots;
    if (dots >= 2) {
      reader.Advance(dot_given_back && dots >= 3 ? 3 : 2);
      separated = true;
    } else if (reader.IsSeparator(reader.peek(1))) {
      reader.Advance(2);
      separated = true;
    } else if (dot_given_back) {
      reader.Advance();  // the dot belongs to the number after all
    }
  } else if (reader.IsSeparator(reader.peek())) {
    reader.Advance();
    separated = true;
  }

  bool second_dollar = false;
  if (separated) {
    if (minus_candidate) *from = -*from;
    int bounds = first_present ? 1 : 0;
    const bool dollar_allowed = leading_dollar || (!first_present && settings.allow_currency);
    if (dollar_allowed && reader.peek() == '$') {
      reader.Advance();
      second_dollar = true;
    }
    double bound = 0;
    if (reader.TakeUnboundedMarker()) {
      ++bounds;
    } else if (reader.ReadNumber(&bound)) {
      *to = bound;
      ++bounds;
    } else if (second_dollar) {
      reader.Back();
      second_dollar = false;
    }
    report_end(0);
    if (bounds < settings.required_bounds) return false;
  } else if (minus_candidate) {
    *to = *from;
    *from = remembered_from;
  } else if (settings.require_separator || settings.required_bounds == 2 ||
             (!first_present && settings.required_bounds == 1)) {
    return false;
  }

  if (leading_dollar || second_dollar) set_currency();
  return finish(true);
}
