/*
 * Checks the text form of locations, null fields included, and what the macro captures where it
 * expands.
 */
#include "orbin/instrumentation/location.h"

#include <cstring>

#include "gtest/gtest.h"

namespace orbin {
namespace {

struct TextCase {
  Location location;
  const char* text;
};

TEST(LocationTest, ToStringForms) {
  // An empty file name is not null, so its row keeps both colons; a null one drops line and
  // function too.
  const TextCase cases[] = {
      {{"Schedule", "timer.cc", 110}, "timer.cc:110:Schedule"},
      {{nullptr, "timer.cc", 110}, "timer.cc:110:"},
      {{"Schedule", "timer.cc", 0}, "timer.cc:0:Schedule"},
      {{"Schedule", "timer.cc", -1}, "timer.cc:-1:Schedule"},
      {{"trace_end", "", 0}, ":0:trace_end"},
      {{"Schedule", nullptr, 110}, ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.location.ToString(), c.text);
  }
}

TEST(LocationTest, HereNamesBareFunctionAndBaseFileName) {
  const Location here = ORBIN_HERE;
  // gtest puts a TEST body in a method named TestBody, which __func__ reports without its class.
  EXPECT_STREQ(here.function_name, "TestBody");
  EXPECT_STREQ(here.file_name, "location_test.cc");
  EXPECT_GT(here.line, 0);
}

}  // namespace
}  // namespace orbin
