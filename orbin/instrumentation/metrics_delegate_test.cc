/*
 * Checks the assertion macro and the report behind it from both ends: a recording delegate sees
 * the ids, and a test provider installed in the logger sees the lines. Together they pin down the
 * order of the report, its independence from the site's log level, and how it ends when the
 * delegate is null, throws or asks for a trap.
 */
#include "orbin/instrumentation/metrics_delegate.h"

#include <csignal>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/test_provider.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Records each id together with how many lines the logger had delivered by
// then, so the order of the two is visible.
class RecordingDelegate : public MetricsDelegate {
 public:
  explicit RecordingDelegate(const testing::TestProvider* provider)
      : provider_(provider) {}
  void RecordAssertionId(uint32_t id) override {
    ids.push_back(id);
    lines_before.push_back(provider_->lines().size());
  }
  std::vector<uint32_t> ids;
  std::vector<size_t> lines_before;

 private:
  // Not owned: the provider must outlive the delegate, which reads it on each recorded id.
  const testing::TestProvider* provider_;
};

class AssertionTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Initialize(provider_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  std::shared_ptr<testing::TestProvider> provider_ =
      std::make_shared<testing::TestProvider>();
  // Declared after provider_ because members are initialised in that order and this one takes its
  // pointer.
  RecordingDelegate delegate_{provider_.get()};
};

TEST_F(AssertionTest, HoldingConditionReportsNothing) {
  const int x = 2;
  EXPECT_TRUE(ORBIN_ASSERT(&delegate_, 7u, x == 2));
  EXPECT_THAT(delegate_.ids, IsEmpty());
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST_F(AssertionTest, FailedConditionRecordsIdThenLogsAndContinues) {
  const int x = 3;
  bool continued = false;
  if (!ORBIN_ASSERT(&delegate_, 0xDEADBEEFu, x == 2)) continued = true;
  EXPECT_TRUE(continued);
  EXPECT_THAT(delegate_.ids, ElementsAre(0xDEADBEEFu));
  // Zero lines at the time of recording proves that the id goes to the delegate before the line is
  // delivered.
  EXPECT_THAT(delegate_.lines_before, ElementsAre(0u));
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  // The macro turns the condition's source text into the message, so the line reads "x == 2" and
  // not the value of x.
  EXPECT_THAT(lines[0].text,
              EndsWith(":TestBody Assertion failed (0xDEADBEEF): x == 2"));

  // Only the number is written in hexadecimal.
  ReportAssertion(&delegate_, 0x0Au, "ready", Location{"F", "f.cc", 9},
                  GetFileLogLevel(nullptr));
  EXPECT_THAT(provider_->texts().back(),
              EndsWith(" f.cc:9:F Assertion failed (0xA): ready"));
}

TEST_F(AssertionTest, SilencedSiteStillRecordsTheId) {
  // A kNone cell blocks even error lines, but the id is recorded before the level is consulted.
  const LogLevelCell silenced{static_cast<int32_t>(LogLevel::kNone)};
  ReportAssertion(&delegate_, 12u, "cond", Location{"F", "f.cc", 1}, &silenced);
  EXPECT_THAT(delegate_.ids, ElementsAre(12u));
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST_F(AssertionTest, WithoutDelegateOnlyLogs) {
  EXPECT_FALSE(ORBIN_ASSERT(static_cast<MetricsDelegate*>(nullptr), 1u, false));
  EXPECT_EQ(provider_->lines().size(), 1u);
}

class ThrowingDelegate : public MetricsDelegate {
 public:
  void RecordAssertionId(uint32_t) override {
    throw std::runtime_error("metrics broke");
  }
};

TEST_F(AssertionTest, DelegateFailurePropagatesAndSkipsTheLine) {
  ThrowingDelegate throwing;
  EXPECT_THROW(ORBIN_ASSERT(&throwing, 5u, 1 == 2), std::runtime_error);
  // The exception leaves the report at its first step, so no statement was ever started.
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST(AssertionDeathTest, BreakOnAssertionTraps) {
  MetricsDelegate delegate;
  delegate.break_on_assertion = true;
  // The trap runs in the child process of the death test, so SIGTRAP ends that child and not the
  // test run.
  EXPECT_EXIT(ORBIN_ASSERT(&delegate, 3u, false),
              ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace orbin
