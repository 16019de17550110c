/*
 * Exercises start-up from the outside: the cases build a command line, call InitVarnel and check
 * flags, log lines, exit codes or death messages. Start-up may run once per process, so it runs
 * inside ExpectInChild or a death test, and the test process itself stays unstarted for the next
 * case. Three module initializers registered at file scope copy one flag into globals at different
 * points of the sequence, and the first case reads those globals. The last group reports calls
 * made before start-up has finished and checks how the two action flags decide between silence, a
 * log line and death.
 */
#include "base/init_varnel.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/build_stamp.h"
#include "base/logging.h"
#include "base/testing/arguments.h"
#include "base/testing/expect_in_child.h"
#include "base/testing/log_capture.h"
#include "base/varnelinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/sysinfo.h"
#include "port/testing/test_locale.h"

// The cases rely on a default of 7: that is the value expected before parsing, against 12 from the
// command line.
DECLARE_V1_FLAG(int32_t, test_v1_int32);

namespace {

// What the test initializers saw of --test_v1_int32 when they ran; -1 while
// they have not run.
int32_t value_before_parsing = -1;
int32_t value_after_parsing = -1;
int32_t value_at_the_end = -1;

}  // namespace

// Listed below as a dependency of command_line_flags_parsing, so it runs before the arguments are
// read and sees the default, 7, even when the command line says 12.
REGISTER_MODULE_INITIALIZER(init_test_before_parsing,
                            { value_before_parsing = FLAGS_test_v1_int32; });
REGISTER_MODULE_INITIALIZER_DEPENDENCY(command_line_flags_parsing, init_test_before_parsing);
// As a dependency of command_line_flags_parsed it runs right after parsing and already sees the
// command line's value.
REGISTER_MODULE_INITIALIZER(init_test_after_parsing,
                            { value_after_parsing = FLAGS_test_v1_int32; });
REGISTER_MODULE_INITIALIZER_DEPENDENCY(command_line_flags_parsed, init_test_after_parsing);
// Tied to neither marker, so it runs with the remaining initializers at the end of the sequence.
REGISTER_MODULE_INITIALIZER(init_test_at_the_end, { value_at_the_end = FLAGS_test_v1_int32; });

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using base_testing::ExpectInChild;

using base_testing::Arguments;

// Index of the first text equal to `line`; size() when there is none.
size_t IndexOf(const std::vector<std::string>& texts, const std::string& line) {
  return static_cast<size_t>(std::find(texts.begin(), texts.end(), line) - texts.begin());
}

