/*
 * Checks flags made with DEFINE_V1_FLAG through calls by name, direct assignment to the FLAGS_
 * variables and the library's reflection. A table of cases feeds text to SetFlagValue and compares
 * its answer and its stderr output; the tests after it cover defaults, validators, saving and
 * restoring, and registration. The flags are process-wide, so a FlagSaver, in the fixture or in
 * the test itself, undoes changes before the next test. Where log text is checked, the LogCapture
 * starts before the step that logs.
 */
#include "base/commandlineflags.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags_reporting.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Flags of every kind, shared with the other flag tests.
DEFINE_V1_FLAG(bool, "bool", test_v1_bool, false, "A bool flag", "flagtest/types");
DEFINE_V1_FLAG(int32_t, "int32", test_v1_int32, 7, "An int32 flag", "flagtest/types");
DEFINE_V1_FLAG(int64_t, "int64", test_v1_int64, -5, "An int64 flag", "flagtest/types");
DEFINE_V1_FLAG(uint64_t, "uint64", test_v1_uint64, 5, "A uint64 flag", "flagtest/types");
DEFINE_V1_FLAG(double, "double", test_v1_double, 1.5, "A double flag", "flagtest/types");
DEFINE_V1_FLAG(std::string, "std::string", test_v1_string, "abc", "A string flag",
               "flagtest/types");
// NaN compares unequal to itself, so this flag counts as changed from the start and a FlagSaver
// writes it back even when nothing touched it. Tests that check restore messages have to allow for
// its line.
DEFINE_V1_FLAG(double, "double", test_v1_nan, std::numeric_limits<double>::quiet_NaN(),
               "A flag that is never equal to its default", "flagtest/types");
DEFINE_V1_FLAG(base::UnknownType, "proto2::Blob", test_v1_unknown, {}, "A flag of no known type",
               "flagtest/types");
DEFINE_V1_FLAG(int32_t, "int32", test_v1_validated, 10, "A flag with validators",
               "flagtest/types");

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool AcceptBelowHundred(const char*, int32_t value) { return value < 100; }
bool AcceptEven(const char*, int32_t value) { return value % 2 == 0; }
bool AcceptAnything(const char*, bool) { return true; }

// Every test leaves the flags as it found them.
class V1FlagTest : public ::testing::Test {
 protected:
  // Saves in its constructor and restores in its destructor, so the flags go back even when an
  // ASSERT leaves a test early. A validator added meanwhile is taken off again as well.
  absl::FlagSaver saver_;
};

// In each case one of the two texts is empty: a set that works has an answer and writes nothing, a
// refused one writes an error and answers nothing.
struct SetCase {
  const char* flag;
  const char* text;
  std::string answer;        // SetFlagValue's answer
  std::string stderr_text;   // what it wrote
};

class V1FlagSetTest : public V1FlagTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(V1FlagSetTest, ParsesPrintsOrRefusesTheText) {
  const SetCase& c = GetParam();
  std::string before;
  ASSERT_TRUE(GetFlagValueByName(c.flag, &before));
  ::testing::internal::CaptureStderr();
  const std::string answer = SetFlagValue(c.flag, c.text);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  EXPECT_EQ(answer, c.answer);
  std::string after;
  ASSERT_TRUE(GetFlagValueByName(c.flag, &after));
  // An empty answer is how a refusal shows, and the old value must then still be there. After a
  // successful set the answer already holds the printed new value, so nothing more is compared.
  if (answer.empty()) {
    EXPECT_EQ(after, before);
  }
}

