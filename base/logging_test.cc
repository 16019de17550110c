#include "base/logging.h"

#include <cerrno>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Collects what registered sinks receive.
class CapturingSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    texts.emplace_back(data.text);
    severities.push_back(data.severity);
  }
  std::vector<std::string> texts;
  std::vector<int> severities;
};

class BaseLoggingTest : public ::testing::Test {
 protected:
  BaseLoggingTest() { AddLogSink(&sink_); }
  ~BaseLoggingTest() override { RemoveLogSink(&sink_); }

  absl::FlagSaver flag_saver_;
  CapturingSink sink_;
};

TEST_F(BaseLoggingTest, LogLineCarriesPrefixAndText) {
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "answer " << 42 << " " << true;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex(R"(W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} +[0-9]+ logging_test\.cc:[0-9]+\] answer 42 true
)"));
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], "answer 42 true");
}

TEST_F(BaseLoggingTest, LogStatementKeepsErrno) {
  errno = 34;
  LOG(INFO) << "x";
  PLOG(ERROR) << "y";
  EXPECT_EQ(errno, 34);
}

TEST_F(BaseLoggingTest, ConditionalAndVerboseStatements) {
  LOG_IF(INFO, false) << "never";
  LOG_IF(INFO, true) << "once";
  VLOG(3) << "off by default";
  for (int i = 0; i < 7; ++i) LOG_EVERY_N(INFO, 3) << "every " << i;
  EXPECT_THAT(sink_.texts, ::testing::ElementsAre("once", "every 0", "every 3", "every 6"));
}

TEST(BaseLoggingDeathTest, CheckFailuresEndTheProcess) {
  int v = 1, i = 2;
  EXPECT_DEATH(CHECK_EQ(v, i) << "extra",
               "Check failed: v == i \\(1 vs. 2\\) extra\n\\*\\*\\* Check failure stack trace: "
               "\\*\\*\\*");
  EXPECT_DEATH(CHECK(v > i) << "why", "Check failed: v > i why");
  int* null = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(null), "Check failed: 'null' Must be non-null");
  EXPECT_DEATH(LOG(FATAL) << "bye", "bye");
  EXPECT_EXIT(QCHECK(v > i), ::testing::ExitedWithCode(1), "Check failed: v > i");
  EXPECT_DEATH(RAW_CHECK(v > i, "raw"), "RAW: Check v > i failed: raw");
}

}  // namespace