TEST(InitVarnelTest, RunsTheWholeSequence) {
  ExpectInChild([] {
    unsetenv("TEST_TMPDIR");
    base_testing::LogCapture log;
    // The notices about user, group, root and priority are written at verbosity 1, so --v=1 is
    // needed for the first four expected lines.
    Arguments args({"/usr/bin/initprog", "--uid=alice", "--v=1", "--nice_priority_level=5",
                    "--chroot=/jail", "--test_v1_int32=12", "pos"});
    EXPECT_EQ(base::GetStartTimeText(), "");
    InitVarnel("initprog does things", args.argc(), args.argv(), true);

    // With remove_flags true the parsed flags leave argv; the program name and the positional
    // argument stay.
    EXPECT_THAT(args.Current(), ::testing::ElementsAre("/usr/bin/initprog", "pos"));
    EXPECT_EQ(value_before_parsing, 7);
    EXPECT_EQ(value_after_parsing, 12);
    EXPECT_EQ(value_at_the_end, 12);
    // Only --uid was given. The group's default, "=uid", is replaced by the user's name during the
    // sequence; WithoutRootAndUserLeavesOutTheirNotices shows it unchanged when that step is left
    // out.
    EXPECT_EQ(FLAGS_gid, "alice");
    EXPECT_TRUE(FlagsParsed());
    EXPECT_FALSE(absl::GetFlag(FLAGS_silent_init));
    // 24 characters is ctime's text without its newline.
    EXPECT_EQ(base::GetStartTimeText().size(), 24u) << base::GetStartTimeText();
    // Returns at once because start-up is over; if the sequence had not marked itself finished,
    // the child would block here.
    base::WaitForStartUpToFinish();

    const std::vector<std::string> texts = log.texts();
    // A selection in the expected order: other lines may stand between these, and argv[2] to
    // argv[4] are not looked for.
    const std::vector<std::string> in_order = {
        "Running on Linux.  No attempt to set nice to 5",
        "Running on Linux.  No attempt to chroot to /jail",
        "Running on Linux.  No attempt to change to group alice",
        "Running on Linux.  No attempt to setuid to user alice",
        absl::StrCat("Process id ", orbin::port::CurrentProcessId()),
        std::string(base::BuiltOn()),
        absl::StrCat(" at ", base::BuiltBy()),
        absl::StrCat(" as ", base::BuildTargetLabel()),
        absl::StrCat(" for ", base::BuildPlatform()),
        absl::StrCat("Build tool: ", base::BuildTool()),
        absl::StrCat("Build target: ", base::BuildTargetPath()),
        "Command line arguments:",
        "argv[0]: '/usr/bin/initprog'",
        "argv[1]: '--uid=alice'",
        "argv[5]: '--test_v1_int32=12'",
        "argv[6]: 'pos'",
    };
    // Holds the position of the last line looked up. A missing line gives texts.size(), so the
    // lines after it are then reported as out of order too; read the first failure.
    size_t previous = 0;
    for (const std::string& line : in_order) {
      const size_t index = IndexOf(texts, line);
      EXPECT_LT(index, texts.size()) << "missing: " << line;
      EXPECT_GE(index, previous) << "out of order: " << line;
      previous = index;
    }
    EXPECT_THAT(texts, Contains(HasSubstr("Current working directory /")));
    EXPECT_THAT(texts, Contains(HasSubstr("Current timezone is ")));
  });
}

TEST(InitVarnelTest, SilentInitWritesNothingAndIsResetAfterwards) {
  ExpectInChild([] {
    base_testing::LogCapture log;
    // --v=1 and --uid=bob would produce a notice without --silent_init, so the absence of "Running
    // on" below does test the flag.
    Arguments args({"initprog", "--silent_init", "--v=1", "--uid=bob"});
    InitVarnel("", args.argc(), args.argv(), false);
    EXPECT_THAT(log.texts(), Not(Contains(HasSubstr("Running on"))));
    EXPECT_THAT(log.texts(), Not(Contains(HasSubstr("Process id"))));
    // The raw-log hook drops INFO lines while this flag is set; the reset ends that together with
    // start-up.
    EXPECT_FALSE(absl::GetFlag(FLAGS_silent_init));
  });
}

// A host may have switched to the user's language before start-up; the start
// time is still ctime's text, English names included, in the zone ctime
// takes from TZ in any of its forms (null: TZ unset).
class StartTimeInHostLocaleTest : public orbin::port::HostLocaleTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(StartTimeInHostLocaleTest, IsCtimesText) {
  ExpectInChild([] {
    if (GetParam() == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", GetParam(), 1);
    }
    // Makes the C library take up the changed TZ; ctime_r, unlike ctime, is not required to do so
    // itself.
    tzset();
    Arguments args({"initprog", "--silent_init"});
    // The clock may tick during start-up, so each second from before to after is accepted: with
    // 100 and 101 there are two candidates.
    const time_t before = time(nullptr);
    InitVarnel("", args.argc(), args.argv(), false);
    const time_t after = time(nullptr);
    std::vector<std::string> candidates;
    for (time_t t = before; t <= after; ++t) {
      char text[32];
      ASSERT_NE(ctime_r(&t, text), nullptr);
      // Keeps 24 characters, leaving out the newline ctime_r puts at the end.
      candidates.emplace_back(text, 24);
    }
    EXPECT_THAT(candidates, Contains(base::GetStartTimeText()));
  });
}

// Covers TZ unset, a zone name, a fixed POSIX offset, one with daylight-saving rules and one with
// a quoted name and half hours. POSIX offsets have the sign reversed: JST-9 is nine hours ahead of
// UTC.
INSTANTIATE_TEST_SUITE_P(Zones, StartTimeInHostLocaleTest,
                         ::testing::Values(nullptr, "Asia/Tokyo", "JST-9",
                                           "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30"));

