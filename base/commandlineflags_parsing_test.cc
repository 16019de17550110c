/*
 * Checks how environment variables become typed values, how the process's arguments are stored,
 * and how the parsers set flags and rearrange argv. Bodies that change the environment, the
 * argument store or flag values run inside ExpectInChild or a death test, so that one test's
 * changes do not reach the next. In the parsing tests, Arguments holds an argc and argv pair, a
 * parser rewrites both through pointers, and Current() gives the entries that remain.
 */
#include "base/commandlineflags_parsing.h"

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/testing/arguments.h"
#include "base/testing/expect_in_child.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_V1_FLAG(int32_t, test_v1_int32);
DECLARE_V1_FLAG(std::string, test_v1_string);
DECLARE_V1_FLAG(bool, test_v1_bool);

namespace {

using ::testing::ElementsAre;
using base_testing::ExpectInChild;

using base_testing::Arguments;

TEST(EnvironmentReaderTest, ReadsParsedValuesOrTheDefault) {
  ExpectInChild([] {
    // Blanks around the number and a 0x prefix are accepted: " 0x10 " reads as 16 through the
    // 32-bit and the 64-bit reader alike.
    setenv("FLAGTEST_INT", " 0x10 ", 1);
    setenv("FLAGTEST_BOOL", "no", 1);
    setenv("FLAGTEST_DOUBLE", "2.5", 1);
    // This is 2^64 - 1, the largest uint64_t and beyond any signed 64-bit value; it must come back
    // with all bits set.
    setenv("FLAGTEST_UINT", "18446744073709551615", 1);
    setenv("FLAGTEST_EMPTY", "", 1);
    unsetenv("FLAGTEST_UNSET");
    EXPECT_EQ(Int32FromEnvironment("FLAGTEST_INT", 3), 16);
    EXPECT_EQ(Int64FromEnvironment("FLAGTEST_INT", 3), 16);
    EXPECT_FALSE(BoolFromEnvironment("FLAGTEST_BOOL", true));
    EXPECT_EQ(DoubleFromEnvironment("FLAGTEST_DOUBLE", 0), 2.5);
    EXPECT_EQ(Uint64FromEnvironment("FLAGTEST_UINT", 0), ~uint64_t{0});
    EXPECT_EQ(Int32FromEnvironment("FLAGTEST_UNSET", 3), 3);
    EXPECT_EQ(StringFromEnvironment("FLAGTEST_EMPTY", "dflt"), "");
    EXPECT_EQ(StringFromEnvironment("FLAGTEST_UNSET", "dflt"), "dflt");
  });
}

// The pattern is anchored at both ends, so further output before or after the one line fails the
// test.
TEST(EnvironmentReaderDeathTest, MalformedValueEndsTheProcessWithOneLine) {
  EXPECT_EXIT(
      {
        setenv("FLAGTEST_INT", "ten", 1);
        Int32FromEnvironment("FLAGTEST_INT", 0);
      },
      ::testing::ExitedWithCode(1),
      "^ERROR: error parsing env variable 'FLAGTEST_INT' with value 'ten'\n$");
}

TEST(ReportFlagErrorfTest, CutsTheTextTo254Characters) {
  ::testing::internal::CaptureStderr();
  // The full text would be 7 + 300 + 1 = 308 characters. The cut at 254 keeps the 7 of "ERROR: "
  // and 247 x's; the newline is lost with the rest.
  ReportFlagErrorf("ERROR: %s\n", std::string(300, 'x').c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: " + std::string(247, 'x'));
}

TEST(ArgumentStoreTest, IsWrittenOnce) {
  ExpectInChild([] {
    EXPECT_EQ(GetArgumentZero(), "UNKNOWN");
    EXPECT_EQ(GetCommandLineText(), "");
    EXPECT_TRUE(GetArgumentList().empty());
    Arguments args({"/usr/bin/prog", "-x", "\xff"});
    SaveArgumentsOnce(*args.argc(), *args.argv());
    Arguments other({"other"});
    SaveArgumentsOnce(*other.argc(), *other.argv());
    EXPECT_EQ(GetProgramPath(), "/usr/bin/prog");
    EXPECT_EQ(GetProgramBaseName(), "prog");
    EXPECT_EQ(GetCommandLineText(), "/usr/bin/prog -x \xff");
    EXPECT_THAT(GetArgumentList(), ElementsAre("/usr/bin/prog", "-x", "\xff"));
    uint32_t sum = 0;
    // Summing as unsigned char counts the \xff byte as 255; a signed char would add -1 and give
    // another sum.
    for (unsigned char c : std::string("/usr/bin/prog -x \xff")) sum += c;
    EXPECT_EQ(GetCommandLineChecksum(), sum);
  });
}

// A '/' anywhere decides the cut, so a/b\c gives b\c with its backslash kept; only a path without
// '/' is cut at '\'. Each case needs its own child because the store takes a single write.
TEST(ArgumentStoreTest, BaseNameCutsAtSlashThenBackslash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"D:\\dir\\prog.exe", "prog.exe"}, {"a/b\\c", "b\\c"}, {"prog", "prog"}};
  for (const auto& [path, base_name] : cases) {
    ExpectInChild([&] {
      Arguments args({path});
      SaveArguments(*args.argc(), *args.argv());
      EXPECT_EQ(GetProgramBaseName(), base_name);
    });
  }
}

