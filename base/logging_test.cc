/*
 * Checks the logging library from message construction to process exit. Messages are built through
 * the macros or directly as LogMessage, and the tests compare what reaches stderr with what
 * reaches the registered sinks. The fixture pins the clock and thread id, so expected lines can be
 * written out character by character. Sinks, flags, counters and the test overrides belong to the
 * whole process, so tests undo their changes or compare differences. Steps that end the process,
 * or that cannot be undone in it, run in child processes, where the evidence is the captured
 * stderr, the exit status or the signal.
 */
#include "base/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/scoped_set_env.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/time/civil_time.h"
#include "base/errno_text.h"
#include "base/testing/expect_in_child.h"
#include "gmock/gmock.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ExpectInChild;

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 7 March 2026, 09:05:03.000042 local time.
absl::Time FixedTime() {
  // Built from civil fields in the local zone, so a prefix formatted in local time reads 0307
  // 09:05:03 whichever zone the host uses. The 42 microseconds make the zero padding of ".000042"
  // visible.
  return absl::FromCivil(absl::CivilSecond(2026, 3, 7, 9, 5, 3), absl::LocalTimeZone()) +
         absl::Microseconds(42);
}

// Collects what it receives.
class CapturingSink : public LogSink {
 public:
  // Runs while the message is being delivered and stores its own string of the text, so a test can
  // compare it after the message object is gone.
  void Send(const LogMessageData& data) override {
    texts.emplace_back(data.text);
    severities.push_back(data.severity);
    verbose_levels.push_back(data.verbose_level);
  }
  // The three vectors grow together: entry i of each belongs to the same delivered message.
  std::vector<std::string> texts;
  std::vector<int> severities;
  std::vector<int> verbose_levels;
};

// Fixes the clock and thread id and registers a capturing sink; flags are
// restored afterwards.
class BaseLoggingTest : public ::testing::Test {
 protected:
  // The overrides are in place before the test body runs. Expected lines contain thread id 42 and
  // the time of FixedTime, so without these two calls the exact comparisons would fail.
  BaseLoggingTest() {
    base_logging_internal::SetClockForTesting(&FixedTime);
    base_logging_internal::SetThreadIdForTesting(42);
    AddLogSink(&sink_);
  }
  // The body of the destructor runs before the members are destroyed, so the sink is unregistered
  // while it still exists. A test that registers sink_ more than once must take the additional
  // registration out itself, because this removes one.
  ~BaseLoggingTest() override {
    RemoveLogSink(&sink_);
    base_logging_internal::SetClockForTesting(nullptr);
    base_logging_internal::SetThreadIdForTesting(0);
  }

  // Puts the flags back when it is destroyed. GoogleTest builds a new fixture for each test, so
  // SetFlag calls in one body do not reach the next.
  absl::FlagSaver flag_saver_;
  CapturingSink sink_;
};

// The expected line of a message logged at `line` of this file.
std::string ExpectedLine(char letter, int line, const std::string& text) {
  // The thread id is right-aligned to seven characters after one space, hence five padding spaces
  // and the separator before 42. The text is followed by one newline.
  return std::string(1, letter) + "0307 09:05:03.000042      42 logging_test.cc:" +
         std::to_string(line) + "] " + text + "\n";
}

// The name is looked up from the raw number, while normalising maps it into the range 0 to 3. The
// two can differ: 7 is named UNKNOWN but normalises to 2.
TEST(LogSeverityTest, NamesAndNormalisation) {
  struct Case {
    int severity;
    const char* name;
    int normalised;
  };
  // Numbers above 3 become ERROR and not FATAL, so a stray severity is not treated as fatal;
  // negative ones become INFO.
  const Case cases[] = {{0, "INFO", 0},     {1, "WARNING", 1}, {2, "ERROR", 2},   {3, "FATAL", 3},
                        {7, "UNKNOWN", 2}, {9, "UNKNOWN", 2}, {-1, "UNKNOWN", 0}, {-2, "UNKNOWN", 0}};
  for (const Case& c : cases) {
    EXPECT_STREQ(LogSeverityName(c.severity), c.name) << c.severity;
    EXPECT_EQ(NormalizeLogSeverity(c.severity), c.normalised) << c.severity;
  }
}

TEST(LogPrefixTest, LaysOutTimeThreadAndLocation) {
  struct Case {
    int severity;
    uint32_t thread_id;
    const char* file;
    int line;
    const char* prefix;
  };
  const Case cases[] = {
      {0, 42, "dir/sub/file.cc", 12, "I0307 09:05:03.000042      42 file.cc:12] "},
      {1, 12345678, "C:\\src\\win.cc", 7, "W0307 09:05:03.000042 12345678 win.cc:7] "},
      {2, 1234567, "plain.h", 0, "E0307 09:05:03.000042 1234567 plain.h:0] "},
      {3, 5, nullptr, 3, "F0307 09:05:03.000042       5 :3] "},
      {9, 1, "x.cc", 1, "E0307 09:05:03.000042       1 x.cc:1] "},
      {-2, 1, "x.cc", 1, "I0307 09:05:03.000042       1 x.cc:1] "},
  };
  for (const Case& c : cases) {
    LogMessageData data(c.file, c.line, c.severity, true, FixedTime(), c.thread_id);
    EXPECT_EQ(FormatLogPrefix(data), c.prefix);
    // Switching the prefix off in the same data gives an empty string, not a shortened prefix.
    data.prefix = false;
    EXPECT_EQ(FormatLogPrefix(data), "");
  }
  // This overload takes the broken-down time and the microseconds separately. It joins prefix and
  // text but adds no newline.
  EXPECT_EQ(FormatLogLine(1, absl::CivilSecond(2026, 3, 7, 9, 5, 3), absl::Microseconds(42), 42,
                          "f.cc", 9, "text"),
            "W0307 09:05:03.000042      42 f.cc:9] text");
}

