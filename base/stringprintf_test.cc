/*
 * Checks string formatting around the size of its stack buffer, and the two text-to-integer
 * conversions around their 32-bit limits. The conversion tests walk tables of cases and set errno
 * to 5 before each call, so a kept 5 shows success and ERANGE shows saturation.
 */
#include "base/stringprintf.h"

#include <cerrno>
#include <string>

#include "base/strtoint.h"
#include "gtest/gtest.h"

namespace {

TEST(StringPrintfTest, FormatsAndAppendsAtAnyLength) {
  EXPECT_EQ(FormatString("%d-%s", 7, "x"), "7-x");
  // The formatted part alone decides the path: 1023 characters are the most the stack buffer holds
  // with a terminator, 1024 the fewest that need a second pass.
  for (size_t length : {0u, 1u, 1023u, 1024u, 5000u}) {
    const std::string long_text(length, 'q');
    std::string dst = "head:";
    AppendFormat(&dst, "%s", long_text.c_str());
    EXPECT_EQ(dst, "head:" + long_text) << length;
  }
  std::string unchanged = "same";
  AppendFormat(&unchanged, "%s", "");
  EXPECT_EQ(unchanged, "same");
}

TEST(StrToInt32Test, KeepsErrnoOnSuccessAndSaturatesAt32Bits) {
  struct Case {
    const char* text;
    int32_t value;
    int errno_after;
    size_t consumed;
  };
  // Skipped space counts as consumed, so " -42x" ends after 4 characters, and digits beyond the
  // limit are consumed too.
  const Case cases[] = {
      {"12", 12, 5, 2},           {" -42x", -42, 5, 4},        {"0x1f", 31, 5, 4},
      {"2147483647", 2147483647, 5, 10}, {"2147483648", 2147483647, ERANGE, 10},
      {"-2147483649", -2147483647 - 1, ERANGE, 11},
      {"99999999999999999999999", 2147483647, ERANGE, 23},
  };
  for (const Case& c : cases) {
    errno = 5;
    char* end = nullptr;
    EXPECT_EQ(StrToInt32(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(errno, c.errno_after) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

TEST(StrToUint32Test, KeepsErrnoOnSuccessAndSaturatesAt32Bits) {
  struct Case {
    const char* text;
    uint32_t value;
    int errno_after;
  };
  // Negated texts wrap modulo 2^32: "-4294967295" gives 1, while "-4294967296" has too large a
  // magnitude and saturates.
  const Case cases[] = {
      {"42", 42, 5},
      {"4294967295", 4294967295u, 5},
      {"4294967296", 4294967295u, ERANGE},
      {"18446744073709551615", 4294967295u, ERANGE},
      {"-1", 4294967295u, 5},
      {"-4294967295", 1, 5},
      {"-4294967296", 4294967295u, ERANGE},
  };
  for (const Case& c : cases) {
    errno = 5;
    EXPECT_EQ(StrToUint32(c.text, nullptr, 10), c.value) << c.text;
    EXPECT_EQ(errno, c.errno_after) << c.text;
  }
}

}  // namespace