TEST(ParseFlagsTest, KeepsEveryArgumentFlagsFirst) {
  ExpectInChild([] {
    Arguments args({"prog", "--test_v1_int32=1", "x", "--test_v1_string=2", "y"});
    // Slot 0 holds the program and slots 1 and 2 the two flags, so x, the first other positional
    // argument, is at index 3.
    EXPECT_EQ(ParseFlags(args.argc(), args.argv(), false), 3);
    EXPECT_THAT(args.Current(),
                ElementsAre("prog", "--test_v1_int32=1", "--test_v1_string=2", "x", "y"));
    EXPECT_EQ(FLAGS_test_v1_int32, 1);
    EXPECT_EQ(FLAGS_test_v1_string, "2");
    EXPECT_TRUE(FlagSpecifiedOnCommandLine("test_v1_int32"));
    EXPECT_FALSE(FlagSpecifiedOnCommandLine("test_v1_bool"));
    EXPECT_TRUE(absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
        *absl::FindCommandLineFlag("test_v1_int32")));
    EXPECT_EQ(GetCommandLineText(), "prog --test_v1_int32=1 x --test_v1_string=2 y");
  });
}

TEST(ParseFlagsTest, TellsPositionalArgumentsByIdentityNotText) {
  ExpectInChild([] {
    // The value "x" of the separate-argument form has the text of a
    // positional argument.
    Arguments args({"prog", "x", "--test_v1_string", "x", "--", "--test_v1_bool"});
    // The flag, its value and the "--" fill slots 1 to 3, which puts the first positional argument
    // at 4. What follows "--" is positional even when it looks like a flag, so test_v1_bool stays
    // false.
    EXPECT_EQ(ParseFlags(args.argc(), args.argv(), false), 4);
    EXPECT_THAT(args.Current(),
                ElementsAre("prog", "--test_v1_string", "x", "--", "x", "--test_v1_bool"));
    EXPECT_FALSE(FLAGS_test_v1_bool);
  });
}

TEST(ParseFlagsTest, RemovingFlagsLeavesPositionalArgumentsAtTheEnd) {
  ExpectInChild([] {
    Arguments args({"prog", "--test_v1_int32=1", "x", "--test_v1_string=2", "y"});
    char** const original = *args.argv();
    EXPECT_EQ(ParseFlags(args.argc(), args.argv(), true), 1);
    // Three of the five entries are positional and occupy the last three slots, so argv moves
    // forward by 5 - 3 = 2.
    EXPECT_EQ(*args.argv(), original + 2);
    EXPECT_THAT(args.Current(), ElementsAre("prog", "x", "y"));
  });
}

TEST(ParseFlagsTest, MovingArgumentsDoesTheSame) {
  ExpectInChild([] {
    Arguments args({"prog", "a", "--test_v1_bool"});
    ParseFlagsAndMoveArguments(args.argc(), args.argv());
    EXPECT_THAT(args.Current(), ElementsAre("prog", "a"));
    EXPECT_TRUE(FLAGS_test_v1_bool);
  });
}