TEST(InitVarnelDeathTest, HelpOnListsTheFlagsOfTheNamedFile) {
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        Arguments args({"initprog", "--helpon=init_varnel"});
        InitVarnel("", args.argc(), args.argv(), true);
      },
      ::testing::ExitedWithCode(1), "Flags from base/init_varnel:.*-uid");
}

TEST(InitVarnelTest, NoUserGroupOrRootGivesNoNotice) {
  ExpectInChild([] {
    base_testing::LogCapture log;
    Arguments args({"initprog", "--v=1", "--gid="});
    InitVarnel(nullptr, args.argc(), args.argv(), true);
    EXPECT_THAT(log.texts(), Not(Contains(HasSubstr("Running on"))));
    // Shows that the log was working, so the missing notices are due to the missing values.
    EXPECT_THAT(log.texts(), Contains("Command line arguments:"));
  });
}

TEST(InitVarnelTest, WithoutRootAndUserLeavesOutTheirNotices) {
  ExpectInChild([] {
    setenv("TEST_TMPDIR", "", 1);
    base_testing::LogCapture log;
    Arguments args({"initprog", "--v=1", "--uid=carol"});
    InitVarnelWithoutRootAndUser(nullptr, args.argc(), args.argv(), true);
    EXPECT_THAT(log.texts(), Not(Contains(HasSubstr("Running on"))));
    // The step that would put the user's name here was skipped, so the default stays.
    EXPECT_EQ(FLAGS_gid, "=uid");
    EXPECT_THAT(log.texts(), Contains("Process id " + std::to_string(orbin::port::CurrentProcessId())));
  });
}

TEST(InitVarnelTest, PhantomHookRunsOnceAtTheEnd) {
  ExpectInChild([] {
    // Static, so that the lambda needs no capture and converts to the plain function pointer Set
    // takes.
    static int calls = 0;
    KestrumletLibPhantomDetectionInit::Set([] { ++calls; });
    Arguments args({"initprog"});
    InitVarnel(nullptr, args.argc(), args.argv(), true);
    EXPECT_EQ(calls, 1);
  });
}

// Calls InitVarnel with just the program name.
void StartUp() {
  // InitVarnel takes a char***, so the name needs a writable array, argv a closing null, and args
  // must be a separate pointer, since an array cannot be reassigned.
  char program[] = "initprog";
  char* argv[] = {program, nullptr};
  int argc = 1;
  char** args = argv;
  InitVarnel(nullptr, &argc, &args, true);
}

// The message's numbers are the state found, 2, and the expected BEFORE_INIT_VARNEL, 0. Both calls
// are made in the death test's child.
TEST(InitVarnelDeathTest, SecondCallIsFatal) {
  EXPECT_DEATH(
      {
        StartUp();
        StartUp();
      },
      "Check failed: previous_init_varnel_state == BEFORE_INIT_VARNEL \\(2 vs. 0\\)");
}

TEST(InitVarnelDeathTest, MarkersBelongToTheSequence) {
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed),
               "Check failed: after_command_line_flags_parsing Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitVarnel does it "
               "for you.");
}

// A function of its own because the commas in the argv initializer would split the arguments of
// the EXPECT_EXIT macro; braces do not protect them.
void StartUpWithVersionRequest() {
  char program[] = "initprog";
  char version[] = "--version";
  char* argv[] = {program, version, nullptr};
  int argc = 2;
  char** args = argv;
  InitVarnel(nullptr, &argc, &args, true);
}

// A version request ends with status 0, whereas --helpon above ends with 1.
TEST(InitVarnelDeathTest, VersionRequestEndsStartUpAfterParsing) {
  EXPECT_EXIT(StartUpWithVersionRequest(), ::testing::ExitedWithCode(0), "");
}

