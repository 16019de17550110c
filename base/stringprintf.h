// printf-style formatting into std::string, without a length limit.
#ifndef BASE_STRINGPRINTF_H_
#define BASE_STRINGPRINTF_H_

#include <cstdarg>
#include <string>

#include "absl/base/attributes.h"

// A new string holding the formatted text.
std::string FormatString(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(1, 2);

// Appends the formatted text to `*dst`.
void AppendFormat(std::string* dst, const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);

// The worker of both; `args` is not consumed (copies are used).
void AppendFormatV(std::string* dst, const char* format, va_list args);

#endif  // BASE_STRINGPRINTF_H_
