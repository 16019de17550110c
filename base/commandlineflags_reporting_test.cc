/*
 * Checks the flag records, the file-name rules and the help and version texts against flags
 * defined here and in the linked libraries. Many checks depend on process-wide state: flag values,
 * the program name and Abseil's usage configuration. ProgramNameScope and absl::FlagSaver put the
 * first two back when a test ends, while a configuration installed outside a child process stays
 * for the tests that follow. The flags under flagtest/order exist to pin the sort order, and the
 * one in a main file to check --helpshort.
 */
#include "base/commandlineflags_reporting.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/build_stamp.h"
#include "base/commandlineflags.h"
#include "base/testing/expect_in_child.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_V1_FLAG(int32_t, test_v1_int32);
DECLARE_V1_FLAG(int32_t, test_v1_validated);

// Two files, one the prefix of the other, to show the listing order.
DEFINE_V1_FLAG(int32_t, "int32", test_v1_order_b, 0, "", "flagtest/order");
// order_a is defined after order_b, so a listing in order of definition would fail. order_0 has
// the smallest name but the later file, which shows that the file name is compared before the flag
// name.
DEFINE_V1_FLAG(int32_t, "int32", test_v1_order_a, 0, "", "flagtest/order");
DEFINE_V1_FLAG(int32_t, "int32", test_v1_order_0, 0, "", "flagtest/order_more");
// Normalises to tools/flagprog_main.cc, which makes it a main file only while the program is named
// flagprog.
DEFINE_V1_FLAG(bool, "bool", test_v1_in_main_file, false, "Listed by --helpshort",
               "D:\\src\\varnel3\\tools\\flagprog_main.cc");

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets the program name for one test.
class ProgramNameScope {
 public:
  explicit ProgramNameScope(absl::string_view name)
      : saved_(absl::flags_internal::ProgramInvocationName()) {
    absl::flags_internal::SetProgramInvocationName(name);
  }
  // Runs on an early return from a failed ASSERT as well, so the changed name cannot leak into the
  // next test.
  ~ProgramNameScope() { absl::flags_internal::SetProgramInvocationName(saved_); }

 private:
  // A copy of the old name, taken in the initialiser list before the constructor's body replaces
  // it.
  const std::string saved_;
};

TEST(NormalizeFlagFileNameTest, DropsTheSourceRootAndLeadingSlashes) {
  // With two roots in a path the last one counts, so a/ is dropped as well in the second case. A
  // path of slashes alone becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"D:\\src\\varnel3\\base\\logging", "base/logging"},
      {"/x/varnel3/a/varnel3/b.cc", "b.cc"},
      {"//a/b", "a/b"},
      {"///", ""},
      {"", ""},
      {"base/logging", "base/logging"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeFlagFileName(in), out) << in;
}

TEST(IsProgramMainFileTest, MatchesProgramDotOrMainMarker) {
  struct Case {
    const char* program;
    const char* file;
    bool main;
  };
  // The directory is cut from both names, but the program's own extension is kept: prog.exe
  // matches prog.exe.cc and not prog.cc. The main marker needs its dot, so prog_main alone is no
  // main file.
  const Case cases[] = {
      {"/bin/prog", "prog.cc", true},       {"prog", "prog-main.cc", true},
      {"prog", "x/prog_main.cc", true},     {"prog", "x\\prog.cc", true},
      {"prog", "prog_main", false},         {"prog", "prog", false},
      {"prog", "progress.cc", false},       {"prog", "a/other.cc", false},
      {"prog.exe", "prog.exe.cc", true},    {"C:\\bin\\prog.exe", "prog.cc", false},
  };
  for (const Case& c : cases) {
    ProgramNameScope program(c.program);
    EXPECT_EQ(IsProgramMainFile(c.file), c.main) << c.program << " " << c.file;
  }
}

TEST(CandidatePackageDirsTest, HoldTheBuildTargetPackage) {
  absl::string_view label = base::BuildTargetLabel();
  // The next line's arithmetic needs both parts: for //base/x:test the colon is at 8, and 8 - 2 =
  // 6 characters from index 2 give base/x.
  ASSERT_TRUE(label.substr(0, 2) == "//" && label.find(':') != absl::string_view::npos) << label;
  const std::string package(label.substr(2, label.find(':') - 2));
  EXPECT_THAT(GetCandidatePackageDirs(), ::testing::Contains(package + "/"));
  // A file in a subdirectory belongs to the package too, as the directories are compared by
  // prefix.
  EXPECT_TRUE(ContainsHelppackageFlags(package + "/sub/file.cc"));
  EXPECT_FALSE(ContainsHelppackageFlags("flagtest/order"));
}

