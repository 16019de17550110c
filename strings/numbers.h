// Text forms of numbers and the lenient readers that take them back.
//
// Formatting: texts of doubles and floats that read back as the same value
// (15 or 17 significant digits for a double, the fewest for a float), fixed-width
// hexadecimal, human-readable byte counts ("12K", "-3M"), base 36, RFC 1123
// dates. Parsing: readers that take the leading number of a text and fall
// back to a default, a boolean reader, an unsigned reader with base
// detection, fixed-width hexadecimal readers, a digit-aware ordering and a
// parser for numeric ranges such as "5-10", "<20" or "$3..$7".
//
// The 32-bit readers keep 32-bit semantics: they saturate at the 32-bit
// limits whatever the width of the platform's `long`.
#ifndef STRINGS_NUMBERS_H_
#define STRINGS_NUMBERS_H_

#include <cstdint>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/string_view.h"

// ---------------------------------------------------------------------------
// Floating point.

// The size every buffer handed to FormatDoubleInto or FormatFloatInto must
// have at least.
constexpr int kFastToBufferSize = 32;

// "%.15g" when that reads back as the same double, else "%.17g": not always
// the shortest text that reads back (0.3 + 0.6 gives "0.89999999999999991"
// where "0.8999999999999999" would do). Infinities are "inf" and "-inf",
// every NaN "nan", whatever its sign.
std::string FormatDouble(double value);
// REQUIRES: buffer holds at least kFastToBufferSize bytes. Returns buffer.
char* FormatDoubleInto(double value, char* buffer);

// A short text that reads back as the same float: "0.1", "16777216",
// "1e+08", "1e-05", "-0", "inf", "nan". Values from 1e-4 up to 1e8 use fixed
// notation, all others one digit, a point, the rest and a two-digit exponent.
std::string FormatFloat(float value);
// REQUIRES: buffer holds at least kFastToBufferSize bytes. Returns buffer.
char* FormatFloatInto(float value, char* buffer);

// ---------------------------------------------------------------------------
// Integers as text.

// "true" or "false".
std::string FormatBool(bool value);

// Exactly 16 (32) lower-case hex digits, zero-padded; the 128-bit form puts
// the high word first.
std::string FormatHex64(uint64_t value);
std::string FormatHex128(absl::uint128 value);

// A byte count in the largest binary unit of which it holds two or more,
// truncated: 2047 -> "2047", 2048 -> "2K", 3145728 -> "3M", -3145728 -> "-3M".
std::string FormatHumanReadableSize(int64_t bytes);

// The inverse: a leading decimal number and an optional unit letter (K, M,
// G, T in either case, powers of 1024). Only the character right after the
// digits is examined ("10KB" is 10240). Any other character is reported
// through the raw log and taken as no unit. Wraps modulo 2^64.
int64_t ParseHumanReadableSize(const char* text);

// Writes value in base 36 ("0".."9", "a".."z") followed by a NUL at the
// start of buffer and returns the number of digits, or 0 when they do not
// fit in buffer_size - 1 bytes.
// REQUIRES: buffer_size > 0 and buffer != nullptr (fatal otherwise).
int FormatBase36(uint64_t value, int buffer_size, char* buffer);

// The size every buffer handed to FormatRfc1123Date must have at least.
constexpr int kRfc1123DateBufferSize = 30;

// Writes "Www, DD Mmm YYYY hh:mm:ss GMT" for seconds since the Unix epoch
// (0 means now), or "Invalid:<seconds>" for a time that cannot be shown: one
// outside the years 1 to 9999.
// REQUIRES: buffer holds at least kRfc1123DateBufferSize bytes. Returns buffer.
char* FormatRfc1123Date(int64_t seconds, char* buffer);

// "0042" -> "42", "000" -> "0"; strings shorter than two characters or not
// starting with '0' stay as they are.
void TrimLeadingZeros(std::string* digits);

// ---------------------------------------------------------------------------
// Leading numbers with a default.
//
// Each reads the number at the front of text as strtol/strtoul would (leading
// white space, a sign, base prefixes where the base is 0 or 16, reading stops
// at the first non-digit) and returns the default when no digit was read.
// Out-of-range values saturate at the limits of the result type. A NUL byte
// inside text ends the number.