TEST_F(BaseLoggingTest, WritesPrefixTextAndNewlineToStderr) {
  ::testing::internal::CaptureStderr();
  // Must stay directly above the LOG statement: the macro records its own line, and this value is
  // what the expected text is built from. Inserting a line between them breaks the test.
  const int line = __LINE__ + 1;
  // The expected text shows that a bool is streamed as "true" here, whereas the operands of a
  // failed CHECK_EQ show it as 1.
  LOG(WARNING) << "answer " << 42 << " " << true << " " << 'c';
  LogMessage(__FILE__, line, base_logging::INFO).DisablePrefix() << "bare";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            ExpectedLine('W', line, "answer 42 true c") + "bare\n");
  // Sinks receive the bare text: neither prefix nor final newline is part of it.
  EXPECT_THAT(sink_.texts, ElementsAre("answer 42 true c", "bare"));
}

TEST_F(BaseLoggingTest, OutOfRangeSeveritiesAreStoredNormalised) {
  ::testing::internal::CaptureStderr();
  // The temporary is destroyed at the end of the statement, which is when the message is sent.
  // Severity 9 is stored as ERROR and -2 as INFO, so the sink and the prefix letter agree.
  LogMessage(__FILE__, 100, 9) << "high";
  LogMessage(__FILE__, 101, -2) << "low";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            ExpectedLine('E', 100, "high") + ExpectedLine('I', 101, "low"));
  EXPECT_THAT(sink_.severities, ElementsAre(base_logging::ERROR, base_logging::INFO));
}

// Takes the counters beforehand and compares differences, because earlier tests in the same
// process may have logged errors too.
TEST_F(BaseLoggingTest, CountsMessagesAndBytesPerSeverity) {
  const uint64_t count = LogMessageCount(base_logging::ERROR);
  const uint64_t bytes = LogMessageBytes(base_logging::ERROR);
  ::testing::internal::CaptureStderr();
  LOG(ERROR) << "12345";
  LogMessage(__FILE__, __LINE__, 9) << "1";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(LogMessageCount(base_logging::ERROR), count + 2);
  const uint64_t base_name = std::string("logging_test.cc").size();
  // Each message adds the base name, the text and 34. The base name has 15 characters, so the two
  // add 15 + 5 + 34 = 54 and 15 + 1 + 34 = 50 bytes, 104 together. Reading with severity 7 reaches
  // the ERROR counter, just as the message of severity 9 was counted there.
  EXPECT_EQ(LogMessageBytes(7), bytes + (base_name + 5 + 34) + (base_name + 1 + 34));
}

TEST_F(BaseLoggingTest, MessagesBelowMinLogLevelAreDroppedUncounted) {
  // With the minimum at 2, WARNING (1) reaches neither stderr, sinks nor counters, while ERROR (2)
  // is on the boundary and still passes.
  absl::SetFlag(&FLAGS_minloglevel, 2);
  const uint64_t warnings = LogMessageCount(base_logging::WARNING);
  const uint64_t errors = LogMessageCount(base_logging::ERROR);
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "dropped";
  const int line = __LINE__ + 1;
  LOG(ERROR) << "kept";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ExpectedLine('E', line, "kept"));
  EXPECT_EQ(LogMessageCount(base_logging::WARNING), warnings);
  EXPECT_EQ(LogMessageCount(base_logging::ERROR), errors + 1);
  EXPECT_THAT(sink_.texts, ElementsAre("kept"));
}

TEST_F(BaseLoggingTest, WithVerbosityStoresLevels) {
  // Level -1 is stored as given and is also what a message has when no level was set. Lower values
  // are raised to 0, so -7 gives 0, and 3 is kept.
  LogMessage(__FILE__, 1, 0).DisablePrefix().WithVerbosity(-1).SetOnlySink(&sink_);
  LogMessage(__FILE__, 1, 0).WithVerbosity(-7).SetOnlySink(&sink_);
  LogMessage(__FILE__, 1, 0).WithVerbosity(3).SetOnlySink(&sink_);
  LogMessage(__FILE__, 1, 0).SetOnlySink(&sink_);
  EXPECT_THAT(sink_.verbose_levels, ElementsAre(-1, 0, 3, -1));
}

TEST(SpanStreambufTest, KeepsFirst15000CharactersAndSetsBadBit) {
  // Writes to the buffer through a plain stream, without a LogMessage, to test its limit alone.
  LogMessageData data("f.cc", 1, 0, true, absl::Now(), 1);
  std::ostream stream(&data.streambuf);
  stream << std::string(20000, 'a');
  EXPECT_TRUE(stream.bad());
  // A stream whose bad bit is set ignores further output, so these writes leave the 15000 stored
  // characters untouched.
  stream << "more" << 12;
  EXPECT_EQ(data.streambuf.written(), std::string(15000, 'a'));
}

