// The C library's text-to-number conversions and error texts as they read in
// the "C" locale, whatever locale the host process or the calling thread has
// chosen: '.' is the decimal point, white space, digits and letters are ASCII
// ones, and error texts are the untranslated English ones. Each takes the
// arguments and gives the results (errno included) of the standard function
// it is named after.
#ifndef ORBIN_PORT_C_LOCALE_H_
#define ORBIN_PORT_C_LOCALE_H_

#include <string>

namespace orbin {
namespace port {

double CLocaleStrtod(const char* text, char** end);
float CLocaleStrtof(const char* text, char** end);
long long CLocaleStrtoll(const char* text, char** end, int base);
unsigned long long CLocaleStrtoull(const char* text, char** end, int base);
// strerror's text for `errnum` ("No such file or directory"; "Unknown error
// 5000" for a number the C library does not know).
std::string CLocaleStrerror(int errnum);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_C_LOCALE_H_