TEST(FlagInfoTest, DescribesV1AndLibraryFlags) {
  absl::FlagSaver saver;
  // The validator accepts any value; it is registered only so that has_validator has something to
  // report. The unary plus turns the lambda into a plain function pointer.
  RegisterValidateFunction(&FLAGS_test_v1_validated, +[](const char*, int32_t) { return true; });
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetFlagInfo("test_v1_validated", &info));
  EXPECT_EQ(info.name, "test_v1_validated");
  EXPECT_EQ(info.type, "int32");
  EXPECT_EQ(info.help, "A flag with validators");
  EXPECT_EQ(info.current_value, "10");
  EXPECT_EQ(info.default_value, "10");
  EXPECT_EQ(info.file_name, "flagtest/types");
  EXPECT_TRUE(info.has_validator);
  EXPECT_TRUE(info.is_default);
  EXPECT_EQ(info.value_address, &FLAGS_test_v1_validated);

  // The same record is reused on purpose: the type, validator mark and address left by the V1 flag
  // must be cleared for a library flag.
  ASSERT_TRUE(GetFlagInfo("v", &info));
  EXPECT_EQ(info.type, "");
  EXPECT_FALSE(info.has_validator);
  EXPECT_EQ(info.value_address, nullptr);
  EXPECT_TRUE(info.is_default);
  absl::SetFlag(&FLAGS_v, 3);
  ASSERT_TRUE(GetFlagInfo("v", &info));
  EXPECT_FALSE(info.is_default);
  // Setting the flag back to 0 makes it default again, although it has been written twice: the
  // value counts, not the act of setting.
  absl::SetFlag(&FLAGS_v, 0);
  ASSERT_TRUE(GetFlagInfo("v", &info));
  EXPECT_TRUE(info.is_default);

  EXPECT_FALSE(GetFlagInfo("", &info));
  EXPECT_FALSE(GetFlagInfo("no_such_flag", &info));
}

// Each file's flags, V1 and library flags alike, under one name: the path
// below the source root without extension, read alike by the library's
// default file-name normaliser and by this system's.
TEST(FlagInfoTest, SourceFilesAreNamedOnceBelowTheSourceRootWithoutExtension) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"logtostderr", "base/logging"},
      {"silent_init", "base/logging"},
      {"v", "base/vlog_is_on"},
      {"dump_stack_frames_limit", "base/examine_stack"},
      {"uid", "base/init_varnel"},
      {"chroot", "base/init_varnel"},
      {"procfs_prefix", "base/proc_maps"},
      {"rpc_add_skelvo_annotations", "base/tracecontext-skelvo"},
      {"synch_deadlock_detection", "third_party/absl/varnel/absl_flags"},
      {"util_os_core_image_info_use_realpath", "util/os/core/image_info"},
  };
  // Runs in a child because it replaces the usage configuration twice.
  base_testing::ExpectInChild([&expected] {
    // The library's own normaliser only drops leading slashes.
    absl::FlagsUsageConfig library_default;
    library_default.normalize_filename = [](absl::string_view f) {
      // find_first_not_of gives npos for an empty or all-separator name; the minimum with the size
      // keeps substr in range and yields an empty name.
      return std::string(f.substr(std::min(f.find_first_not_of("/\\"), f.size())));
    };
    absl::SetFlagsUsageConfig(library_default);
    for (const auto& [flag, file] : expected) {
      EXPECT_EQ(GetFlagInfoOrDie(flag).file_name, file) << flag << " under the library's";
    }
    InstallFlagUsageConfiguration();
    for (const auto& [flag, file] : expected) {
      EXPECT_EQ(GetFlagInfoOrDie(flag).file_name, file) << flag << " under the system's";
    }
  });
}

// V1 and library flags alike: a flag given on the command line is not
// default even with its default value; a set elsewhere counts by the value.
TEST(FlagInfoTest, IsDefaultMeansTheSameForEveryFlag) {
  absl::FlagSaver saver;
  // One library flag and one V1 flag go through the same steps, since FillFlagInfo compares their
  // values in different ways.
  for (const char* name : {"v", "test_v1_int32"}) {
    absl::CommandLineFlag& flag = *absl::FindCommandLineFlag(name);
    const std::string default_value = flag.DefaultValue();
    EXPECT_TRUE(GetFlagInfoOrDie(name).is_default) << name;
    SetFlagValue(name, default_value);
    EXPECT_TRUE(GetFlagInfoOrDie(name).is_default) << name << " set to its default";
    SetFlagValue(name, "3");
    EXPECT_FALSE(GetFlagInfoOrDie(name).is_default) << name << " set to 3";
    SetFlagValue(name, default_value);
    EXPECT_TRUE(GetFlagInfoOrDie(name).is_default) << name << " set back";
    std::string error;
    // Gives the flag its default value again, but with the command line as the source, which alone
    // must make is_default false. This step comes last because that mark would defeat the checks
    // by value above.
    ASSERT_TRUE(absl::flags_internal::PrivateHandleAccessor::ParseFrom(
        flag, default_value, absl::flags_internal::SET_FLAGS_VALUE,
        absl::flags_internal::kCommandLine, error))
        << error;
    EXPECT_FALSE(GetFlagInfoOrDie(name).is_default) << name << " on the command line";
  }
}