// Many cases sit on the edge of a type's range. 0x1f is 16 + 15 = 31, and 2147483648 is one more
// than an int32 holds. Blanks around a number or bool are dropped, but a string keeps them, and an
// empty text is a value for a string yet an error for a bool. The double -1e400 is out of range
// and becomes -inf instead of being refused. Test names are the case indexes, so inserting a case
// renames those after it.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, V1FlagSetTest,
    ::testing::Values(
        SetCase{"test_v1_int32", "0x1f", "test_v1_int32 set to 31\n", ""},
        SetCase{"test_v1_int32", " -12 ", "test_v1_int32 set to -12\n", ""},
        SetCase{"test_v1_int32", "12abc", "",
                "ERROR: Illegal value '12abc' specified for int32 flag 'test_v1_int32'\n"},
        SetCase{"test_v1_int32", "2147483648", "",
                "ERROR: Illegal value '2147483648' specified for int32 flag 'test_v1_int32'\n"},
        SetCase{"test_v1_bool", "  YES ", "test_v1_bool set to true\n", ""},
        SetCase{"test_v1_bool", "f", "test_v1_bool set to false\n", ""},
        SetCase{"test_v1_bool", "", "",
                "ERROR: Illegal value '' specified for bool flag 'test_v1_bool'\n"},
        SetCase{"test_v1_int64", "-9223372036854775808",
                "test_v1_int64 set to -9223372036854775808\n", ""},
        SetCase{"test_v1_uint64", "18446744073709551615",
                "test_v1_uint64 set to 18446744073709551615\n", ""},
        SetCase{"test_v1_uint64", "-1", "",
                "ERROR: Illegal value '-1' specified for uint64 flag 'test_v1_uint64'\n"},
        SetCase{"test_v1_double", "+2.5", "test_v1_double set to 2.5\n", ""},
        SetCase{"test_v1_double", "-1e400", "test_v1_double set to -inf\n", ""},
        SetCase{"test_v1_double", " ", "",
                "ERROR: Illegal value ' ' specified for double flag 'test_v1_double'\n"},
        SetCase{"test_v1_string", "", "test_v1_string set to \n", ""},
        SetCase{"test_v1_string", " a b ", "test_v1_string set to  a b \n", ""},
        SetCase{"test_v1_unknown", "x", "",
                "ERROR: Illegal value 'x' specified for flag 'test_v1_unknown'\n"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::to_string(info.index); });

// A failed lookup leaves the output string alone. SetFlagValue answers an unknown name with the
// same empty string as a refused value, so the answer alone does not tell the two apart.
TEST_F(V1FlagTest, UnknownAndEmptyNamesAreAbsent) {
  std::string value = "untouched";
  EXPECT_FALSE(GetFlagValueByName("", &value));
  EXPECT_FALSE(GetFlagValueByName("no_such_flag", &value));
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(SetFlagValue("", "1"), "");
  EXPECT_FALSE(IsValidFlagValue("no_such_flag", "1"));
}

TEST_F(V1FlagTest, SharesTypeIdentityWithTheLibrarysFlags) {
  EXPECT_TRUE(absl::FindCommandLineFlag("test_v1_int32")->IsOfType<int32_t>());
  EXPECT_TRUE(absl::FindCommandLineFlag("test_v1_string")->IsOfType<std::string>());
  EXPECT_TRUE(absl::FindCommandLineFlag("test_v1_bool")->IsOfType<bool>());
  EXPECT_EQ(absl::FindCommandLineFlag("test_v1_uint64")->TryGet<uint64_t>(), uint64_t{5});
}

TEST_F(V1FlagTest, DirectAssignmentCountsAsModified) {
  FLAGS_test_v1_int32 = 99;
  // The flag holds 99, not its default 7, so the 5 is not taken. The answer reports the value in
  // force, not the one offered.
  EXPECT_EQ(SetFlagValueWithMode("test_v1_int32", "5", SET_FLAG_IF_DEFAULT),
            "test_v1_int32 set to 99\n");
  EXPECT_EQ(FLAGS_test_v1_int32, 99);
  EXPECT_FALSE(GetFlagInfoOrDie("test_v1_int32").is_default);
}

TEST_F(V1FlagTest, SetIfDefaultSetsAnUntouchedFlagOnce) {
  EXPECT_EQ(SetFlagValueWithMode("test_v1_int64", "3", SET_FLAG_IF_DEFAULT),
            "test_v1_int64 set to 3\n");
  // The first call made the flag modified, so 4 is passed over. The answer is still not empty;
  // callers must read the value in it to know what happened.
  EXPECT_EQ(SetFlagValueWithMode("test_v1_int64", "4", SET_FLAG_IF_DEFAULT),
            "test_v1_int64 set to 3\n");
}

