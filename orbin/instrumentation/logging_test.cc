/*
 * Drives the logger through real log statements, direct deliveries and level lookups, and checks
 * what reaches a test provider or standard error. The fixture installs a fresh provider before
 * each of its tests, but the logger and its level cells are shared by the whole process, so the
 * tests and TearDown together put back the levels they change. A statement site looks up its cell
 * once, so sites whose first execution matters sit in small functions that a single test calls.
 * Where lines should go to standard error, the test captures it around the calls.
 */
#include "orbin/instrumentation/logging.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TestProvider;

// The newline is part of the text because captured output is compared whole, and repeated warnings
// are counted by concatenating this constant.
const char kAfterCleanup[] = "WARNING: Orbin Logger is used after Cleanup!\n";

// Builds the expected prefix from the calling thread's own id, so it has to run on the thread that
// logs.
std::string ThreadPart() {
  return absl::StrCat("[", CurrentThreadId(), ":NonOrbinThread]");
}

// Tests compare cells by address: a file that follows the default gets this very cell, which equal
// levels alone would not prove.
const LogLevelCell* DefaultCell() { return GetFileLogLevel(nullptr); }

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<TestProvider>();
    Logger::Initialize(provider_);
  }
  // Resets the provider and the default level but no per-file patterns. A test that sets a pattern
  // must clear it itself, or the pattern would decide the cells that later tests look up.
  void TearDown() override {
    Logger::Initialize(nullptr);
    Logger::SetGlobalLogLevel(LogLevel::kInfo);
  }

  // Goes straight to delivery, past the level check that the macro makes at a site, and lets a
  // test choose the location freely.
  void Emit(const Location& location, absl::string_view message) {
    Logger::Emit(LogLevel::kInfo, location, message, {});
  }

  // The logger keeps only a weak handle, so this member is what keeps the provider alive during a
  // test.
  std::shared_ptr<TestProvider> provider_;
};

int evaluations = 0;
// Counts its own calls, which shows whether the operands of a filtered statement were evaluated.
int Touch() { return ++evaluations; }

TEST_F(LoggingTest, DefaultLevelPassesInfoAndErrorOnly) {
  evaluations = 0;
  ORBIN_LOG(kFine) << "fine " << Touch();
  ORBIN_LOG(kInfo) << "info";
  ORBIN_LOG(kError) << "error";
  // Still zero because the macro puts the whole streaming expression in the else branch that a
  // filtered site does not enter.
  EXPECT_EQ(evaluations, 0);
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::kInfo);
  EXPECT_THAT(lines[0].text, EndsWith(" info"));
  EXPECT_EQ(lines[1].level, LogLevel::kError);
}

void FineSite(int i) { ORBIN_LOG(kFine) << "fine " << i; }
void InfoSite(int i) { ORBIN_LOG(kInfo) << "info " << i; }

// Both sites look up the default cell on their first run and keep the pointer, so each change of
// the default reaches them without a new lookup. Only "fine 2" (default kFine) and "info 5"
// (default back at kInfo) may arrive.
TEST_F(LoggingTest, SitesHoldingTheDefaultFollowItsChanges) {
  FineSite(1);
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  FineSite(2);
  Logger::SetGlobalLogLevel(LogLevel::kNone);
  FineSite(3);
  InfoSite(3);
  // Setting the default to kUnassigned must not open the site: "info 4" is expected nowhere.
  Logger::SetGlobalLogLevel(LogLevel::kUnassigned);
  InfoSite(4);
  Logger::SetGlobalLogLevel(LogLevel::kInfo);
  InfoSite(5);
  const auto texts = provider_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], EndsWith(":FineSite fine 2"));
  EXPECT_THAT(texts[1], EndsWith(":InfoSite info 5"));
}

void SiteAfterPattern() { ORBIN_LOG(kInfo) << "after"; }
void SiteBeforePattern() { ORBIN_LOG(kInfo) << "before"; }