// Abseil's parser knows bool flags (ours and its own) by their type tag.
TEST(ParseFlagsTest, BoolFlagsTakeNoValue) {
  ExpectInChild([] {
    // The "no" prefix sets log_prefix to false. --alsologtostderr must not take the next argument
    // as its value, or test_v1_bool would stay unset.
    Arguments args({"prog", "--nolog_prefix", "--alsologtostderr", "--test_v1_bool"});
    EXPECT_EQ(ParseFlags(args.argc(), args.argv(), true), 1);
    EXPECT_FALSE(absl::GetFlag(FLAGS_log_prefix));
    EXPECT_TRUE(absl::GetFlag(FLAGS_alsologtostderr));
    EXPECT_TRUE(FLAGS_test_v1_bool);
  });
}

TEST(ParseFlagsTest, UnknownFlagsAreSkippedOnceAllowed) {
  ExpectInChild([] {
    AllowUnknownFlagsForReparsing();
    Arguments args({"prog", "--no_such_flag=1", "--test_v1_int32=4", "z"});
    EXPECT_EQ(ParseFlags(args.argc(), args.argv(), true), 1);
    EXPECT_THAT(args.Current(), ElementsAre("prog", "z"));
    EXPECT_EQ(FLAGS_test_v1_int32, 4);
  });
}

TEST(ParseFlagsDeathTest, UnknownFlagsStopTheProcess) {
  EXPECT_EXIT(
      {
        Arguments args({"prog", "--no_such_flag=1"});
        ParseFlags(args.argc(), args.argv(), true);
      },
      ::testing::ExitedWithCode(1), "no_such_flag");
}

TEST(ParseFlagsDeathTest, HelpIsServedByParseFlagsOnly) {
  ExpectInChild([] {
    // --version stays pending here, so parsing goes on to the flag after it and the process lives
    // to check the value.
    Arguments args({"prog", "--version", "--test_v1_int32=2"});
    ParseNonHelpFlags(args.argc(), args.argv(), true);
    EXPECT_EQ(FLAGS_test_v1_int32, 2);
  });
  EXPECT_EXIT(
      {
        Arguments args({"flagprog", "--version"});
        ParseFlags(args.argc(), args.argv(), true);
      },
      ::testing::ExitedWithCode(0), "");
}

struct HelpOnCase {
  const char* module;
  const char* listing;  // a pattern of what is printed
};

void PrintTo(const HelpOnCase& c, std::ostream* os) { *os << c.module; }

class HelpOnTest : public ::testing::TestWithParam<HelpOnCase> {};

// --helpon=M lists the flags of the files named M, whose names carry no
// extension; a name that only begins a file's name is no module.
TEST_P(HelpOnTest, ListsTheFlagsOfTheNamedFile) {
  // Help goes to std::cout while EXPECT_EXIT matches stderr, so the child first points cout at
  // cerr's buffer. Serving the help request then ends the process with status 1.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        Arguments args({"prog", std::string("--helpon=") + GetParam().module});
        ParseFlags(args.argc(), args.argv(), true);
      },
      ::testing::ExitedWithCode(1), GetParam().listing);
}

// The colon after each file name shows that the name matched to its end. "log" begins "logging"
// but names no file, so it must list nothing.
INSTANTIATE_TEST_SUITE_P(
    Modules, HelpOnTest,
    ::testing::Values(
        HelpOnCase{"logging", "Flags from base/logging:.*-logtostderr"},
        HelpOnCase{"vlog_is_on", "Flags from base/vlog_is_on:.*-vmodule"},
        HelpOnCase{"examine_stack", "Flags from base/examine_stack:.*-dump_stack_frames_limit"},
        HelpOnCase{"init_varnel", "Flags from base/init_varnel:.*-uid"},
        HelpOnCase{"absl_flags",
                   "Flags from third_party/absl/varnel/absl_flags:.*-synch_deadlock_detection"},
        HelpOnCase{"log", "No flags matched"}));

}  // namespace
