#include "port/c_locale.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

namespace orbin {
namespace port {
namespace {

// glibc answers this request with its built-in "C" locale object, so it
// allocates nothing and is never freed. Written without the base runtime's
// checks: the volume modules use this file without the runtime.
locale_t CLocale() {
  static const locale_t locale = [] {
    const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c == static_cast<locale_t>(0)) {
      std::fputs("the C locale is missing\n", stderr);
      abort();
    }
    return c;
  }();
  return locale;
}

}  // namespace

double CLocaleStrtod(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

float CLocaleStrtof(const char* text, char** end) { return strtof_l(text, end, CLocale()); }

long long CLocaleStrtoll(const char* text, char** end, int base) {
  return strtoll_l(text, end, base, CLocale());
}

unsigned long long CLocaleStrtoull(const char* text, char** end, int base) {
  return strtoull_l(text, end, base, CLocale());
}

std::string CLocaleStrerror(int errnum) {
  // glibc keeps the text of an unknown number in a per-thread buffer; the
  // copy is taken before anything else on this thread can reuse it.
  const char* const text = strerror_l(errnum, CLocale());
  return text != nullptr ? text : "";
}

}  // namespace port
}  // namespace orbin
