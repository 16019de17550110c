/*
 * Tests ReadFlagsFromText from the outside: text goes in, and the result, the error lines on
 * stderr and the flag values are compared. A table covers short texts, and a fixture with
 * temporary files covers nested flag files. Tests that end the process, save program arguments or
 * allow unknown flags run in a child process. The others hold a FlagSaver, since the flags are
 * shared with other tests and expected to start at their defaults.
 */
#include "base/commandlineflags_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags.h"
#include "base/commandlineflags_parsing.h"
#include "base/testing/expect_in_child.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Defined with DEFINE_V1_FLAG in commandlineflags_test.cc, so both files belong in one test
// program. The tests count on the defaults there: false, 7, -5 and "abc".
DECLARE_V1_FLAG(bool, test_v1_bool);
DECLARE_V1_FLAG(int32_t, test_v1_int32);
DECLARE_V1_FLAG(int64_t, test_v1_int64);
DECLARE_V1_FLAG(std::string, test_v1_string);

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The "ERROR: " lines of a stderr capture (restores also log there).
std::vector<std::string> ErrorLines(const std::string& captured) {
  std::vector<std::string> errors;
  for (absl::string_view line : absl::StrSplit(captured, '\n')) {
    // Stored as copies, because the views point into the captured text, which callers pass as a
    // temporary.
    if (absl::StartsWith(line, "ERROR: ")) errors.emplace_back(line);
  }
  return errors;
}

struct TextCase {
  const char* name;
  std::string text;
  bool result;
  std::vector<std::string> error_lines;
  // Expected values afterwards; flags not named keep their defaults.
  bool bool_value = false;
  int32_t int32_value = 7;
  std::string string_value = "abc";
};

class FlagTextTest : public ::testing::TestWithParam<TextCase> {
 protected:
  void SetUp() override {
    // Not a number, but the recursion check sees the word fromenv before the value would be
    // parsed. The int64 variable is removed so that the cases with a missing variable do not
    // depend on the caller's environment.
    setenv("FLAGS_test_v1_int32", "fromenv", 1);
    setenv("FLAGS_test_v1_string", "from the environment", 1);
    unsetenv("FLAGS_test_v1_int64");
  }
  absl::FlagSaver saver_;
};

TEST_P(FlagTextTest, SetsFlagsAllOrNothing) {
  const TextCase& c = GetParam();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReadFlagsFromText(c.text, nullptr, false), c.result);
  EXPECT_EQ(ErrorLines(::testing::internal::GetCapturedStderr()), c.error_lines);
  EXPECT_EQ(FLAGS_test_v1_bool, c.bool_value);
  EXPECT_EQ(FLAGS_test_v1_int32, c.int32_value);
  EXPECT_EQ(FLAGS_test_v1_string, c.string_value);
}

