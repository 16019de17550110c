// host:port texts: splitting (with bracketed IPv6 hosts), joining, lists of
// entries, and IPv4 dotted quads and address ranges.
#ifndef STRINGS_HOST_PORT_H_
#define STRINGS_HOST_PORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

// Splits "host:port", "[v6host]:port", "[v6host]" or a bare host (a text
// with no ':' or with several, such as "::1"). Without port text the default
// is used, and a default above 65535 fails. Port text must be decimal digits
// up to 65535. Stores nothing on failure.
bool SplitHostAndPort(absl::string_view text, uint32_t default_port, absl::string_view* host,
                      uint16_t* port);
bool SplitHostAndPort(absl::string_view text, uint32_t default_port, std::string* host,
                      uint16_t* port);

// "[host]" for a host that contains ':' and is not yet bracketed, else host;
// "(null)" for a host without data.
std::string BracketIPv6Host(absl::string_view host);
// BracketIPv6Host(host) + ":" + port.
std::string JoinHostAndPort(absl::string_view host, uint16_t port);

// One entry of a host:port list.
struct HostPort {
  std::unique_ptr<char[]> host;  // NUL-terminated
  uint16_t port = 0;
};

// Reads entries separated by spaces, tabs, newlines or commas; every entry
// must name its port. Returns how many were read (appended to *list when it
// is given), or 0 on the first bad entry, with *list then emptied.
int ReadHostPortList(const char* text, std::vector<HostPort>* list);
// Empties *list; a null list is ignored.
void ClearHostPortList(std::vector<HostPort>* list);

// Reads "a.b.c.d" (one trailing '.' allowed) into an address with a in the
// top byte. A component "*" takes wildcard; values above 255 count as 255.
bool ParseDottedQuad(absl::string_view text, uint32_t wildcard, uint32_t* address);

// "low-high", "address/bits" (bits 8 to 32) or one dotted quad whose '*'
// components span 0 to 255.
bool ParseAddressRange(absl::string_view text, uint32_t* low, uint32_t* high);

#endif  // STRINGS_HOST_PORT_H_
