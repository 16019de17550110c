/*
 * Converts HTTP methods to and from their names and decides which header fields may be sent. The
 * header checks build on each other: a value must first be free of control characters, then be
 * UTF-8, and a request passes when each of its names and values does.
 */
#include "orbin/transport/http_client.h"

#include <limits>

#include "absl/container/flat_hash_map.h"
#include "util/utf8/internal/utf8statetable.h"

namespace orbin {

std::string HttpMethodToString(HttpMethod method) {
  switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::HEAD: return "HEAD";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::PATCH: return "PATCH";
  }
  // Reached only by a value cast from outside the enum.
  return "";
}

HttpMethod HttpMethodFromString(absl::string_view name) {
  // Built once, thread-safely, and read-only afterwards.
  static const auto* const kByName = new absl::flat_hash_map<absl::string_view, HttpMethod>{
      {"GET", HttpMethod::GET},   {"POST", HttpMethod::POST},
      {"PUT", HttpMethod::PUT},   {"HEAD", HttpMethod::HEAD},
      {"DELETE", HttpMethod::DELETE}, {"PATCH", HttpMethod::PATCH},
  };
  auto it = kByName->find(name);
  // The caller cannot tell an unknown name from a real "GET".
  return it == kByName->end() ? HttpMethod::GET : it->second;
}

bool HttpMethodHasBody(HttpMethod method) {
  return method == HttpMethod::POST || method == HttpMethod::PUT ||
         method == HttpMethod::PATCH;
}

bool IsValidHeaderName(absl::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') ||
                       absl::string_view("!#$%&'*+-.^_`|~").find(c) !=
                           absl::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool IsValidHeaderValue(absl::string_view value) {
  // The unsigned type matters: as a signed char, byte 0x80 would be negative, fall below 0x20 and
  // be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsSendableHeaderValue(absl::string_view value) {
  // The length test must come before the cast, which could otherwise change a size above the int
  // range.
  return IsValidHeaderValue(value) &&
         value.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         IsWellFormedUtf8(value.data(), static_cast<int>(value.size()));
}

bool HasSendableHeaders(const RequestContext& request) {
  for (const auto& [name, value] : request.headers) {
    if (!IsValidHeaderName(name) || !IsSendableHeaderValue(value)) return false;
  }
  return true;
}

}  // namespace orbin