TEST_F(BaseLoggingTest, LongMessageIsSentCut) {
  LogMessage message(__FILE__, 1, 0);
  message.SetOnlySink(&sink_);
  // The 14999 characters leave room for one more: "b" takes it, "c" does not fit and sets the bad
  // bit, and "d" is then ignored by the stream.
  message << std::string(14999, 'a') << "bc" << "d";
  // Sends the message at once, so the sink can be inspected while the object still lives.
  message.Flush();
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], std::string(14999, 'a') + "b");
}

TEST_F(BaseLoggingTest, StderrRoutingFollowsTheThreeFlags) {
  struct Case {
    bool logtostderr;
    bool alsologtostderr;
    int32_t threshold;
    int severity;
    bool written;
  };
  // A line goes to stderr when either boolean flag is set or when the severity is at least the
  // threshold. Severity 1 against threshold 2 is held back; 2 against 2 is written.
  const Case cases[] = {
      {true, false, 2, 0, true},   {false, true, 2, 0, true},  {false, false, 2, 1, false},
      {false, false, 2, 2, true},  {false, false, 3, 2, false}, {false, false, 0, 0, true},
      {false, false, 1, 1, true},
  };
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_logtostderr, c.logtostderr);
    absl::SetFlag(&FLAGS_alsologtostderr, c.alsologtostderr);
    absl::SetFlag(&FLAGS_stderrthreshold, c.threshold);
    // The sink is emptied for each case, so the check at the end of the loop sees one message. It
    // must arrive in all cases: these flags steer stderr, not the sinks.
    sink_.texts.clear();
    ::testing::internal::CaptureStderr();
    LogMessage(__FILE__, 5, c.severity) << "routed";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), c.written) << c.logtostderr << c.alsologtostderr << c.threshold
                                       << c.severity;
    EXPECT_THAT(sink_.texts, ElementsAre("routed"));
  }
}

TEST(StderrThresholdTest, TaskHandleRaisesTheDefault) {
  {
    // A null value unsets the variable for the length of this block, so the result does not depend
    // on the environment the test was started in.
    absl::base_internal::ScopedSetEnv env("KESTRUM_TASK_HANDLE", nullptr);
    EXPECT_EQ(base_logging_internal::DefaultStderrThreshold(), 2);
  }
  // Being set is what counts: even "0" raises the threshold from 2 to 3, so the variable is not
  // read as a boolean.
  absl::base_internal::ScopedSetEnv env("KESTRUM_TASK_HANDLE", "0");
  EXPECT_EQ(base_logging_internal::DefaultStderrThreshold(), 3);
}

TEST(BoolFromEnvTest, ParsesAbseilBooleansAndReportsOthers) {
  struct Case {
    const char* value;
    bool default_value;
    bool result;
    bool reported;
  };
  // Case and surrounding spaces do not matter, so " NO " is false. An unset variable gives the
  // default silently. "on" is not among the accepted spellings and gives the default with a
  // report, as the two rows with opposite defaults show.
  const Case cases[] = {
      {nullptr, true, true, false}, {" NO ", true, false, false}, {"t", false, true, false},
      {"Yes", false, true, false},  {"0", true, false, false},    {"on", true, true, true},
      {"on", false, false, true},   {"", false, false, true},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from the variable's former state.
    absl::base_internal::ScopedSetEnv env("BASE_LOGGING_TEST_BOOL", c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(BoolFromEnv("BASE_LOGGING_TEST_BOOL", c.default_value), c.result)
        << (c.value ? c.value : "(unset)");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.reported) {
      // Joins c.value to a string, so a row with a null value must not be marked as reported.
      EXPECT_EQ(err, std::string("ERROR: environment variable BASE_LOGGING_TEST_BOOL has the "
                                 "value '") +
                         c.value + "', which is not a boolean; using the default " +
                         (c.default_value ? "true" : "false") + "\n");
    } else {
      EXPECT_THAT(err, IsEmpty());
    }
  }
}

// Logs from inside Send: the inner message must not come back to the sinks.
class ReentrantSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    texts.emplace_back(data.text);
    // The mark for "this thread is delivering to a sink" must be set during Send; the logging code
    // needs it to recognise the nested message below.
    EXPECT_TRUE(ThreadIsLoggingToSink());
    LOG(WARNING) << "from inside";
  }
  std::vector<std::string> texts;
};

TEST_F(BaseLoggingTest, MessageLoggedInsideASinkGoesToStderrBare) {
  ReentrantSink reentrant;
  // The registry works with the address of this local object, so it has to be removed before the
  // test returns.
  AddLogSink(&reentrant);
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  LOG(WARNING) << "outer";
  const std::string err = ::testing::internal::GetCapturedStderr();
  RemoveLogSink(&reentrant);
  // The outer line comes first, so stderr is written before the sinks are called. The nested
  // message follows with neither prefix nor newline.
  EXPECT_EQ(err, ExpectedLine('W', line, "outer") + "from inside");
  EXPECT_THAT(reentrant.texts, ElementsAre("outer"));
  EXPECT_THAT(sink_.texts, ElementsAre("outer"));
  // The mark must be cleared after delivery, or later messages of this thread would also bypass
  // the sinks.
  EXPECT_FALSE(ThreadIsLoggingToSink());
}

class ThrowingSink : public LogSink {
 public:
  void Send(const LogMessageData&) override { throw std::runtime_error("disk full"); }
};