TEST_F(LoggingTest, SiteKeepsThePerFileLevelOfItsFirstRun) {
  // This first run comes before the pattern exists, so the site binds to the default cell and the
  // pattern cannot affect it later.
  SiteBeforePattern();
  // Matches this very file: its base name up to the first dot is "logging_test", and "?" stands
  // for the "s".
  Logger::SetLogLevel("logging_te?t", LogLevel::kError);
  // The first run under the pattern binds this site to an error-level cell. Neither the lower
  // default nor the cleared pattern below frees it, so "after" is never delivered.
  SiteAfterPattern();
  SiteBeforePattern();
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  SiteAfterPattern();
  Logger::ClearLogLevel("logging_te?t");
  SiteAfterPattern();
  const auto texts = provider_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], EndsWith(" before"));
  EXPECT_THAT(texts[1], EndsWith(" before"));
}

struct GlobCase {
  const char* pattern;
  const char* name;
  bool matches;
};

// Each pattern is set, looked up and cleared before the next, since a later match would otherwise
// hide an earlier one. The cases fix the edges: matching is case-sensitive, a final "*" may match
// nothing, yet two stars in a row need at least one character, so "a**" takes "ab" but not "a".
// Names are cut at their first dot, so "a.b.c" is matched as "a" and the pattern "a.b" misses it.
TEST_F(LoggingTest, GlobPatternsSelectFiles) {
  const GlobCase cases[] = {
      {"a*", "a", true},       {"**", "ab", true},    {"a**", "ab", true},
      {"a**", "a", false},     {"?", "", false},      {"**", "", false},
      {"ab", "abc", false},    {"A*", "abc", false},  {"a?c", "abc", true},
      {"a?c", "ac", false},    {"*c", "abc", true},   {"*b", "abc", false},
      {"push_*", "push_notification_manager", true},
      {"", "", true},          {"a*c*e", "abcde", true},
      {"x", "x.cc", true},     {"a", "a.b.c", true},  {"a.b", "a.b.c", false},
  };
  for (const GlobCase& c : cases) {
    Logger::SetLogLevel(c.pattern, LogLevel::kError);
    const LogLevelCell* cell = GetFileLogLevel(c.name);
    if (c.matches) {
      EXPECT_EQ(cell->load(), static_cast<int32_t>(LogLevel::kError))
          << c.pattern << " vs " << c.name;
      // A matching file gets a cell of its own, so changing its level cannot alter the default.
      EXPECT_NE(cell, DefaultCell());
    } else {
      EXPECT_EQ(cell, DefaultCell()) << c.pattern << " vs " << c.name;
    }
    Logger::ClearLogLevel(c.pattern);
  }
}

TEST_F(LoggingTest, LaterPatternsWinAndUnassignedFollowsTheDefault) {
  Logger::SetLogLevel("log*", LogLevel::kError);
  Logger::SetLogLevel("lo?ger", LogLevel::kFine);
  // Both patterns match "logger", and the one set last decides: 0 is kFine. Once it is cleared,
  // "log*" takes over again with 2, kError.
  EXPECT_EQ(GetFileLogLevel("logger.cc")->load(), 0);
  Logger::ClearLogLevel("lo?ger");
  EXPECT_EQ(GetFileLogLevel("logger.cc")->load(), 2);

  // kUnassigned still counts as the deciding match. It overrides the earlier "log*" and sends the
  // file to the default cell, while "logging" keeps the level from "log*".
  Logger::SetLogLevel("logger", LogLevel::kUnassigned);
  EXPECT_EQ(GetFileLogLevel("logger.cc"), DefaultCell());
  EXPECT_EQ(GetFileLogLevel("logging.cc")->load(), 2);
  Logger::ClearLogLevel("logger");
  Logger::ClearLogLevel("log*");
  EXPECT_EQ(GetFileLogLevel("logging.cc"), DefaultCell());
}

TEST_F(LoggingTest, StarPatternSetsAndResetsTheDefault) {
  Logger::SetLogLevel("*", LogLevel::kError);
  EXPECT_EQ(Logger::GetGlobalLogLevel(), LogLevel::kError);
  // The lone star changes the default cell itself instead of creating a per-file cell for whatever
  // it matches.
  EXPECT_EQ(GetFileLogLevel("anything"), DefaultCell());
  Logger::ClearLogLevel("*");
  EXPECT_EQ(Logger::GetGlobalLogLevel(), LogLevel::kInfo);
}

