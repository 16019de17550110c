/*
 * Parses host:port text and IPv4 ranges, and joins hosts with ports. The string_view form of
 * SplitHostAndPort does the splitting: it cuts the text, converts the port and stores both results
 * last; the std::string form and ReadHostPortList build on it. ParseAddressRange reduces each of
 * its three forms to ParseDottedQuad, where wildcard 0 gives a low end and 255 a high end. Host
 * views point into the caller's text and last only as long as it does.
 */
#include "strings/host_port.h"

#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "strings/util.h"

namespace {

constexpr uint32_t kMaxPort = 65535;
// No port can take this value, so every entry of a list must name its port.
constexpr uint32_t kNoDefaultPort = kMaxPort + 1;

bool ParsePort(absl::string_view text, uint32_t* port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value from wrapping: it is at most 65535 before a step, so
    // at most 655359 after one.
    if (value > kMaxPort) return false;
  }
  *port = value;
  return true;
}

bool NeedsBrackets(absl::string_view host) {
  return !host.empty() && host[0] != '[' && host.find(':') != absl::string_view::npos;
}

// A non-negative decimal component as absl::SimpleAtoi reads it, capped at 255.
bool ParseByte(absl::string_view text, uint32_t* value) {
  int number = 0;
  // A number too large for int fails instead of being capped, so 300 becomes 255 but 99999999999
  // is refused.
  if (!absl::SimpleAtoi(text, &number) || number < 0) return false;
  *value = std::min(number, 255);
  return true;
}

}  // namespace

bool SplitHostAndPort(absl::string_view text, uint32_t default_port, absl::string_view* host,
                      uint16_t* port) {
  absl::string_view host_text;
  absl::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.rfind(']');
    if (close == absl::string_view::npos) return false;
    host_text = text.substr(1, close - 1);
    if (host_text.find(':') == absl::string_view::npos) return false;
    const absl::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 2) return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = text.find(':');
    // Only a lone colon separates a port; with a second one, as in ::1, the whole text is the
    // host.
    if (colon == absl::string_view::npos || text.find(':', colon + 1) != absl::string_view::npos) {
      host_text = text;
    } else {
      host_text = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
      has_port = true;
    }
  }
  uint32_t value = default_port;
  // The default is range-checked only when it is used, which lets kNoDefaultPort through for
  // entries that name a port.
  if (has_port ? !ParsePort(port_text, &value) : default_port > kMaxPort) return false;
  *host = host_text;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool SplitHostAndPort(absl::string_view text, uint32_t default_port, std::string* host,
                      uint16_t* port) {
  absl::string_view host_view;
  if (!SplitHostAndPort(text, default_port, &host_view, port)) return false;
  host->assign(host_view.data(), host_view.size());
  return true;
}

std::string BracketIPv6Host(absl::string_view host) {
  if (host.data() == nullptr) return "(null)";
  if (NeedsBrackets(host)) return absl::StrCat("[", host, "]");
  return std::string(host);
}

std::string JoinHostAndPort(absl::string_view host, uint16_t port) {
  return absl::StrCat(BracketIPv6Host(host), ":", port);
}

int ReadHostPortList(const char* text, std::vector<HostPort>* list) {
  if (text == nullptr) return 0;
  const std::unique_ptr<char[]> copy(CopyCString(text));
  int count = 0;
  char* cursor = copy.get();
  while (char* token = SeparateToken(&cursor, " \t\n,")) {
    // Adjacent separators, as in "a:1, b:2", give empty tokens, which do not count as entries.
    if (*token == '\0') continue;
    absl::string_view host;
    uint16_t port = 0;
    if (!SplitHostAndPort(token, kNoDefaultPort, &host, &port)) {
      // This also drops entries that were in the list before the call.
      ClearHostPortList(list);
      return 0;
    }
    ++count;
    if (list != nullptr) {
      HostPort entry;
      entry.host = std::unique_ptr<char[]>(CopyCStringN(host.data(), host.size()));
      entry.port = port;
      list->push_back(std::move(entry));
    }
  }
  return count;
}

void ClearHostPortList(std::vector<HostPort>* list) {
  if (list != nullptr) list->clear();
}

bool ParseDottedQuad(absl::string_view text, uint32_t wildcard, uint32_t* address) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, '.');
  // "1.2.3.4." splits into five parts with the last one empty; "1.2.3.4.." gives six and fails
  // below.
  if (parts.size() == 5 && parts[4].empty()) parts.pop_back();
  if (parts.size() != 4) return false;
  uint32_t result = 0;
  for (const absl::string_view part : parts) {
    uint32_t component = 0;
    if (part == "*") {
      // The value is not masked, so wildcard must be at most 255 to stay within its byte.
      component = wildcard;
    } else if (part.empty() || !ParseByte(part, &component)) {
      return false;
    }
    result = (result << 8) | component;
  }
  *address = result;
  return true;
}

bool ParseAddressRange(absl::string_view text, uint32_t* low, uint32_t* high) {
  const size_t dash = text.find('-');
  if (dash != absl::string_view::npos) {
    // *low may already be written when a later step fails, so the outputs mean something only
    // after true.
    return ParseDottedQuad(text.substr(0, dash), 0, low) &&
           ParseDottedQuad(text.substr(dash + 1), 255, high) && *high >= *low;
  }
  const size_t slash = text.find('/');
  if (slash != absl::string_view::npos) {
    uint32_t address = 0;
    uint32_t bits = 0;
    if (!ParseDottedQuad(text.substr(0, slash), 0, &address) ||
        !ParseByte(text.substr(slash + 1), &bits) || bits < 8 || bits > 32) {
      return false;
    }
    // For 8 bits the shift gives 0x00FFFFFF and the mask is 0xFF000000. 32 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = bits == 32 ? ~uint32_t{0} : ~(~uint32_t{0} >> bits);
    *low = address & mask;
    *high = address | ~mask;
    return true;
  }
  return ParseDottedQuad(text, 0, low) && ParseDottedQuad(text, 255, high);
}