TEST_F(BaseLoggingTest, ThrowingSinkIsReportedAndTheMessageGoesOn) {
  ThrowingSink throwing;
  // Registers sink_ again behind the throwing sink. Receiving "registered" then proves that an
  // exception in one sink does not stop delivery to the next.
  RemoveLogSink(&sink_);
  AddLogSink(&throwing);
  AddLogSink(&sink_);
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "registered";
  LogMessage(__FILE__, 1, base_logging::WARNING).SetOnlySink(&throwing) << "only";
  const std::string err = ::testing::internal::GetCapturedStderr();
  RemoveLogSink(&throwing);
  EXPECT_THAT(sink_.texts, ElementsAre("registered"));
  // One report is expected for each of the two deliveries that threw. The text "only" is missing
  // from stderr, because that message was addressed to the sink alone.
  EXPECT_THAT(err, MatchesRegex("W[^\n]*\\] registered\n"
                                "E[^\n]*logging\\.cc:[0-9]+\\] RAW: A log sink failed: disk full\n"
                                "E[^\n]*\\] RAW: A log sink failed: disk full\n"));
  // The exception must not leave the thread marked as delivering; the message "after" then
  // confirms that sinks are still called.
  EXPECT_FALSE(ThreadIsLoggingToSink());
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "after";
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sink_.texts, ElementsAre("registered", "after"));
}

TEST_F(BaseLoggingTest, SinkRegistrationAllowsDuplicatesAndIgnoresUnknownRemovals) {
  CapturingSink other;
  // Removing a sink that was not registered has no effect.
  RemoveLogSink(&other);
  // The second registration makes the sink receive "twice" two times. One removal takes out one
  // registration, so "once" arrives once, and the fixture's destructor removes the last.
  AddLogSink(&sink_);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "twice";
  RemoveLogSink(&sink_);
  LOG(INFO) << "once";
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sink_.texts, ElementsAre("twice", "twice", "once"));
}

TEST_F(BaseLoggingTest, ExtraAndOnlySinks) {
  CapturingSink extra;
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "before";
  // An extra sink is served in addition to the registered ones, whereas SetSink with also=false
  // bypasses them and stderr.
  LogMessage(__FILE__, 1, 0).AddExtraSink(&extra) << "both";
  LogMessage(__FILE__, 1, 0).SetSink(&extra, /*also=*/false) << "only";
  // The later call wins: SetOnlySink discards the extra sink set just before, so sink_ does not
  // see "replaced".
  LogMessage(__FILE__, 1, 0).AddExtraSink(&sink_).SetOnlySink(&extra) << "replaced";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(extra.texts, ElementsAre("both", "only", "replaced"));
  EXPECT_THAT(sink_.texts, ElementsAre("before", "both"));
  EXPECT_THAT(err, Not(HasSubstr("only")));
}

TEST_F(BaseLoggingTest, PerrorAppendsTheSavedErrnoAndEveryStatementKeepsErrno) {
  // PLOG has to save errno before its own work can change it, since the text must end in "[2]". It
  // also puts the value back, so code after a log statement can still examine errno.
  errno = 2;
  PLOG(ERROR) << "open";
  EXPECT_EQ(errno, 2);
  errno = 34;
  LOG(INFO) << "x";
  LOG_IF(WARNING, true) << "y";
  VLOG(0) << "z";
  EXPECT_EQ(errno, 34);
  ASSERT_FALSE(sink_.texts.empty());
  EXPECT_EQ(sink_.texts[0], "open: " + ErrnoText(2) + " [2]");
}

TEST(OccasionalLoggingTest, StatesLogOnTheirCalls) {
  // Calls the predicate nine times and returns the numbers, counted from 1, of the calls that said
  // yes.
  auto calls_that_log = [](auto should_log) {
    std::vector<int> logged;
    for (int call = 1; call <= 9; ++call) {
      if (should_log()) logged.push_back(call);
    }
    return logged;
  };
  LogEveryNState every3, every0;
  // With n = 3 the first call logs, and then each third one after it: 1, 4, 7. An n of 0 does not
  // log and must not lead to a division by zero.
  EXPECT_THAT(calls_that_log([&] { return every3.ShouldLog(3); }), ElementsAre(1, 4, 7));
  EXPECT_THAT(calls_that_log([&] { return every0.ShouldLog(0); }), IsEmpty());
  LogFirstNState first2, first0;
  EXPECT_THAT(calls_that_log([&] { return first2.ShouldLog(2); }), ElementsAre(1, 2));
  EXPECT_THAT(calls_that_log([&] { return first0.ShouldLog(-1); }), IsEmpty());
  LogEveryPow2State pow2;
  EXPECT_THAT(calls_that_log([&] { return pow2.ShouldLog(); }), ElementsAre(1, 2, 4, 8));
  // The first call logs at once and the other eight fall within the hour. The counter still
  // reaches 9, so it counts calls and not logged messages.
  LogEveryNSecState every_hour;
  EXPECT_THAT(calls_that_log([&] { return every_hour.ShouldLog(3600); }), ElementsAre(1));
  EXPECT_EQ(every_hour.counter(), 9u);
}

TEST_F(BaseLoggingTest, OccasionalMacrosKeepOneStatePerStatement) {
  // Seven passes give "every" at i = 0, 3 and 6 and "first" at i = 0. With a shared counter the
  // two statements would disturb each other's sequence.
  for (int i = 0; i < 7; ++i) {
    LOG_EVERY_N(INFO, 3) << "every " << i;
    LOG_FIRST_N(INFO, 1) << "first " << i;
  }
  EXPECT_THAT(sink_.texts, ElementsAre("every 0", "first 0", "every 3", "every 6"));
}