// The second line of NegatedBool has a value, 1, which is ignored, so the flag ends false. In the
// failure case the string is set before the bad lines and must be "abc" again afterwards; the
// errors come out by flag name, so bool precedes int32 although its line is later. FromEnvironment
// takes the string and skips the unset int64 variable, which under fromenv is an error in the next
// case.
INSTANTIATE_TEST_SUITE_P(
    Lines, FlagTextTest,
    ::testing::Values(
        TextCase{"BoolLines", "--test_v1_bool\n", true, {}, true},
        TextCase{"NegatedBool", "--test_v1_bool\n  --notest_v1_bool=1\n", true, {}, false},
        TextCase{"NonBoolWithoutValueIsIgnored", "--test_v1_int32\n", true, {}},
        TextCase{"OneOrTwoDashes", "-test_v1_int32=5\n", true, {}, false, 5},
        TextCase{"TwoDashes", "\t--test_v1_int32=6", true, {}, false, 6},
        TextCase{"EmptyString", "--test_v1_string=", true, {}, false, 7, ""},
        TextCase{"CommentsAndBlankLines", "# --test_v1_int32=1\n\n  \n--test_v1_int32=2\n", true,
                 {}, false, 2},
        TextCase{"ThreeDashesNameAnotherFlag",
                 "---test_v1_int32=5\n",
                 true,
                 {"ERROR: flag '-test_v1_int32' specified in user-provided string does not exist"}},
        TextCase{"NegatedNonBoolDoesNotExist",
                 "--notest_v1_int32\n",
                 true,
                 {"ERROR: flag 'notest_v1_int32' specified in user-provided string does not exist"}},
        TextCase{"FailuresRestoreEverythingAndReportInNameOrder",
                 "--test_v1_string=set\n--test_v1_int32=b\n--test_v1_bool=a\n",
                 false,
                 {"ERROR: Illegal value 'a' specified for bool flag 'test_v1_bool'",
                  "ERROR: Illegal value 'b' specified for int32 flag 'test_v1_int32'"}},
        TextCase{"FromEnvironment", "--tryfromenv=test_v1_string,test_v1_int64\n", true, {},
                 false, 7, "from the environment"},
        TextCase{"FromEnvironmentMustExist",
                 "--fromenv=test_v1_int64\n",
                 false,
                 {"ERROR: FLAGS_test_v1_int64 not found in environment"}},
        TextCase{"EnvironmentNamingFromenvRecurses",
                 "--fromenv=test_v1_int32\n",
                 false,
                 {"ERROR: infinite recursion on environment flag 'fromenv'"}},
        TextCase{"UnknownEnvironmentFlag",
                 "--tryfromenv=no_such_flag\n--test_v1_int32=1\n",
                 false,
                 {"ERROR: Unknown command line flag 'no_such_flag' (via --fromenv or "
                  "--tryfromenv)"}},
        TextCase{"UndefokForgivesUnknownEnvironmentFlags",
                 "--undefok=no_such_flag\n--tryfromenv=no_such_flag\n--test_v1_int32=1\n", true,
                 {}, false, 1}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(FlagTextSectionTest, FlagLinesApplyOnlyInThisProgramsSections) {
  // SaveArguments changes the program name for the whole process, so this runs in a child.
  base_testing::ExpectInChild([] {
    char program[] = "/usr/bin/flagprog";
    char* argv[] = {program, nullptr};
    SaveArguments(1, argv);
    // otherprog does not match, so the int32 and bool lines are skipped. The third word of the
    // next program line is the full path, so the string is set. elsewhere and flagprog count as
    // one section despite the comment and blank line between them, and the base name matches, so
    // int64 becomes 2.
    EXPECT_TRUE(ReadFlagsFromText("otherprog\n--test_v1_int32=1\n--test_v1_bool\n"
                                  "one two /usr/bin/flagprog\n--test_v1_string=mine\n"
                                  "elsewhere\n# comment\n\nflagprog\n--test_v1_int64=2\n",
                                  nullptr, false));
    EXPECT_EQ(FLAGS_test_v1_int32, 7);
    EXPECT_FALSE(FLAGS_test_v1_bool);
    EXPECT_EQ(FLAGS_test_v1_string, "mine");
    EXPECT_EQ(FLAGS_test_v1_int64, 2);
  });
}

TEST(FlagTextSectionTest, UnknownFlagsAreForgivenOnceAllowed) {
  base_testing::ExpectInChild([] {
    AllowUnknownFlagsForReparsing();
    EXPECT_TRUE(ReadFlagsFromText("--tryfromenv=no_such_flag\n--test_v1_int32=3\n", nullptr,
                                  false));
    EXPECT_EQ(FLAGS_test_v1_int32, 3);
  });
}

TEST(FlagTextDeathTest, FatalErrorsEndTheProcess) {
  EXPECT_EXIT(ReadFlagsFromText("--test_v1_int32=x\n", nullptr, true),
              ::testing::ExitedWithCode(1), "ERROR: Illegal value 'x'");
}

// Leaves `request` pending, then reads text with a bad value. What is
// printed goes to stderr, where the death tests look.
void ReadAfterPendingRequest(const char* request) {
  // The buffer is not put back, so this function belongs inside a child process, as in the death
  // tests below.
  std::cout.rdbuf(std::cerr.rdbuf());
  std::string program = "flagprog";
  std::string pending = request;
  char* argv[] = {program.data(), pending.data(), nullptr};
  int argc = 2;
  char** args = argv;
  ParseNonHelpFlags(&argc, &args, true);
  ReadFlagsFromText("--test_v1_int32=x\n", nullptr, true);
}

TEST(FlagTextDeathTest, PendingVersionRequestIsServedFirst) {
  // The bad value alone would exit with 1, so status 0 shows that the request came first.
  EXPECT_EXIT(ReadAfterPendingRequest("--version"), ::testing::ExitedWithCode(0), "");
}

// A module's flags are named without extension (base/logging).
TEST(FlagTextDeathTest, PendingHelpOnRequestListsTheModulesFlags) {
  // Help exits with 1 just as the bad value would, so here it is the printed flag list that tells
  // them apart.
  EXPECT_EXIT(ReadAfterPendingRequest("--helpon=logging"), ::testing::ExitedWithCode(1),
              "Flags from base/logging:.*-logtostderr");
}

// Flag files in a directory of their own.
class FlagFileTest : public ::testing::Test {
 protected:
  FlagFileTest() : dir_(::testing::TempDir() + "flagfile_test_" + std::to_string(getpid())) {
    mkdir(dir_.c_str(), 0700);
  }
  ~FlagFileTest() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(dir_.c_str());
  }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the contents are written out
    // before anything reads the file.
    std::ofstream(path) << contents;
    files_.push_back(path);
    return path;
  }

  // Reads "--flagfile=<first file>" and answers the ERROR lines.
  std::vector<std::string> ReadExpecting(bool result, const std::string& path) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFlagsFromText("--flagfile=" + path, nullptr, false), result);
    return ErrorLines(::testing::internal::GetCapturedStderr());
  }

  const std::string dir_;
  std::vector<std::string> files_;
  absl::FlagSaver saver_;
};

