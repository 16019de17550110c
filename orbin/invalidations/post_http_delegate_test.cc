/*
 * Tests the one-shot request delegate, the mapping of HTTP codes to statuses, and the JSON
 * helpers. The delegate tests play the host's part by hand: they pull body bytes, push codes and
 * chunks, then complete the request and look at what a small subclass captured. The mapping tests
 * run one table of codes and compare the returned status, the recorded errors, the assertions and
 * the log lines for each. The JSON tests cover accepted input, refused input and the text form of
 * members.
 */
#include "orbin/invalidations/post_http_delegate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/invalidations/parse_json.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/recording_metrics_delegate.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/util/liveness.h"

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeNetworkDelegate;
using testing::RecordingMetricsDelegate;

// What a delegate under test reported, held in an optional so that a test can tell "nothing
// reported yet" from a reply with code 0 and an empty body.
struct Reply {
  vessa::lx::Status status;
  int32_t http_code;
  std::string body;
};

class CapturingDelegate : public PostHttpDelegate {
 public:
  // Both ways out of the delegate write to the same optional: a judged reply, and a failure
  // reported through the base class, which shows as code 0 with no body. An empty optional
  // therefore means that neither ran.
  CapturingDelegate(NetworkDelegate* network, std::string body, std::optional<Reply>* reply)
      : PostHttpDelegate(network, std::move(body),
                         [reply](vessa::lx::Status status) { *reply = Reply{status, 0, ""}; }),
        reply_(reply) {}

 protected:
  void OnPostResponseComplete(vessa::lx::Status status, int32_t http_code,
                              std::string body) override {
    *reply_ = Reply{status, http_code, std::move(body)};
  }

 private:
  std::optional<Reply>* reply_;
};

// Appends each part as a Buffer of its own, so a test can choose where a body is split; an empty
// string gives an empty piece.
ChunkedBuffer Chunks(const std::vector<std::string>& parts) {
  ChunkedBuffer buffer;
  for (const std::string& part : parts) {
    buffer.Append(Buffer(part.data(), static_cast<int64_t>(part.size())));
  }
  return buffer;
}

class PostHttpDelegateTest : public ::testing::Test {
 protected:
  FakeNetworkDelegate network_;
  std::optional<Reply> reply_;
};