TEST(CheckOpTextTest, OperandsAreWrittenByType) {
  const char* null_text = nullptr;
  const int* null_pointer = nullptr;
  struct Case {
    std::string* text;
    const char* expected;
  };
  // Printable characters, the space included, are quoted, and others are shown as numbers with
  // their type. char 200 reads as 200 whether plain char is signed or not, while signed char keeps
  // -3. Null pointers become "(null)" instead of being read.
  const Case cases[] = {
      {MakeCheckOpString(true, false, "a == b"), "a == b (1 vs. 0)"},
      {MakeCheckOpString('\n', 'a', "c == d"), "c == d (char value 10 vs. 'a')"},
      {MakeCheckOpString(static_cast<char>(200), ' ', "e"), "e (char value 200 vs. ' ')"},
      {MakeCheckOpString(static_cast<unsigned char>(7), static_cast<unsigned char>('z'), "u"),
       "u (unsigned char value 7 vs. 'z')"},
      {MakeCheckOpString(static_cast<signed char>(-3), static_cast<signed char>('q'), "s"),
       "s (signed char value -3 vs. 'q')"},
      {MakeCheckOpString(int64_t{-5}, uint64_t{18446744073709551615u}, "n"),
       "n (-5 vs. 18446744073709551615)"},
      {MakeCheckOpString(null_text, std::string("x"), "t"), "t ((null) vs. x)"},
      {MakeCheckOpString(null_pointer, absl::string_view("v"), "p"), "p ((null) vs. v)"},
      {MakeCheckOpString(1.5, 0.25f, "f"), "f (1.5 vs. 0.25)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*c.text, c.expected);
    // MakeCheckOpString hands over a heap string that the caller must delete.
    delete c.text;
  }
}

// Decimal commas and thousands points, as a native host's global locale may
// have them.
class GroupingNumpunct : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // One character of value 3, meaning groups of three digits. Under this facet 1234567 would print
  // as 1.234.567, and 1.5 as 1,5.
  std::string do_grouping() const override { return "\3"; }
};

// The global locale at a thread's first message, or at a failed check, does
// not reach the numbers of log and CHECK texts.
TEST_F(BaseLoggingTest, NumbersIgnoreTheGlobalLocale) {
  // The locale takes ownership of the facet, so there is no delete for it. The former global
  // locale is kept to be restored below.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct));
  std::unique_ptr<std::string> check_text;
  // A new thread guarantees that its first message is made under the changed locale; the test's
  // own thread may have logged before. Joining before the locale is restored keeps both texts
  // inside the changed period and makes check_text ready to read.
  std::thread([&] {
    LOG(INFO) << 1234567 << " " << 1.5;
    check_text.reset(MakeCheckOpString(1234567, 7654321, "a == b"));
  }).join();
  std::locale::global(previous);
  EXPECT_THAT(sink_.texts, ElementsAre("1234567 1.5"));
  EXPECT_EQ(*check_text, "a == b (1234567 vs. 7654321)");
}

TEST(CheckOpTextTest, StringComparisons) {
  struct Case {
    std::string* (*check)(const char*, const char*, const char*);
    const char* s1;
    const char* s2;
    const char* failure;  // null: the check holds
  };
  // Two nulls count as equal, and null differs from a string. In the failure text a null operand
  // is left blank, "x (a vs. )", unlike the "(null)" of MakeCheckOpString.
  const Case cases[] = {
      {&Check_STREQImpl, nullptr, nullptr, nullptr},
      {&Check_STREQImpl, "a", "a", nullptr},
      {&Check_STREQImpl, "a", nullptr, "x (a vs. )"},
      {&Check_STRNEImpl, nullptr, nullptr, "x ( vs. )"},
      {&Check_STRNEImpl, "a", nullptr, nullptr},
      {&Check_STRNEImpl, "a", "a", "x (a vs. a)"},
      {&Check_STRCASEEQImpl, "AbC", "aBc", nullptr},
      {&Check_STRCASEEQImpl, "ab", "abc", "x (ab vs. abc)"},
      {&Check_STRCASENEImpl, "AbC", "aBc", "x (AbC vs. aBc)"},
      {&Check_STRCASENEImpl, "a", "b", nullptr},
  };
  for (const Case& c : cases) {
    // The result is null when the check holds and otherwise a string the caller owns.
    std::unique_ptr<std::string> result(c.check(c.s1, c.s2, "x"));
    if (c.failure == nullptr) {
      EXPECT_EQ(result, nullptr) << (c.s1 ? c.s1 : "null") << " " << (c.s2 ? c.s2 : "null");
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(*result, c.failure);
    }
  }
}