// Makes a labelled context current on this thread for one scope. The destructor sets null instead
// of the previous context, so these must not be nested; it does so before the member is destroyed,
// leaving no dangling pointer.
class ScopedContext {
 public:
  explicit ScopedContext(const std::string& label) {
    context_.label = label;
    SetCurrentExecutionContext(&context_);
  }
  ~ScopedContext() { SetCurrentExecutionContext(nullptr); }

 private:
  TrackableExecutionContext context_;
};

TEST_F(LoggingTest, PrefixNamesThreadContextAndLocation) {
  Emit(Location{"Schedule", "timer.cc", 110}, "hello");
  Emit(Location{"Schedule", "timer.cc", 0}, "no line");
  // Null names print as empty text and only a line number of zero is left out, so -3 still
  // appears, giving " :-3: ".
  Emit(Location{nullptr, nullptr, -3}, "nulls");
  {
    ScopedContext context("fiber 7");
    Emit(Location{"Run", "pool.cc", 12}, "in context");
  }
  EXPECT_THAT(provider_->texts(),
              ElementsAre(ThreadPart() + " timer.cc:110:Schedule hello",
                          ThreadPart() + " timer.cc:Schedule no line",
                          ThreadPart() + " :-3: nulls",
                          ThreadPart() + "[fiber 7] pool.cc:12:Run in context"));
}

// Mixes both streaming overloads: the literals go in as text pieces, the number, character, bool
// and double through the stream. The bool comes out as "true", and the empty piece adds nothing
// between it and 1.5.
void NamedSite() { ORBIN_LOG(kInfo) << "x=" << 42 << ' ' << true << "" << 1.5; }
void EmptySite() { ORBIN_LOG(kError); }

TEST_F(LoggingTest, StatementWritesBaseNameBareFunctionAndValues) {
  NamedSite();
  EmptySite();
  const auto texts = provider_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], StartsWith(ThreadPart() + " logging_test.cc:"));
  EXPECT_THAT(texts[0], EndsWith(":NamedSite x=42 true1.5"));
  EXPECT_THAT(texts[1], EndsWith(":EmptySite "));
}

// The explicit length keeps the NUL byte; building the string from the literal alone would stop
// after "a".
void NulSite() { ORBIN_LOG(kInfo) << std::string("a\0b", 3); }

TEST_F(LoggingTest, ProviderReceivesTheWholeLineWithItsNulBytes) {
  NulSite();
  // The 12 bytes are the nine of ":NulSite " plus the three of the message.
  EXPECT_THAT(provider_->texts(), ElementsAre(EndsWith(std::string(":NulSite a\0b", 12))));
}

struct RedactionCase {
  const char* input;
  const char* expected;
};

