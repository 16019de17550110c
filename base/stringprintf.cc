/*
 * Formats printf-style text onto the end of a string. Both variadic functions hand their arguments
 * to AppendFormatV, which tries a stack buffer first and writes straight into the destination only
 * for longer text.
 */
#include "base/stringprintf.h"

#include <cstdio>

void AppendFormatV(std::string* dst, const char* format, va_list args) {
  char stack_buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
  va_end(copy);
  // vsnprintf returns the length without the terminator, so 1023 characters still fit here and
  // 1024 take the second pass.
  if (length >= 0 && length < static_cast<int>(sizeof(stack_buffer))) {
    dst->append(stack_buffer, static_cast<size_t>(length));
    return;
  }
  if (length < 0) {
    va_copy(copy, args);
    length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
  }
  const size_t old_size = dst->size();
  // The extra byte gives vsnprintf room for its terminator; the last resize cuts it off, or
  // restores the old size on failure.
  dst->resize(old_size + static_cast<size_t>(length) + 1);
  va_copy(copy, args);
  const int written =
      std::vsnprintf(&(*dst)[old_size], static_cast<size_t>(length) + 1, format, copy);
  va_end(copy);
  dst->resize(written >= 0 && written <= length ? old_size + static_cast<size_t>(written)
                                                : old_size);
}

std::string FormatString(const char* format, ...) {
  std::string result;
  va_list args;
  va_start(args, format);
  AppendFormatV(&result, format, args);
  va_end(args);
  return result;
}

void AppendFormat(std::string* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(dst, format, args);
  va_end(args);
}