TEST(CheckTest, PassingChecksEvaluateOperandsOnceAndReturn) {
  int calls = 0;
  // Returns 1, 2, 3 and so on, so the checks below depend on their order and on single evaluation.
  // A macro that evaluated its operand twice would leave calls above 7. CHECK_LE sees 5 and
  // CHECK_GE sees 7, exactly on their limits.
  auto next = [&calls] { return ++calls; };
  CHECK(next() == 1);
  CHECK_EQ(next(), 2);
  CHECK_NE(next(), 0);
  CHECK_LT(next(), 5);
  CHECK_LE(next(), 5);
  CHECK_GT(next(), 5);
  CHECK_GE(next(), 7);
  CHECK_STREQ("a", "a");
  CHECK_STRCASENE("a", "b");
  EXPECT_EQ(calls, 7);
  int value = 3;
  // The macro yields the pointer it tested, so it can be used inside an expression.
  EXPECT_EQ(CHECK_NOTNULL(&value), &value);
  DCHECK(true);
  DCHECK_EQ(1, 1);
}

TEST_F(BaseLoggingTest, InternalLogOfTheDependencyArrivesAsALogMessage) {
  ::testing::internal::CaptureStderr();
  // The file and line passed by the caller appear in the prefix, with the directory cut off,
  // rather than those of the forwarding code.
  InternalLog(base_logging::WARNING, "third_party/dep/file.cc", 77, "internal text");
  ABSL_INTERNAL_LOG(ERROR, "through abseil");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("W0307 09:05:03.000042      42 file.cc:77] internal text\n"));
  EXPECT_THAT(err, HasSubstr("E0307 09:05:03.000042      42 logging_test.cc:"));
  EXPECT_THAT(sink_.texts, ElementsAre("internal text", "through abseil"));
}

TEST_F(BaseLoggingTest, ProtobufErrorsArriveWithTheBasePrefix) {
  ::testing::internal::CaptureStderr();
  // The byte 0xff cannot occur in valid UTF-8, so protobuf reports an error through its own
  // logging. The line must still carry the pinned time and thread id.
  google::protobuf::internal::WireFormatLite::VerifyUtf8String(
      "\xff", 1, google::protobuf::internal::WireFormatLite::SERIALIZE, "pkg.Msg.name");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex("E0307 09:05:03\\.000042      42 wire_format_lite\\.cc:[0-9]+\\] "
                                "String field 'pkg\\.Msg\\.name' contains invalid UTF-8 data when "
                                "serializing a protocol buffer\\..*\n"));
}

TEST_F(BaseLoggingTest, RawPrefixBeforeStartUpShowsSecondsSince1970) {
  struct Case {
    int severity;
    uint32_t thread_id;
    const char* file;
    int line;
    const char* prefix;
  };
  // Computed at run time, because the same civil time is a different count of Unix seconds in
  // another zone.
  const int64_t seconds = absl::ToUnixSeconds(FixedTime());
  const std::string time = "0000 00:00:" + std::to_string(seconds) + ".000042";
  const Case cases[] = {
      {1, 42, "dir/raw.cc", 12, "      42 raw.cc:12] RAW: "},
      {2, 12345, "raw.cc", 3, "   12345 raw.cc:3] RAW: "},
      {0, 123456789, "a\\b.cc", 4, " 123456789 b.cc:4] RAW: "},
  };
  for (const Case& c : cases) {
    base_logging_internal::SetThreadIdForTesting(c.thread_id);
    char buffer[200];
    char* position = buffer;
    int size = sizeof(buffer);
    // On success the hook moves position past the prefix and lowers size by the same amount. The
    // first case is 54 characters long, so 200 becomes 146.
    ASSERT_TRUE(RawLogPrefixHook(c.severity, c.file, c.line, &position, &size));
    const std::string expected = LogSeverityName(c.severity)[0] + time + c.prefix;
    // The end is taken from position and not from a terminating zero: an exact fit leaves no room
    // for one.
    EXPECT_EQ(std::string(buffer, position), expected);
    EXPECT_EQ(size, static_cast<int>(sizeof(buffer) - expected.size()));

    // A buffer one character short suppresses the line; an exact fit does not.
    position = buffer;
    size = static_cast<int>(expected.size()) - 1;
    EXPECT_FALSE(RawLogPrefixHook(c.severity, c.file, c.line, &position, &size));
    // A refused line leaves position where it was, so the caller's buffer is not advanced over a
    // partial prefix.
    EXPECT_EQ(position, buffer);
    size = static_cast<int>(expected.size());
    EXPECT_TRUE(RawLogPrefixHook(c.severity, c.file, c.line, &position, &size));
    EXPECT_EQ(size, 0);
  }
}

TEST_F(BaseLoggingTest, RawLinesCarryTheBasePrefix) {
  ::testing::internal::CaptureStderr();
  RAW_LOG(WARNING, "%d slots", 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("W0000 00:00:" + std::to_string(absl::ToUnixSeconds(FixedTime())) +
                              ".000042      42 logging_test.cc:"));
  EXPECT_THAT(err, EndsWith("] RAW: 3 slots\n"));
}

TEST_F(BaseLoggingTest, SilentInitQuietsRawInfo) {
  absl::SetFlag(&FLAGS_silent_init, true);
  char buffer[200];
  char* position = buffer;
  int size = sizeof(buffer);
  // Silent start-up refuses INFO even though the buffer is large enough; WARNING still passes.
  EXPECT_FALSE(RawLogPrefixHook(base_logging::INFO, "f.cc", 1, &position, &size));
  EXPECT_TRUE(RawLogPrefixHook(base_logging::WARNING, "f.cc", 1, &position, &size));
}

