// Secret values that the program holds (keys, credentials, tokens), masked
// wherever they stand in a log line, whatever shape the text around them
// has: a header, a list of pairs, JSON, an escaped string. Masking by the
// name before a value can never list every shape; a value the program knows
// is found as it is.
//
// Example:
//   SecretValues::Registration kept = SecretValues::Add(api_key);
//   ...  // every log line shows the key as "<Redacted>"
//   kept.reset();  // no longer masked, unless another holder added it too
//
// A value shorter than kMinimumLength is not added: it cannot be told from
// the rest of a line (a number, a word), and masking it would garble lines.

#ifndef ORBIN_INSTRUMENTATION_SECRET_VALUES_H_
#define ORBIN_INSTRUMENTATION_SECRET_VALUES_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"

namespace orbin {

class SecretValues {
 public:
  SecretValues() = delete;

  // Keeps the value masked while a copy lives; null for a value too short.
  using Registration = std::shared_ptr<const void>;

  static constexpr size_t kMinimumLength = 8;
  // What a masked value reads as.
  static constexpr absl::string_view kMask = "<Redacted>";

  // Masks `value` in every line logged until the result is let go of. The
  // same value added twice stays masked until both are let go of.
  static Registration Add(absl::string_view value);

  // Replaces every added value in `*text` with kMask; overlapping values
  // become one mask.
  static void MaskIn(std::string* text);
};

// The secret values one holder has taken in, masked while it lives. Only the
// `most` taken in latest (again or for the first time) are kept: a holder
// that takes in a new token now and then for years does not make every line
// dearer for good.
class HeldSecrets {
 public:
  explicit HeldSecrets(size_t most = 32) : most_(most) {}
  HeldSecrets(const HeldSecrets&) = delete;
  HeldSecrets& operator=(const HeldSecrets&) = delete;

  // Masks `value` from now on; one held already counts as taken in latest.
  void Hold(absl::string_view value);

 private:
  const size_t most_;
  std::deque<std::pair<std::string, SecretValues::Registration>> held_;  // oldest first
};

}  // namespace orbin

#endif  // ORBIN_INSTRUMENTATION_SECRET_VALUES_H_