TEST_F(V1FlagTest, SettingTheDefaultMovesTheValueOnlyWhileUnmodified) {
  EXPECT_EQ(SetFlagValueWithMode("test_v1_string", "new", SET_FLAGS_DEFAULT),
            "test_v1_string set to new\n");
  CommandLineFlagInfo info = GetFlagInfoOrDie("test_v1_string");
  EXPECT_EQ(info.default_value, "new");
  EXPECT_TRUE(info.is_default);

  // From here on the flag is modified, so the next change of the default must leave the current
  // value alone, unlike the one above.
  SetFlagValue("test_v1_string", "mine");
  SetFlagValueWithMode("test_v1_string", "newer", SET_FLAGS_DEFAULT);
  info = GetFlagInfoOrDie("test_v1_string");
  EXPECT_EQ(info.default_value, "newer");
  EXPECT_EQ(info.current_value, "mine");
}

TEST_F(V1FlagTest, NanNeverEqualsItsDefault) {
  EXPECT_FALSE(GetFlagInfoOrDie("test_v1_nan").is_default);
}

TEST_F(V1FlagTest, ProgrammaticSetsAreNotFromTheCommandLine) {
  SetFlagValue("test_v1_int32", "1");
  EXPECT_FALSE(absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
      *absl::FindCommandLineFlag("test_v1_int32")));
}

// Registering the same function twice counts as success, while a different one is refused with a
// log message and the first stays in force.
TEST_F(V1FlagTest, ValidatorRefusesValuesAndStaysFirst) {
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_test_v1_validated, &AcceptBelowHundred));
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_test_v1_validated, &AcceptBelowHundred));
  base_testing::LogCapture log;
  EXPECT_FALSE(RegisterValidateFunction(&FLAGS_test_v1_validated, &AcceptEven));
  EXPECT_THAT(log.texts(), ElementsAre("Ignoring SetValidator() for flag 'test_v1_validated': "
                                       "validate-fn already registered"));
  EXPECT_TRUE(FlagHasValidator(*absl::FindCommandLineFlag("test_v1_validated")));

  EXPECT_EQ(SetFlagValue("test_v1_validated", "33"), "test_v1_validated set to 33\n");
  ::testing::internal::CaptureStderr();
  // 0x64 is 100, so the text parses and it is the validator that refuses. The error prints the
  // parsed number, not the text given, and the flag keeps 33.
  EXPECT_EQ(SetFlagValue("test_v1_validated", "0x64"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: Failed validation of new value '100' for flag 'test_v1_validated'\n");
  EXPECT_EQ(FLAGS_test_v1_validated, 33);
  EXPECT_TRUE(IsValidFlagValue("test_v1_validated", "99"));
  EXPECT_FALSE(IsValidFlagValue("test_v1_validated", "100"));
  EXPECT_FALSE(IsValidFlagValue("test_v1_validated", "x"));
}

TEST_F(V1FlagTest, ValidatorForAnAddressThatIsNoFlagIsRefused) {
  static bool not_a_flag = false;
  base_testing::LogCapture log;
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, &AcceptAnything));
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_THAT(log.texts()[0], HasSubstr("Ignoring RegisterValidateFunction() for flag address 0x"));
  EXPECT_THAT(log.texts()[0], HasSubstr(": no flag found at that address"));
}

TEST_F(V1FlagTest, LibraryFlagsAreNotV1Flags) {
  const absl::CommandLineFlag* library_flag = absl::FindCommandLineFlag("v");
  ASSERT_NE(library_flag, nullptr);
  EXPECT_TRUE(IsNotV1Flag(*library_flag));
  EXPECT_FALSE(FlagHasValidator(*library_flag));
  EXPECT_FALSE(IsNotV1Flag(*absl::FindCommandLineFlag("test_v1_bool")));
}

TEST(V1FlagStateTest, RestoreOfAnUntouchedFlagIsSilent) {
  base_testing::LogCapture log;
  {
    absl::FlagSaver saver;
    std::string value;
    GetFlagValueByName("test_v1_double", &value);
  }
  // A NaN never equals its saved copy, so only that flag is put back.
  EXPECT_THAT(log.texts(), ElementsAre("Restore saved value of test_v1_nan to: nan"));
}