// Start-up marks and the backtrace trigger are one-way switches of the
// process: these checks run in a forked child that exits 0 when they hold.
TEST_F(BaseLoggingTest, RawLinesAfterStartUp) {
  ExpectInChild([] {
    // After these two calls the prefix carries the real local date and time, and the stderr flags
    // decide which raw lines are let through.
    InitRawLogTimeZone();
    SetFlagsParsed();
    absl::SetFlag(&FLAGS_logtostderr, false);
    absl::SetFlag(&FLAGS_alsologtostderr, false);
    absl::SetFlag(&FLAGS_stderrthreshold, 2);
    char buffer[200];
    char* position = buffer;
    int size = sizeof(buffer);
    // WARNING (1) lies below the threshold of 2 and is refused without moving position. The buffer
    // compared below therefore holds the ERROR prefix alone.
    EXPECT_FALSE(RawLogPrefixHook(base_logging::WARNING, "f.cc", 1, &position, &size));
    EXPECT_TRUE(RawLogPrefixHook(base_logging::ERROR, "f.cc", 1, &position, &size));
    EXPECT_EQ(std::string(buffer, position), "E0307 09:05:03.000042      42 f.cc:1] RAW: ");
    absl::SetFlag(&FLAGS_alsologtostderr, true);
    EXPECT_TRUE(RawLogPrefixHook(base_logging::WARNING, "f.cc", 1, &position, &size));
  });
}

TEST_F(BaseLoggingTest, BacktraceTriggerNamesBaseFileAndLine) {
  ExpectInChild([] {
    struct Case {
      const char* flag;
      const char* file;
      int line;
      bool armed;
    };
    // The last colon separates file and line, as "a:b.cc:9" shows, and the file is compared by
    // base name. Spaces around the number are accepted; a flag with no number or with "x7" does
    // not arm the trigger.
    const Case cases[] = {
        {"trig.cc:7", "some/dir/trig.cc", 7, true},
        {"trig.cc:7", "trig.cc", 8, false},
        {"a:b.cc:9", "dir/a:b.cc", 9, true},
        {"trig.cc: 7 ", "trig.cc", 7, true},
        {"trig.cc", "trig.cc", 7, false},
        {"trig.cc:x7", "trig.cc", 7, false},
        {"", "trig.cc", 7, false},
    };
    // Done in the child, so that the test process keeps the state from before start-up that the
    // raw prefix tests rely on.
    InitBaseLogging();
    for (const Case& c : cases) {
      absl::SetFlag(&FLAGS_log_backtrace_at, c.flag);
      CapturingSink sink;
      LogMessage(c.file, c.line, 0).SetOnlySink(&sink) << "text";
      ASSERT_EQ(sink.texts.size(), 1u);
      if (c.armed) {
        // The stack is put into the message before the streamed text, which is why "text" comes
        // after its closing bracket.
        EXPECT_THAT(sink.texts[0], StartsWith(" (stacktrace:\n    @ ")) << c.flag;
        EXPECT_THAT(sink.texts[0], EndsWith(") text")) << c.flag;
      } else {
        EXPECT_EQ(sink.texts[0], "text") << c.flag;
      }
    }
    // Moving a message onto the trigger's location also adds the stack.
    absl::SetFlag(&FLAGS_log_backtrace_at, "moved.cc:3");
    CapturingSink sink;
    LogMessage("x.cc", 1, 0).SetOnlySink(&sink).SetLocation("moved.cc", 3) << "m";
    EXPECT_THAT(sink.texts[0], StartsWith(" (stacktrace:\n"));
  });
}

TEST(BaseLoggingDeathTest, FatalMessageWritesLineHeaderAndStackThenAborts) {
  // There is no fixture here, so time, thread id and line are matched by patterns. The order is
  // fixed: message line, header, then the stack frames.
  EXPECT_DEATH(LOG(FATAL) << "bye",
               "F[0-9]{4} [0-9:.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] bye\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ +0x[0-9a-f]+  ");
}

TEST(BaseLoggingDeathTest, CheckFailureTexts) {
  int v = 1, i = 2;
  EXPECT_DEATH(CHECK_EQ(v, i) << "extra",
               "\\] Check failed: v == i \\(1 vs\\. 2\\) extra\n\\*\\*\\* Check failure");
  EXPECT_DEATH(CHECK(v > i) << "why", "\\] Check failed: v > i why\n");
  // With nothing streamed, the space that would separate the additional text remains before the
  // newline.
  EXPECT_DEATH(CHECK_STREQ("a", "b"), "Check failed: \"a\" == \"b\" \\(a vs\\. b\\) \n");
  int* null = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(null), "logging_test\\.cc:[0-9]+\\] Check failed: 'null' Must be "
                                    "non-null \n");
  // The condition itself sets errno to 2, so PCHECK must read errno after evaluating it for "[2]"
  // to appear.
  EXPECT_DEATH(PCHECK((errno = 2) == 0), "Check failed: \\(errno = 2\\) == 0 : .* \\[2\\]\n");
  // DFATAL ends the process in debug builds alone. In the others the explicit abort supplies the
  // death that EXPECT_DEATH needs, and the message is checked either way.
  EXPECT_DEATH(LOG(DFATAL) << "debug fatal; release error";
               if (!DEBUG_MODE_LOGGING) std::abort(), "debug fatal");
}

