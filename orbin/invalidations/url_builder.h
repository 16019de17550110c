// Assembles request addresses from a base address: paths joined with exactly
// one slash at the seam, percent-escaped path segments, and query parameters
// with "?" before the first and "&" before every later one. Works on bytes;
// it knows nothing of hosts, schemes or character sets.
//
// Example:
//   UrlBuilder builder("https://example.com/");
//   builder.AppendPath("/v1/topics").AppendPathSegment("a/b")
//       .AddQueryParameter("key", "x y");
//   // builder.url() == "https://example.com/v1/topics/a%2fb?key=x%20y"

#ifndef ORBIN_INVALIDATIONS_URL_BUILDER_H_
#define ORBIN_INVALIDATIONS_URL_BUILDER_H_

#include <string>
#include <utility>

namespace orbin {

class UrlBuilder {
 public:
  explicit UrlBuilder(std::string url);

  // Joins `path` unchanged: one slash at the seam (only one trailing slash
  // of the address is dropped); an empty address takes the path as it is.
  UrlBuilder& AppendPath(const std::string& path);
  // A slash when needed, then `segment` with every byte but letters, digits
  // and -._~!$&'()*+,;=:@ escaped as "%xx" (lower-case hex).
  UrlBuilder& AppendPathSegment(const std::string& segment);
  // "?" or "&" (nothing on an empty address), then `key` unchanged and "=".
  UrlBuilder& AddQueryKey(const char* key);
  // `value` with every byte but letters, digits and -._~ escaped as "%xx".
  UrlBuilder& AppendQueryValue(const std::string& value);
  UrlBuilder& AppendQueryValue(const char* value);
  UrlBuilder& AddQueryParameter(const char* key, const std::string& value);
  // The separator and `query` unchanged; an empty query changes nothing.
  UrlBuilder& AddRawQuery(const std::string& query);
  // `text` unchanged.
  UrlBuilder& Append(const std::string& text);

  const std::string& url() const& { return url_; }
  // Takes the finished address.
  std::string url() && { return std::move(url_); }
  bool has_query() const { return has_query_; }

 private:
  void AddQuerySeparator();

  std::string url_;
  bool has_query_;
};

// Percent-decoding: "%" and two hex digits (either case) become their byte;
// everything else, "+" and a malformed "%" included, stays as it is.
std::string UnescapeUrl(const std::string& text);

}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_URL_BUILDER_H_