TEST(FlagInfoTest, MainFileNameIsShownNormalised) {
  InstallFlagUsageConfiguration();
  EXPECT_EQ(GetFlagInfoOrDie("test_v1_in_main_file").file_name, "tools/flagprog_main.cc");
}

TEST(GetAllFlagsTest, SortsByFileThenNameKeepingEarlierRecords) {
  // The list starts with one record of no registered flag. It must survive the call and be sorted
  // in among the others, after order_a and order_b of the same file.
  std::vector<CommandLineFlagInfo> flags(1);
  flags[0].name = "zz_earlier";
  flags[0].file_name = "flagtest/order";
  GetAllFlags(&flags);
  std::vector<std::string> ordered;
  for (const CommandLineFlagInfo& flag : flags) {
    // The prefix picks out both flagtest/order and flagtest/order_more from all the flags linked
    // into this test.
    if (absl::StartsWith(flag.file_name, "flagtest/order")) ordered.push_back(flag.name);
  }
  EXPECT_THAT(ordered,
              ElementsAre("test_v1_order_a", "test_v1_order_b", "zz_earlier", "test_v1_order_0"));
  EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end(), [](const auto& a, const auto& b) {
    return std::tie(a.file_name, a.name) < std::tie(b.file_name, b.name);
  }));
}

TEST(AllFlagsAsTextTest, ListsEveryFlagWithItsValue) {
  const std::string text = AllFlagsAsText();
  EXPECT_THAT(text, HasSubstr("--test_v1_order_a=0\n--test_v1_order_b=0\n--test_v1_order_0=0\n"));
  // The leading newline ties the match to the start of a line. The value 0 holds only if earlier
  // tests have put the v flag back.
  EXPECT_THAT(text, HasSubstr("\n--v=0\n"));
}

TEST(BuildVersionTextTest, ListsTheBuildStampInOrder) {
  ProgramNameScope program("/usr/bin/flagprog");
  const std::string text = BuildVersionText();
  EXPECT_TRUE(absl::StartsWith(text, absl::StrCat("flagprog\n", base::BuiltOn(), "\nBuilt by ",
                                                  base::BuiltBy(), "\nBuilt as ",
                                                  base::BuildTargetLabel())))
      << text;
  // Compared apart from the beginning, because optional "Built from" and "Build label" lines may
  // stand between the two blocks.
  EXPECT_THAT(text, HasSubstr(absl::StrCat("\nBuild tool: ", base::BuildTool(), "\nBuild target ",
                                           base::BuildTargetPath(),
                                           "\nBuilt with --verifiable=false\nBuild FDO type: ",
                                           base::BuildFdoType(), "\nBuild LTO type: ",
                                           base::BuildLtoType(), "\n")));
  EXPECT_TRUE(absl::EndsWith(text, ".\n"));
}

TEST(HelpTest, DescribesOneFlagAndPrintsMatchesOrMainFileFlags) {
  EXPECT_THAT(DescribeOneFlag("test_v1_int32"), HasSubstr("-test_v1_int32 (An int32 flag);"));

  ProgramNameScope program("flagprog");
  InstallFlagUsageConfiguration();
  ::testing::internal::CaptureStdout();
  PrintShortHelp("usage text");
  const std::string short_help = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(short_help, HasSubstr("usage text"));
  // For program flagprog, the file flagprog_main.cc leaves "_main.cc" after the program's name, so
  // IsProgramMainFile accepts it. test_v1_int32 comes from another file and must be absent.
  EXPECT_THAT(short_help, HasSubstr("-test_v1_in_main_file (Listed by --helpshort)"));
  EXPECT_THAT(short_help, ::testing::Not(HasSubstr("test_v1_int32")));

  ::testing::internal::CaptureStdout();
  // This text has no "/M." form, so it takes the library's own matching and not the module
  // listing.
  PrintHelpForMatch("test_v1_order_", "");
  const std::string matched = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(matched, HasSubstr("-test_v1_order_a"));
  EXPECT_THAT(matched, ::testing::Not(HasSubstr("test_v1_int32")));
}

TEST(FlagInfoDeathTest, UnknownNamesEndTheProcess) {
  EXPECT_DEATH(GetFlagInfoOrDie("no_such_flag"), "Flag 'no_such_flag' does not exist.");
  // The log prefix in the pattern pins the message to commandlineflags_reporting.cc, so a fatal
  // error raised in another source file would not pass.
  EXPECT_DEATH(DescribeOneFlag("no_such_flag"),
               "commandlineflags_reporting.cc:[0-9]+\\] Flag 'no_such_flag' does not exist.");
}

}  // namespace