TEST(BaseLoggingDeathTest, QuietFailuresExitWithStatusOneAndNoStack) {
  int v = 1;
  EXPECT_EXIT(QCHECK(v > 2) << "quiet", ::testing::ExitedWithCode(1), "Check failed: v > 2 quiet");
  // The end anchor right after the newline proves that no stack trace follows.
  EXPECT_EXIT(
      LOG(QFATAL) << "q", ::testing::ExitedWithCode(1), "\\] q\n$");
  EXPECT_EXIT(
      {
        LogMessage(__FILE__, 1, base_logging::FATAL).SetFailQuietly() << "no stack";
      },
      ::testing::ExitedWithCode(1), "\\] no stack\n$");
}

TEST(BaseLoggingDeathTest, WithoutExitOnFatalOnlyTheFatalClassesEnd) {
  EXPECT_EXIT(
      {
        SetExitOnFatal(false);
        LogMessage(__FILE__, 1, base_logging::FATAL) << "survived";
        LOG(ERROR) << "still here";
        LogMessageFatal(__FILE__, 2) << "now";
      },
      ::testing::KilledBySignal(SIGABRT),
      "F[0-9 :.]+ +[0-9]+ logging_test\\.cc:1\\] survived\nE.*still here\nF.*\\] now\n$");
}

// Reprints the saved fatal text while the message is being delivered.
class ReprintingSink : public LogSink {
 public:
  void Send(const LogMessageData&) override { ReprintFatalMessage(); }
};

TEST(BaseLoggingDeathTest, FirstFatalTextIsSavedCutTo510Characters) {
  ReprintingSink reprint;
  struct Case {
    std::string text;
    std::string regex;
  };
  // The 600 characters are cut to 510 and a newline is added. The 509 characters and their own
  // newline make exactly 510, so nothing is cut and no second newline follows.
  const Case cases[] = {
      {std::string(600, 'x'), "^x{510}\n$"},
      {std::string(509, 'y') + "\n", "^y{509}\n$"},
      {"", "^\n$"},
  };
  for (const Case& c : cases) {
    // Sent to the sink alone, the message does not write itself to stderr. What the anchored
    // pattern sees is the reprint.
    EXPECT_DEATH(LogMessage(__FILE__, 1, base_logging::FATAL).SetOnlySink(&reprint) << c.text,
                 c.regex);
  }
}

// Delivers the first fatal message by starting a second fatal message on
// another thread, which reprints the saved text and ends the process.
class SecondFatalOnAnotherThreadSink : public LogSink {
 public:
  void Send(const LogMessageData&) override {
    // The join holds the first message inside Send, so the second one is what ends the process. It
    // finds "first" already saved, which shows that the text is stored before the sinks are called
    // and that a later fatal message does not replace it.
    std::thread([] {
      ReprintingSink reprint;
      LogMessage(__FILE__, 2, base_logging::FATAL).SetOnlySink(&reprint) << "second";
    }).join();
  }
};

TEST(BaseLoggingDeathTest, SecondFatalOnAnotherThreadKeepsTheFirstSavedText) {
  SecondFatalOnAnotherThreadSink second;
  EXPECT_DEATH(LogMessage(__FILE__, 1, base_logging::FATAL).SetOnlySink(&second) << "first",
               "^first\n$");
}

TEST(BaseLoggingDeathTest, RawFatalDumpsTheStackAndAborts) {
  int v = 1;
  // Raw fatal lines are followed directly by the stack, without the "Check failure stack trace"
  // header.
  EXPECT_DEATH(RAW_CHECK(v > 2, "raw"),
               "RAW: Check v > 2 failed: raw\n    @ +0x[0-9a-f]+  ");
  EXPECT_DEATH(RAW_LOG(FATAL, "raw %s", "fatal"), "\\] RAW: raw fatal\n    @ ");
}

TEST(BaseLoggingDeathTest, LibraryFatalMessagesTakeTheFatalPath) {
  EXPECT_DEATH(ABSL_INTERNAL_LOG(FATAL, "abseil gives up"),
               "F[0-9 :.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] abseil gives up\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ");
  EXPECT_DEATH(GOOGLE_LOG(FATAL) << "protobuf gives up",
               "F[0-9 :.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] protobuf gives up\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ");
}

// A library's fatal message ends the process even where the base log's own
// FATAL may not: the library's code after the call is unreachable.
TEST(BaseLoggingDeathTest, LibraryFatalMessagesEndTheProcessWhateverTheSettings) {
  const std::function<void()> library_fatals[] = {
      [] { ABSL_INTERNAL_LOG(FATAL, "abseil gives up"); },
      [] { GOOGLE_LOG(FATAL) << "protobuf gives up"; },
  };
  for (const auto& library_fatal : library_fatals) {
    EXPECT_EXIT(
        {
          absl::SetFlag(&FLAGS_minloglevel, 4);
          library_fatal();
          std::fputs("returned", stderr);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(
        {
          SetExitOnFatal(false);
          library_fatal();
          std::fputs("returned", stderr);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "^F[0-9 :.]+ +[0-9]+ logging_test\\.cc:[0-9]+\\] "
                                            "(abseil|protobuf) gives up\n$");
  }
}

TEST(BaseLoggingDeathTest, CheckNotNullFailedNamesTheCaller) {
  // Reports the location it is given, by base name, so the failure points at the caller and not at
  // the logging code.
  EXPECT_DEATH(CheckNotNullFailed("some/dir/caller.cc", 17, "ptr"),
               "F[0-9 :.]+ +[0-9]+ caller\\.cc:17\\] Check failed: 'ptr' Must be non-null \n");
}

}  // namespace
