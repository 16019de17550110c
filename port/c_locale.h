// The C library's text-to-number conversions as they read in the "C" locale,
// whatever locale the host process or the calling thread has chosen: '.' is
// the decimal point, and white space, digits and letters are ASCII ones. Each
// takes the arguments and gives the results (errno included) of the standard
// function it is named after.
#ifndef ORBIN_PORT_C_LOCALE_H_
#define ORBIN_PORT_C_LOCALE_H_

namespace orbin {
namespace port {

double CLocaleStrtod(const char* text, char** end);
float CLocaleStrtof(const char* text, char** end);
long long CLocaleStrtoll(const char* text, char** end, int base);
unsigned long long CLocaleStrtoull(const char* text, char** end, int base);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_C_LOCALE_H_