TEST_F(PostHttpDelegateTest, HandsOutBodyAcrossRequests) {
  CapturingDelegate delegate(&network_, "abcdefg", &reply_);
  char buffer[3];
  // The seven-byte body goes through a three-byte buffer, so the reads must return 3, 3, 1 and 0.
  // The second read uses the async form to show that both forms advance the same offset.
  EXPECT_EQ(delegate.OnRequestDataRequested(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Starts at a count that a three-byte read cannot return, so a callback that did not run would
  // show.
  uint64_t async_count = 99;
  delegate.OnRequestDataRequestedAsync(buffer, 3, [&](uint64_t n) { async_count = n; });
  EXPECT_EQ(async_count, 3u);  // answered before returning
  EXPECT_EQ(std::string(buffer, 3), "def");
  EXPECT_EQ(delegate.OnRequestDataRequested(buffer, 3), 1u);
  EXPECT_EQ(buffer[0], 'g');
  EXPECT_EQ(delegate.OnRequestDataRequested(buffer, 3), 0u);

  CapturingDelegate empty(&network_, "", &reply_);
  EXPECT_EQ(empty.OnRequestDataRequested(buffer, 3), 0u);
}

TEST_F(PostHttpDelegateTest, JoinsChunksAndKeepsLastCode) {
  CapturingDelegate delegate(&network_, "", &reply_);
  // This code must be replaced by the 201 that arrives between the two groups of chunks.
  delegate.OnResponseCodeReceived(500);
  delegate.OnResponseDataChunkReceived(Chunks({"ab", "c"}));
  delegate.OnResponseHeaderReceived("k", "v");
  delegate.OnResponseCodeReceived(201);
  // The empty piece must add nothing, leaving "abcde" as the joined body.
  delegate.OnResponseDataChunkReceived(Chunks({"", "de"}));
  bool flushed = false;
  delegate.FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  // Codes, chunks and a flush must not report anything; only completion does.
  ASSERT_FALSE(reply_);
  // A transport failure does not discard what arrived: the code and body are still expected beside
  // the failed status.
  delegate.OnResponseComplete(vessa::lx::NETWORK_TRANSPORT_ERROR);
  ASSERT_TRUE(reply_);
  EXPECT_EQ(reply_->status, vessa::lx::NETWORK_TRANSPORT_ERROR);
  EXPECT_EQ(reply_->http_code, 201);
  EXPECT_EQ(reply_->body, "abcde");
}

TEST_F(PostHttpDelegateTest, CompletionWithoutCodeGivesZero) {
  CapturingDelegate delegate(&network_, "", &reply_);
  delegate.OnResponseComplete(vessa::lx::SUCCESS);
  ASSERT_TRUE(reply_);
  // Zero is the code's starting value, so it means that no response code came, even though the
  // transport reported success.
  EXPECT_EQ(reply_->http_code, 0);
  EXPECT_EQ(reply_->body, "");
}

TEST_F(PostHttpDelegateTest, AsksNetworkDelegateWhetherOnline) {
  CapturingDelegate delegate(&network_, "", &reply_);
  EXPECT_TRUE(delegate.IsOnline());
  network_.SetOnline(false);
  EXPECT_FALSE(delegate.IsOnline());
}

TEST_F(PostHttpDelegateTest, OutlivingItsOwnerAnswersOfflineAndJudgesNothing) {
  orbin::testing::ManualExecutor executor;
  CapturingDelegate delegate(&network_, "", &reply_);
  auto owner = std::make_unique<LivenessToken>();
  // From here the delegate can tell when the owner goes away; the check that follows shows that
  // watching a live owner leaves it online.
  delegate.WatchOwner(owner->watch(), &executor);
  EXPECT_TRUE(delegate.IsOnline());
  // Remembers how often the fake has been asked, so that the later comparison proves the offline
  // answer came without asking it again.
  const int asked = network_.is_online_calls;
  owner.reset();
  EXPECT_FALSE(delegate.IsOnline());
  delegate.OnResponseCodeReceived(503);
  delegate.OnResponseComplete(vessa::lx::SUCCESS);
  EXPECT_EQ(network_.is_online_calls, asked);
  // Neither the subclass's judgement nor the failure callback may run after the owner is gone,
  // although a code and a successful completion were delivered.
  EXPECT_FALSE(reply_);
}

// ---------------------------------------------------------------------------

struct MappingCase {
  // One row of the table: the code fed in, the status expected back, and which side effects go
  // with it. The flags are independent: 400 is recorded without a log line, while 0 is recorded,
  // logged and asserted.
  int32_t code;
  vessa::lx::Status status;
  bool recorded;
  bool logged;
  bool asserted;
};

class StatusMappingTest : public ::testing::TestWithParam<MappingCase> {
 protected:
  // The logger is shared by the whole process, so the fixture installs its own provider for each
  // test and clears it afterwards; otherwise later tests would go on logging into this one.
  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
};

TEST_P(StatusMappingTest, MapsRecordsAndLogs) {
  const MappingCase& c = GetParam();
  EXPECT_EQ(GetAndRecordStatusFromBrasmoHttpCode("Ack", c.code, &network_, &metrics_), c.status);
  if (c.recorded) {
    EXPECT_THAT(network_.http_errors, ElementsAre(c.code));
  } else {
    EXPECT_THAT(network_.http_errors, IsEmpty());
  }
  if (c.asserted) {
    EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0xF6F03174u));
  } else {
    EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
  }
  const std::vector<std::string> lines = log_->texts();
  // Counts the exact lines: 400 gives none, 503 gives one, and 0 gives two, the assertion and the
  // unexpected code. Stopping on a mismatch also keeps the indexing below within the vector.
  const size_t expected_count = (c.asserted ? 1 : 0) + (c.logged ? 1 : 0);
  ASSERT_EQ(lines.size(), expected_count);
  if (c.asserted) {
    EXPECT_THAT(lines[0], HasSubstr("Assertion failed (0xF6F03174): http_code > 0"));
  }
  // The assertion line comes first when there is one, so the unexpected-code line is looked for at
  // the end.
  if (c.logged) {
    EXPECT_THAT(lines.back(),
                HasSubstr("Brasmo Ack got unexpected response code " + std::to_string(c.code)));
  }
}