TEST(V1FlagStateTest, RestorePutsBackValueBitsAndValidator) {
  base_testing::LogCapture log;
  {
    absl::FlagSaver saver;
    SetFlagValue("test_v1_double", "8");
    FLAGS_test_v1_int64 = 12;  // direct assignment is restored too
  }
  EXPECT_EQ(FLAGS_test_v1_double, 1.5);
  EXPECT_EQ(FLAGS_test_v1_int64, -5);
  EXPECT_TRUE(GetFlagInfoOrDie("test_v1_double").is_default);
  // A superset is asked for because test_v1_nan is put back, and logged, as well.
  EXPECT_THAT(log.texts(), ::testing::IsSupersetOf({"Restore saved value of test_v1_double to: 1.5",
                                                    "Restore saved value of test_v1_int64 to: -5"}));
}

// A restore must not lose a value for failing the validator. Direct assignment puts 9 in a flag
// that demands at least 10; the inner saver saves that 9, lets 10 in, and on closing puts 9 back
// with a warning. The outer saver then takes the validator off.
TEST(V1FlagStateTest, RestoredValueThatFailsTheValidatorIsKeptWithAWarning) {
  base_testing::LogCapture log;
  {
    absl::FlagSaver saver;
    RegisterValidateFunction(&FLAGS_test_v1_uint64,
                             +[](const char*, uint64_t value) { return value >= 10; });
    FLAGS_test_v1_uint64 = 9;  // bypasses the validator
    {
      absl::FlagSaver inner;
      SetFlagValue("test_v1_uint64", "10");
    }
    EXPECT_EQ(FLAGS_test_v1_uint64, 9u);
  }
  EXPECT_FALSE(FlagHasValidator(*absl::FindCommandLineFlag("test_v1_uint64")));
  EXPECT_THAT(log.texts(), ::testing::Contains(
                               "Saved value 9 did not pass validation for flag test_v1_uint64"));
}

using V1FlagDeathTest = V1FlagTest;

TEST_F(V1FlagDeathTest, DuplicateNameEndsTheProcess) {
  static int32_t current = 0, default_value = 0;
  EXPECT_EXIT(base::RegisterV1Flag("test_v1_int32", "int32", "again", "flagtest/dup", &current,
                                   &default_value),
              ::testing::ExitedWithCode(1), "test_v1_int32");
}

// The cast gets a validator past the type check for a flag whose type is not known, and
// DefaultIsValid is then expected to die. The lock is held for SetValidator alone and released
// before that call.
TEST_F(V1FlagDeathTest, ValidatorOnAFlagOfUnknownTypeIsFatal) {
  EXPECT_DEATH(
      {
        base::CommandLineV1Flag* flag = dynamic_cast<base::CommandLineV1Flag*>(
            absl::FindCommandLineFlag("test_v1_unknown"));
        {
          absl::MutexLock lock(&flag->lock());
          flag->SetValidator(reinterpret_cast<base::V1FlagValidator>(&AcceptAnything));
        }
        flag->DefaultIsValid();
      },
      "Flag 'test_v1_unknown' of encapsulated type should not have a validator");
}

// The log names the type without its namespace, Widget for acme::Widget, and the flag is
// registered all the same with empty type and value texts. Nothing here unregisters it, so it
// stays for the rest of the process; its storage is static to last as long.
TEST(V1FlagRegistrationTest, UnknownTypeIsLoggedAndRegistered) {
  static base::UnknownType current, default_value;
  base_testing::LogCapture log;
  base::RegisterV1Flag("test_v1_registered_late", "acme::Widget", "", "flagtest/late", &current,
                       &default_value);
  EXPECT_THAT(log.texts(), ElementsAre("Unknown flag type 'Widget'"));
  const CommandLineFlagInfo info = GetFlagInfoOrDie("test_v1_registered_late");
  EXPECT_EQ(info.type, "");
  EXPECT_EQ(info.current_value, "");
  EXPECT_EQ(info.value_address, &current);
}

}  // namespace
