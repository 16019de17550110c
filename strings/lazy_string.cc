#include "strings/lazy_string.h"


LazyString::LazyString(const LazyString& other) { *this = other; }

LazyString& LazyString::operator=(const LazyString& other) {
  if (this == &other) return *this;
  if (other.value_ == nullptr) {
    value_.reset();
  } else {
    set(*other.value_);
  }
  return *this;
}

void LazyString::set(absl::string_view text) {
  if (value_ == nullptr) value_ = std::make_unique<std::string>();
  value_->assign(text.data(), text.size());
}

const std::string& LazyString::get() const {
  if (value_ != nullptr) return *value_;
  // Shared by every unset holder and never destroyed, so that references
  // handed out stay valid through exit.
  static const std::string* const kEmpty = new std::string;
  return *kEmpty;
}