// The included file is read where its line stands: int32 goes from 1 to the inner 2, and the
// string from inner to the later outer.
TEST_F(FlagFileTest, IncludedFilesSetFlagsInOrder) {
  const std::string inner = Write("inner", "--test_v1_int32=2\n--test_v1_string=inner\n");
  const std::string outer =
      Write("outer", "--test_v1_int32=1\n--flagfile=" + inner + "\n--test_v1_string=outer\n");
  EXPECT_THAT(ReadExpecting(true, outer), IsEmpty());
  EXPECT_EQ(FLAGS_test_v1_int32, 2);
  EXPECT_EQ(FLAGS_test_v1_string, "outer");
}

TEST_F(FlagFileTest, FileThatIncludesItselfFailsTheRead) {
  const std::string self = dir_ + "/self";
  // The path is built by hand because the contents need it before Write returns it. The int32
  // setting is made before the include fails and has to be undone, from 1 back to 7.
  Write("self", "--test_v1_int32=1\n--flagfile=" + self + "\n");
  EXPECT_THAT(ReadExpecting(false, self),
              ElementsAre("ERROR: flag file '" + self + "' includes itself"));
  EXPECT_EQ(FLAGS_test_v1_int32, 7);
}

// The second file names the first as /./a, so comparing paths as text would miss the cycle; the
// error quotes the spelling that closed it.
TEST_F(FlagFileTest, CycleThroughAnotherFileUnderAnotherNameFailsTheRead) {
  const std::string a = dir_ + "/a";
  const std::string b = Write("b", "--test_v1_string=b\n--flagfile=" + dir_ + "/./a\n");
  Write("a", "--test_v1_int32=1\n--flagfile=" + b + "\n");
  EXPECT_THAT(ReadExpecting(false, a),
              ElementsAre("ERROR: flag file '" + dir_ + "/./a' includes itself"));
  EXPECT_EQ(FLAGS_test_v1_int32, 7);
  EXPECT_EQ(FLAGS_test_v1_string, "abc");
}

TEST_F(FlagFileTest, SameFileTwiceInARowIsNoCycle) {
  const std::string leaf = Write("leaf", "--test_v1_int64=3\n");
  const std::string top = Write("top", "--flagfile=" + leaf + "," + leaf + "\n");
  EXPECT_THAT(ReadExpecting(true, top), IsEmpty());
  EXPECT_EQ(FLAGS_test_v1_int64, 3);
}

TEST_F(FlagFileTest, UnreadableFileFailsTheRead) {
  const std::string top = Write("top", "--test_v1_int32=1\n--flagfile=" + dir_ + "/missing\n");
  EXPECT_THAT(ReadExpecting(false, top),
              ElementsAre("ERROR: " + dir_ + "/missing: No such file or directory"));
  EXPECT_EQ(FLAGS_test_v1_int32, 7);
}

// An environment list that names itself again; exits 0 when the read
// failed and put the flag back.
void ReadSelfNamingEnvironmentList() {
  // The list first sets the int64 to 5 and then names itself, which fails the read, so -5 has to
  // come back.
  setenv("FLAGS_tryfromenv", "test_v1_int64,tryfromenv", 1);
  setenv("FLAGS_test_v1_int64", "5", 1);
  const bool read = ReadFlagsFromText("--tryfromenv=tryfromenv\n", nullptr, false);
  // The result goes out as the exit status because a failed expectation in the child would not
  // count in the parent. _Exit also skips destructors and exit handlers.
  std::_Exit(!read && FLAGS_test_v1_int64 == -5 ? 0 : 1);
}

TEST(FlagEnvironmentDeathTest, ListThatComesBackToItselfFailsTheRead) {
  EXPECT_EXIT(ReadSelfNamingEnvironmentList(), ::testing::ExitedWithCode(0),
              "ERROR: infinite recursion on environment flag 'test_v1_int64,tryfromenv'\n");
}

}  // namespace