int32_t ReadLeadingInt32(absl::string_view text, int32_t default_value);             // base 0
uint32_t ReadLeadingUInt32(absl::string_view text, uint32_t default_value);          // base 0
int32_t ReadLeadingDecimalInt32(absl::string_view text, int32_t default_value);      // base 10
uint32_t ReadLeadingDecimalUInt32(absl::string_view text, uint32_t default_value);   // base 10
uint64_t ReadLeadingUInt64(absl::string_view text, uint64_t default_value);          // base 0
int64_t ReadLeadingInt64(absl::string_view text, int64_t default_value);             // base 0
uint64_t ReadLeadingHexUInt64(absl::string_view text, uint64_t default_value);       // base 16
int64_t ReadLeadingDecimalInt64(absl::string_view text, int64_t default_value);      // base 10
uint64_t ReadLeadingDecimalUInt64(absl::string_view text, uint64_t default_value);   // base 10

// The leading double of text (trailing characters ignored), or the default
// when nothing was read or the value overflows or underflows.
double ReadDoubleOr(const char* text, double default_value);

// After leading white space, the run of letters and digits decides: "0",
// "n", "no", "false" (any case) are false; "1", "y", "yes", "true" are true;
// anything else, including nothing, gives the default.
bool ReadBoolOr(absl::string_view text, bool default_value);

// ---------------------------------------------------------------------------
// Strict readers.

// Reads the whole of text (white space trimmed at both ends) as an unsigned
// number in base 2 to 36, or with base 0 as "0x..." hex, "0..." octal or
// decimal. One leading "+" is taken ("-" fails), and base 16 takes a "0x" or
// "0X" prefix too, as strtoull does. Sets *value to 0 first. On a bad digit returns false with the
// value of the digits before it; on overflow false with 2^64 - 1.
bool ParseUInt64WithBase(absl::string_view text, uint64_t* value, int base);

// Exactly 16 hex digits; otherwise false and *value untouched.
bool ParseFixedHex64(absl::string_view text, uint64_t* value);

// Reads 1 to 32 hex digits off the front of *text, advancing it over each.
// True when all of *text was read; on a non-hex byte false with *text
// starting at it and *value zero.
bool ConsumeHex128(absl::string_view* text, absl::uint128* value);

// Every byte a hex digit (true for an empty text).
bool IsAllHexDigits(absl::string_view text);

// ---------------------------------------------------------------------------
// Digit-aware ordering: runs of decimal digits compare as numbers, so
// "file2" < "file10". Returns -1, 0 or 1. With rank_leading_zeros, of two
// equal numbers the one written with more leading zeros ranks first.
int NaturalCompare(absl::string_view a, absl::string_view b, bool rank_leading_zeros);
int NaturalCompare(const char* a, const char* b, bool rank_leading_zeros);

// ---------------------------------------------------------------------------
// Numeric ranges.

struct NumberRangeSettings {
  const char* separators = "-";   // may stand between the two bounds
  bool require_separator = false;  // a lone bound without separator is refused
  const char* terminators = "";    // may follow the range
  bool accept_end_of_text = true;  // result when the range runs to the end
  bool allow_unbounded_marker = false;  // '?' stands for a missing bound
  int required_bounds = 1;         // 0 to 2; '?' counts as present
  bool preserve_unbounded_outputs = false;  // else from/to start at -inf/+inf
  bool allow_currency = false;     // '$' may precede a bound
  bool allow_comparators = false;  // "<x", "<=x", ">x", ">=x"
};

// Reads a range at the front of text (length bytes, or up to the NUL when
// length is -1). Stores where it ended in *end, the bounds in *from and *to
// and, when given, whether a '$' was used in *is_currency. On false the
// outputs hold what was read so far.
//
// Example (separators "-", terminators " "):
//   "5-10" -> 5, 10;  "-5" -> -inf, 5;  "-5-10" -> -5, 10;  "5-" -> 5, +inf.
bool ParseNumberRange(const char* text, int length, const char** end, double* from,
                      double* to, bool* is_currency, const NumberRangeSettings& settings);

#endif  // STRINGS_NUMBERS_H_