// Where a value ends depends on its form. A parameter value stops at a space or "&", so
// "refresh_token=r1 then" keeps "then", while an unquoted header value runs on over spaces. A
// quoted value stops at its closing quote, and in a byte string's rendering the written-out "\r\n"
// ends the header. The authorization scheme stays readable, and an empty value is masked too.
TEST(RedactionTest, MasksCredentialValues) {
  const RedactionCase cases[] = {
      {"GET /x?access_token=abc123&page=2",
       "GET /x?access_token=<Redacted>&page=2"},
      {"refresh_token=r1 then", "refresh_token=<Redacted> then"},
      {"client_secret=s3cr3t", "client_secret=<Redacted>"},
      {"Authorization:  Bearer ya29.tok more", "Authorization:  Bearer <Redacted>"},
      {"authorization: bearer x", "authorization: bearer <Redacted>"},
      {"connection_state=open", "connection_state=<Redacted>"},
      {"access_token=&next=1", "access_token=<Redacted>&next=1"},
      {"code_verifier=a&code_challenge=b&client_id=c&resourcekey=d",
       "code_verifier=<Redacted>&code_challenge=<Redacted>&client_id="
       "<Redacted>&resourcekey=<Redacted>"},
      {"reply token=abc.def then", "reply token=<Redacted> then"},
      {"Authorization: Corvauth 4242:77 v", "Authorization: Corvauth <Redacted>"},
      {"{'Authorization': 'checkin 42:7 v1', 'X-Varn-Api-Key': 'k-1'}",
       "{'Authorization': 'checkin <Redacted>', 'X-Varn-Api-Key': '<Redacted>'}"},
      // Quoted values, a credential holding a space, and headers in a byte
      // string's rendering, where one header's value must not swallow the
      // next one's name.
      {"token=\"abc\" and token='def'", "token=\"<Redacted>\" and token='<Redacted>'"},
      {"Authorization: checkin 42:se cret v1", "Authorization: checkin <Redacted>"},
      {"b'Authorization: Corvauth 42:77\\r\\nX-Varn-Api-Key: k 1\\r\\n'",
       "b'Authorization: Corvauth <Redacted>\\r\\nX-Varn-Api-Key: <Redacted>\\r\\n'"},
      {"x-varn-api-key:k-1", "x-varn-api-key:<Redacted>"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const RedactionCase& c : cases) {
    std::string text = c.input;
    Logger::RedactSensitiveText(&text);
    EXPECT_EQ(text, c.expected);
  }
}

// Only the formatted line is masked; the structured record carries the message as it was given.
// The bare word "token" with no "=" after it stays in both.
TEST_F(LoggingTest, LinesAreRedactedButTheStructuredHookIsNot) {
  Emit(Location{"F", "f.cc", 1}, "token access_token=abc&x=1");
  EXPECT_THAT(provider_->texts(),
              ElementsAre(ThreadPart() +
                          " f.cc:1:F token access_token=<Redacted>&x=1"));

  provider_->log_format = InstrumentationProvider::kStructured;
  Emit(Location{"F", "f.cc", 1}, "token access_token=abc&x=1");
  ASSERT_EQ(provider_->structured().size(), 1u);
  EXPECT_EQ(provider_->structured()[0].message, "token access_token=abc&x=1");
  // Still the one line from before: the structured format replaces the formatted delivery and does
  // not add to it.
  EXPECT_EQ(provider_->lines().size(), 1u);
}

// An unrecognised format drops the statement silently, unlike an absent or throwing provider, for
// which the line falls back to standard error.
TEST_F(LoggingTest, UnknownLogFormatDeliversNothing) {
  provider_->log_format = 7;
  ::testing::internal::CaptureStderr();
  Emit(Location{"F", "f.cc", 1}, "dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(provider_->lines(), IsEmpty());
  EXPECT_THAT(provider_->structured(), IsEmpty());
}

TEST_F(LoggingTest, WithoutProviderLinesGoToStandardError) {
  const std::string expected =
      ThreadPart() + " f.cc:3:F state=<Redacted>\n";

  Logger::Initialize(nullptr);
  ::testing::internal::CaptureStderr();
  Emit(Location{"F", "f.cc", 3}, "state=xyz");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);

  // A provider the host dropped is as good as none.
  Logger::Initialize(provider_);
  // Releases the last strong handle, so the logger's weak one finds nothing although Initialize
  // was given a live provider.
  provider_.reset();
  ::testing::internal::CaptureStderr();
  Emit(Location{"F", "f.cc", 3}, "state=xyz");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

class ThrowingProvider : public TestProvider {
 public:
  void Log(LogLevel, std::unique_ptr<char[]>, size_t) override {
    throw std::runtime_error("sink broke");
  }
};

// Delivery happens in the statement's destructor, which is noexcept by default, so an exception
// leaving it would end the process. Reaching the next statement shows it was caught.
TEST_F(LoggingTest, FailingProviderStaysInsideTheStatement) {
  auto throwing = std::make_shared<ThrowingProvider>();
  Logger::Initialize(throwing);
  ::testing::internal::CaptureStderr();
  bool went_on = false;
  [&] {
    ORBIN_LOG(kError) << "client_secret=abc";
    went_on = true;
  }();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(went_on);
  EXPECT_THAT(err, ::testing::HasSubstr("sink broke"));
  // The exception's text is reported first and the line comes last, masked on this path as well.
  EXPECT_THAT(err, EndsWith("client_secret=<Redacted>\n"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("abc")));
}

// Logs while it takes a line, as a provider that calls back into native
// code does; without a bound it would recurse for as long as the logger
// let it.
class ReenteringProvider : public TestProvider {
 public:
  void Log(LogLevel level, std::unique_ptr<char[]> line, size_t size) override {
    Reenter();
    TestProvider::Log(level, std::move(line), size);
  }
  void LogStructured(LogLevel level, const Location& location,
                     const StructuredLogRecord& record) override {
    Reenter();
    TestProvider::LogStructured(level, location, record);
  }
  int max_depth() const { return max_depth_; }

 private:
  // Logs once through the macro and once directly, at each depth below 5. With the logger's guard
  // in place the inner lines bypass the provider and the depth stays at 1; the limit makes a
  // broken guard fail the test instead of overflowing the stack.
  void Reenter() {
    max_depth_ = std::max(max_depth_, ++depth_);
    if (depth_ < 5) {
      ORBIN_LOG(kInfo) << "from inside the provider";
      Logger::Emit(LogLevel::kInfo, Location{"G", "g.cc", 2}, "emitted inside", {});
    }
    --depth_;
  }

  int depth_ = 0;
  int max_depth_ = 0;
};

TEST_F(LoggingTest, LinesLoggedByTheProviderGoToStandardErrorOnce) {
  auto provider = std::make_shared<ReenteringProvider>();
  Logger::Initialize(provider);
  for (const auto format :
       {InstrumentationProvider::kFormattedLines, InstrumentationProvider::kStructured}) {
    provider->log_format = format;
    ::testing::internal::CaptureStderr();
    Emit(Location{"F", "f.cc", 1}, "outer");
    const std::vector<std::string> err =
        absl::StrSplit(::testing::internal::GetCapturedStderr(), '\n');
    // The two inner lines appear once each, and the empty last element is what splitting leaves
    // after the final newline.
    EXPECT_THAT(err, ElementsAre(::testing::MatchesRegex(
                                     ".* logging_test.cc:[0-9]+:Reenter from inside the provider"),
                                 EndsWith(" g.cc:2:G emitted inside"), ""))
        << format;
  }
  EXPECT_EQ(provider->max_depth(), 1);
  // One outer line from the first round and one structured record from the second; no inner
  // statement is in either.
  EXPECT_THAT(provider->texts(), ElementsAre(EndsWith(" f.cc:1:F outer")));
  ASSERT_EQ(provider->structured().size(), 1u);
  EXPECT_EQ(provider->structured()[0].message, "outer");
  // Once the provider returned, lines reach it again.
  Emit(Location{"F", "f.cc", 1}, "next");
  EXPECT_EQ(provider->structured().back().message, "next");
}

void SiteFirstRunAfterCleanup() { ORBIN_LOG(kFine) << "revived"; }
void ErrorSite() { ORBIN_LOG(kError) << "lost"; }

// Each of the four uses after Cleanup warns exactly once. ErrorSite already holds its cell, so its
// warning comes from delivery, and its text is dropped. The last site is filtered at the default
// level, so its warning comes from the lookup on its first run.
TEST_F(LoggingTest, UseAfterCleanupWarnsUntilInitialize) {
  ErrorSite();
  Logger::Cleanup();
  ::testing::internal::CaptureStderr();
  ErrorSite();
  Logger::SetLogLevel("*", LogLevel::kNone);
  Logger::ClearLogLevel("x");
  SiteFirstRunAfterCleanup();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, absl::StrCat(kAfterCleanup, kAfterCleanup, kAfterCleanup,
                              kAfterCleanup));
  // The kNone set through "*" while the logger was down had no effect.
  EXPECT_EQ(Logger::GetGlobalLogLevel(), LogLevel::kInfo);

  ::testing::internal::CaptureStderr();
  // Creating the new logger gives one last warning; statements after it are delivered normally.
  Logger::Initialize(provider_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kAfterCleanup);
  ORBIN_LOG(kInfo) << "back";
  EXPECT_THAT(provider_->texts(),
              ElementsAre(EndsWith(" lost"), EndsWith(" back")));

  // The site first reached while the logger was down holds the default
  // level, not FINE for good.
  SiteFirstRunAfterCleanup();
  EXPECT_EQ(provider_->texts().size(), 2u);
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  SiteFirstRunAfterCleanup();
  EXPECT_THAT(provider_->texts().back(), EndsWith(":SiteFirstRunAfterCleanup revived"));
}

}  // namespace
}  // namespace orbin