// The hooks are installed in the children, so none stays behind in this process.
TEST(InitVarnelDeathTest, PhantomHookCannotBeSetTwiceOrToNull) {
  EXPECT_DEATH(KestrumletLibPhantomDetectionInit::Set(nullptr),
               "Check failed: initializer != nullptr");
  EXPECT_DEATH(
      {
        KestrumletLibPhantomDetectionInit::Set([] {});
        KestrumletLibPhantomDetectionInit::Set([] {});
      },
      "previous_phantom_init == nullptr KestrumletLibPhantomDetectionInit::Set\\(\\) called "
      "twice.");
}

TEST(ReportCallDuringStartUpTest, ActionsFollowTheFlagsAndTheAllowlist) {
  ExpectInChild([] {
    base_testing::LogCapture log;
    // With 0 in both flags the report writes nothing.
    FLAGS_temp_bad_calls_before_init_varnel_returns_action = 0;
    FLAGS_temp_grandfathered_bad_calls_before_init_varnel_returns_action = 0;
    base::ReportCallDuringStartUp("FILE");
    EXPECT_TRUE(log.texts().empty());

    // 2 is ERROR: the report is logged and the process goes on.
    FLAGS_temp_bad_calls_before_init_varnel_returns_action = 2;
    FLAGS_temp_grandfathered_bad_calls_before_init_varnel_returns_action = -1;
    base::ReportCallDuringStartUp("RPC");
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(absl::StartsWith(log.texts()[0],
                                 "RPC: InitVarnel() has not finished yet.  "))
        << log.texts()[0];
    EXPECT_THAT(log.texts()[0], HasSubstr("Initializers running: {  }   Stack trace:"));

    StartUp();
    base::ReportCallDuringStartUp("RPC");
    // Still one message: the report after StartUp added none.
    EXPECT_THAT(log.texts(), ::testing::Contains(HasSubstr("has not finished yet")).Times(1));
  });
}

void ReportTwiceFromAnInitializer() {
  base::ReportCallDuringStartUp("FILE");
  base::ReportCallDuringStartUp("FILE");
}

// No initializer, not even the system's own markers, excuses the calls it
// makes before start-up has finished.
TEST(ReportCallDuringStartUpTest, CallsFromInitializersGetTheDefaultAction) {
  ExpectInChild([] {
    base_testing::LogCapture log;
    FLAGS_temp_bad_calls_before_init_varnel_returns_action = 2;
    static VarnelInitializer probe("start_up_test", "probe", &ReportTwiceFromAnInitializer);
    base::RunAllInitializersOfType("start_up_test");
    // One message for each call; a repeated kind is not merged.
    ASSERT_EQ(log.texts().size(), 2u);
    for (const std::string& text : log.texts()) {
      EXPECT_THAT(text, HasSubstr("FILE: InitVarnel() has not finished yet.  "));
      // The list stays empty although the probe is running at this moment.
      EXPECT_THAT(text, HasSubstr("Initializers running: {  }   Stack trace:"));
    }
    for (const char* kind : {"RPC", "FILE"}) {
      for (const char* name : {"command_line_flags_parsed", "command_line_flags_parsing",
                               "util_os_core_image_info_initializer"}) {
        EXPECT_EQ(base::GetStartUpAllowlistAction(kind, name), -1) << kind << " " << name;
      }
    }
  });
  // The same probe with the flags at their defaults: the first report ends the child.
  EXPECT_DEATH(
      {
        static VarnelInitializer probe("start_up_test", "probe", &ReportTwiceFromAnInitializer);
        base::RunAllInitializersOfType("start_up_test");
      },
      "FILE: InitVarnel\\(\\) has not finished yet.");
}

TEST(ReportCallDuringStartUpDeathTest, DefaultsMakeAnUnlistedCallFatal) {
  EXPECT_DEATH(base::ReportCallDuringStartUp("RPC"),
               "RPC: InitVarnel\\(\\) has not finished yet.");
}

TEST(ReportCallDuringStartUpDeathTest, AnyOtherActionCountsAsFatal) {
  EXPECT_DEATH(
      {
        FLAGS_temp_bad_calls_before_init_varnel_returns_action = 7;
        base::ReportCallDuringStartUp("FILE");
      },
      "FILE: InitVarnel\\(\\) has not finished yet.");
}

}  // namespace