// Only 200 counts as success; 201 is unexpected here, although the checkin and registration
// delegates accept it. In the 4xx range, 400 and 429 have statuses of their own, while 499 shares
// AUTH_ERROR with 401 and 403. Zero and -1 are the rows that trip the assertion.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusMappingTest,
    ::testing::Values(MappingCase{200, vessa::lx::SUCCESS, false, false, false},
                      MappingCase{201, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, false},
                      MappingCase{204, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, false},
                      MappingCase{302, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, false},
                      MappingCase{400, vessa::lx::INVALID_ARGUMENT, true, false, false},
                      MappingCase{401, vessa::lx::AUTH_ERROR, true, false, false},
                      MappingCase{403, vessa::lx::AUTH_ERROR, true, false, false},
                      MappingCase{429, vessa::lx::TEMPORARILY_UNAVAILABLE, true, false, false},
                      MappingCase{499, vessa::lx::AUTH_ERROR, true, false, false},
                      MappingCase{503, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, false},
                      MappingCase{0, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, true},
                      MappingCase{-1, vessa::lx::TEMPORARILY_UNAVAILABLE, true, true, true}),
    [](const ::testing::TestParamInfo<MappingCase>& info) {
      // GoogleTest parameter names may not contain a minus sign, so -1 becomes "Minus1" and 503
      // becomes "Code503".
      return info.param.code < 0 ? "Minus" + std::to_string(-info.param.code)
                                 : "Code" + std::to_string(info.param.code);
    });

TEST(StatusLogNameTest, NamesValuesAndLeavesNumbersBlank) {
  EXPECT_EQ(StatusLogName(vessa::lx::TEMPORARILY_UNAVAILABLE), "Status::TEMPORARILY_UNAVAILABLE");
  // A number without a matching enum value keeps the prefix and gets no name.
  EXPECT_EQ(StatusLogName(static_cast<vessa::lx::Status>(9999)), "Status::");
}

// ---------------------------------------------------------------------------

TEST(ParseJsonTest, AcceptsWhatTheClassicReaderAccepts) {
  Json::Value value;
  ASSERT_TRUE(ParseJson("// lead\n{\"a\": 1}", &value));
  EXPECT_EQ(value["a"].asInt(), 1);
  ASSERT_TRUE(ParseJson("42", &value));
  EXPECT_EQ(value.asInt(), 42);
  ASSERT_TRUE(ParseJson("\"text\"", &value));
  EXPECT_EQ(value.asString(), "text");
  ASSERT_TRUE(ParseJson("{\"k\": 1, \"k\": 2}", &value));
  EXPECT_EQ(value["k"].asInt(), 2);
  // Success here does not prove that the whole text was JSON: whatever follows the first complete
  // value is not checked.
  ASSERT_TRUE(ParseJson("{} trailing", &value));
}

TEST(ParseJsonTest, RefusesBrokenAndTooDeepTextWithoutThrowing) {
  Json::Value value;
  EXPECT_FALSE(ParseJson("{\"a\": ", &value));
  EXPECT_FALSE(ParseJson("[,]", &value));
  // The classic reader throws past 1000 levels; that must be a plain failure.
  EXPECT_FALSE(ParseJson(std::string(1001, '[') + std::string(1001, ']'), &value));
  // Far past the limit and never closed: the call must still come back with a plain false.
  EXPECT_FALSE(ParseJson(std::string(100000, '['), &value));
  // The counterpart just under the limit, showing that the refusals above come from depth and not
  // from nested arrays as such.
  EXPECT_TRUE(ParseJson(std::string(999, '[') + std::string(999, ']'), &value));
}

TEST(JsonMemberTextTest, ReadsScalarsAsTextAndEverythingElseAsEmpty) {
  Json::Value root;
  ASSERT_TRUE(ParseJson(
      R"({"s": "x", "i": 12, "n": -3, "b": true, "z": null, "a": [1], "o": {"k": 1}})", &root));
  EXPECT_EQ(JsonMemberText(root, "s"), "x");
  EXPECT_EQ(JsonMemberText(root, "i"), "12");
  EXPECT_EQ(JsonMemberText(root, "n"), "-3");
  EXPECT_EQ(JsonMemberText(root, "b"), "true");
  // Null reads the same as a missing member, so a caller that tests for empty text handles both at
  // once.
  EXPECT_EQ(JsonMemberText(root, "z"), "");
  EXPECT_EQ(JsonMemberText(root, "missing"), "");
  // The reader's text conversion throws on these two.
  EXPECT_EQ(JsonMemberText(root, "a"), "");
  EXPECT_EQ(JsonMemberText(root, "o"), "");
  // Indexing a non-object root by name throws in the reader's library.
  for (const char* text : {"[1, 2]", "\"s\"", "7", "null"}) {
    // The parse has to succeed first, so that the empty text below is due to the kind of root and
    // not to a failed parse.
    ASSERT_TRUE(ParseJson(text, &root)) << text;
    EXPECT_EQ(JsonMemberText(root, "s"), "") << text;
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
