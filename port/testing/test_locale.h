// A locale that a test builds for itself, so that no locale need be installed
// on the machine: localedef compiles the character classes, the number
// format, the day and month names and the message language of a locale
// source into a fresh temporary directory, and LOCPATH points the C library
// there while the locale loads.
//
// Example:
//   class ReadersTest : public orbin::port::HostLocaleTest {};
//   TEST_F(ReadersTest, ReadDecimalPoints) { ... }

#ifndef ORBIN_PORT_TESTING_TEST_LOCALE_H_
#define ORBIN_PORT_TESTING_TEST_LOCALE_H_

#include <cstdio>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace orbin {
namespace port {

class TestLocale {
 public:
  // Builds the LC_CTYPE, LC_NUMERIC, LC_TIME and LC_MESSAGES parts of
  // `source` (a locale source name such as "tr_TR") in `charmap` (such as
  // "ISO-8859-9") and makes the result the calling thread's locale until the
  // object ends.
  TestLocale(const std::string& source, const std::string& charmap);
  ~TestLocale();
  TestLocale(const TestLocale&) = delete;
  TestLocale& operator=(const TestLocale&) = delete;

  bool ok() const;
  // True when there is no localedef to run: the only case in which a test
  // may give up on its locale.
  bool localedef_missing() const { return localedef_missing_; }
  // Why the locale is not in use (localedef's own output included).
  const std::string& error() const { return error_; }

 private:
  struct Loaded;
  std::string directory_;
  std::unique_ptr<Loaded> loaded_;
  bool localedef_missing_ = false;
  std::string error_;
};

// Runs each test in the locale a desktop user may well have: Turkish in
// ISO-8859-9, with decimal commas and Turkish letter cases (the lower case of
// 'I' is 0xFD, the upper case of 'i' is 0xDD; 0xC4 and 0xE4 are a pair),
// Turkish day and month names and Turkish error texts, so every locale-bound
// number text, case rule, date and message differs from the "C" locale's.
class HostLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locale_ = std::make_unique<TestLocale>("tr_TR", "ISO-8859-9");
    if (locale_->localedef_missing()) GTEST_SKIP() << locale_->error();
    ASSERT_TRUE(locale_->ok()) << locale_->error();
    char text[8];
    std::snprintf(text, sizeof(text), "%.1f", 1.5);
    ASSERT_STREQ(text, "1,5") << "the test locale must write decimal commas";
  }
  void TearDown() override { locale_.reset(); }

 private:
  std::unique_ptr<TestLocale> locale_;
};

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_TESTING_TEST_LOCALE_H_
