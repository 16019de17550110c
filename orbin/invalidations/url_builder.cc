/*
 * Builds an address by appending to one string in place, so calls take effect in the order they
 * are chained. Each escaping method hands AppendEscaped its own test for the bytes to keep, and
 * the rest become percent escapes. A flag, set from the starting address and again by each
 * separator, chooses between "?" and "&". UnescapeUrl stands apart and turns escapes back into
 * bytes.
 */
#include "orbin/invalidations/url_builder.h"

#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"

namespace orbin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `text`, keeping the bytes `keep` accepts and escaping the rest.
template <typename Keep>
void AppendEscaped(const char* text, size_t size, Keep keep, std::string* out) {
  out->reserve(out->size() + size);
  for (size_t i = 0; i < size; ++i) {
    // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 rather than a negative
    // one: 0xc3 gives "%c3".
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (keep(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 0xf]);
    }
  }
}

bool IsUnreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsPathSegmentByte(unsigned char c) {
  // strchr also finds the terminating zero, so without the check a zero byte would be kept raw
  // instead of becoming "%00".
  return IsUnreserved(c) || (c != 0 && std::strchr("!$&'()*+,;=:@", c) != nullptr);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The search reads the member because the parameter has already been moved from, which relies on
// url_ being declared before has_query_.
UrlBuilder::UrlBuilder(std::string url)
    : url_(std::move(url)), has_query_(url_.find('?') != std::string::npos) {}

UrlBuilder& UrlBuilder::AppendPath(const std::string& path) {
  if (!url_.empty()) {
    const bool url_slash = url_.back() == '/';
    const bool path_slash = !path.empty() && path.front() == '/';
    if (url_slash && path_slash) {
      url_.pop_back();
    } else if (!url_slash && !path_slash) {
      url_.push_back('/');
    }
  }
  url_.append(path);
  return *this;
}

UrlBuilder& UrlBuilder::AppendPathSegment(const std::string& segment) {
  if (!url_.empty() && url_.back() != '/') url_.push_back('/');
  AppendEscaped(segment.data(), segment.size(), IsPathSegmentByte, &url_);
  return *this;
}

void UrlBuilder::AddQuerySeparator() {
  // On an empty address nothing is written, yet the flag is still set, so a second key after "k="
  // gets "&".
  if (!url_.empty()) url_.push_back(has_query_ ? '&' : '?');
  has_query_ = true;
}

UrlBuilder& UrlBuilder::AddQueryKey(const char* key) {
  AddQuerySeparator();
  url_.append(key);
  url_.push_back('=');
  return *this;
}

UrlBuilder& UrlBuilder::AppendQueryValue(const std::string& value) {
  AppendEscaped(value.data(), value.size(), IsUnreserved, &url_);
  return *this;
}

UrlBuilder& UrlBuilder::AppendQueryValue(const char* value) {
  AppendEscaped(value, std::strlen(value), IsUnreserved, &url_);
  return *this;
}

UrlBuilder& UrlBuilder::AddQueryParameter(const char* key, const std::string& value) {
  return AddQueryKey(key).AppendQueryValue(value);
}

UrlBuilder& UrlBuilder::AddRawQuery(const std::string& query) {
  if (query.empty()) return *this;
  AddQuerySeparator();
  url_.append(query);
  return *this;
}

UrlBuilder& UrlBuilder::Append(const std::string& text) {
  url_.append(text);
  return *this;
}

std::string UnescapeUrl(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // In "x%4" the "%" is at index 1, and 1 + 2 is not below 3, so it is copied as it stands.
    const bool two_follow = text[i] == '%' && i + 2 < text.size();
    const int high = two_follow ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace orbin
