// A string allocated only once a value is set: an unset holder costs one
// pointer and reads as the empty string.
#ifndef STRINGS_LAZY_STRING_H_
#define STRINGS_LAZY_STRING_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"

class LazyString {
 public:
  LazyString() = default;
  LazyString(const LazyString& other);
  LazyString& operator=(const LazyString& other);

  // Copies text, allocating the string when there is none yet.
  void set(absl::string_view text);
  // The value; one shared empty string when unset.
  const std::string& get() const;
  bool has_value() const { return value_ != nullptr; }

  // An unset holder equals one holding the empty string.
  friend bool operator==(const LazyString& a, const LazyString& b) { return a.get() == b.get(); }
  friend bool operator!=(const LazyString& a, const LazyString& b) { return !(a == b); }

 private:
  std::unique_ptr<std::string> value_;
};

#endif  // STRINGS_LAZY_STRING_H_
