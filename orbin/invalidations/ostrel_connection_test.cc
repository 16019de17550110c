/*
 * Runs the connection against a scripted HTTP client, fake delegates, a captured log and a fixed
 * clock. A test either queues replies, which are then answered inside the call that sends the
 * request, or leaves the request open and feeds it code, chunks and completion by index. The first
 * tests compare requests field by field, the next ones go through the rules for reuse and for
 * checkin, registration and acknowledgement replies, and the last ones play the stream. Error
 * paths are also checked for what they log, since bodies may hold secrets.
 */
#include "orbin/invalidations/ostrel_connection.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/invalidations/ostrel_delegates.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/recording_metrics_delegate.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/wall_clock.h"
#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using orbin::testing::HttpReply;
using orbin::testing::ScriptedHttpClient;
using testing::FakeNetworkDelegate;
using testing::RecordingMetricsDelegate;
using vessa::lx::Status;

// Fixed "now" of the tests; creation times are given relative to it, so the limits of a token's
// lifetime can be hit to the millisecond.
constexpr int64_t kNowMs = 1700000000000;
const absl::Duration kTtl = absl::Hours(1);

// By default the credentials are complete but there is no token, so Initialize skips the checkin
// and goes straight to the registration.
TellanAuthData Credentials(std::string client_id = "cid", std::string token = "",
                           int64_t creation_time_ms = 0) {
  TellanAuthData data;
  data.credentials.set_client_id(std::move(client_id));
  data.credentials.set_security_token("sec");
  data.credentials.set_version_info("ver");
  if (!token.empty()) data.token.set_value(std::move(token));
  data.token.set_creation_time_ms(creation_time_ms);
  return data;
}

// Created exactly at the test clock's time, so the whole lifetime of one hour is left and Connect
// and Ack raise no assertion.
TellanAuthData Reusable() { return Credentials("cid", "tok", kNowMs); }

struct InitResult {
  Status status;
  TellanAuthData auth_data;
};

// Common setup for the connection's tests. The logger is global, so TearDown has to detach the
// provider and put the level back, or later tests would go on writing into this fixture's log.
class OstrelConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Initialize(log_);
    Logger::SetGlobalLogLevel(LogLevel::kFine);
  }
  void TearDown() override {
    Logger::Initialize(nullptr);
    Logger::SetGlobalLogLevel(LogLevel::kInfo);
  }

  // Appends one entry per callback, so a size of 1 shows both that the callback ran and that it
  // did not run twice.
  void Initialize(const TellanAuthData& data) {
    connection_->Initialize(data, [this](Status status, const TellanAuthData& auth_data) {
      init_results_.push_back({status, auth_data});
    });
  }

  bool LogHas(const std::string& text) const {
    for (const std::string& line : log_->texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  absl::Time now_ = absl::FromUnixMillis(kNowMs);
  // Reads now_ at every call, so a test moves time just by assigning to now_.
  ScopedWallClockOverride clock_{[this] { return now_; }};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  orbin::testing::ManualExecutor executor_;
  ScriptedHttpClient http_;
  // Declared after the fakes it points to, and therefore destroyed before them. One base URL ends
  // in a slash, one has none and one has a path, so the URL checks cover the different ways of
  // joining.
  std::unique_ptr<TellanImplementation> connection_ = CreateOstrelConnection(
      "api-key", "app.id", "123456789012", "https://conn.example/", "https://checkin.example",
      "https://reg.example/base", kTtl, absl::Seconds(60), &network_, &metrics_, &http_,
      &executor_);
  std::vector<InitResult> init_results_;
};

// ---------------------------------------------------------------------------
// Requests on the wire.

TEST_F(OstrelConnectionTest, CheckinThenRegisterSendExactRequests) {
  // Replies are used in the order they were queued: this one answers the checkin, the next one the
  // registration that the checkin triggers. Both exchanges are thus over when Initialize returns.
  http_.QueueReply(HttpReply::Ok(R"({"corvane_id": "c1", "security_token": "s1",
                                     "version_info": "v1"})"));
  http_.QueueReply(HttpReply::Ok("token=T1"));
  Initialize(TellanAuthData());

  ASSERT_EQ(http_.request_count(), 2u);
  const auto& checkin = http_.request(0);
  EXPECT_EQ(checkin.context.http_method, HttpMethod::POST);
  EXPECT_EQ(checkin.context.url, "https://checkin.example/checkin");
  EXPECT_EQ(checkin.body, "{'checkin': {}, 'version': 3}");
  // The length of the text above without the literal's terminating NUL.
  EXPECT_EQ(checkin.context.request_body_size, 29);
  EXPECT_TRUE(checkin.context.has_body_data_sender);
  EXPECT_FALSE(checkin.context.has_async_data_reader);
  EXPECT_FALSE(checkin.context.low_priority);
  EXPECT_TRUE(checkin.context.use_request_timeout);
  // What the field holds when a request sets no idle limit; only Connect sets one.
  EXPECT_EQ(checkin.context.max_idle, -absl::InfiniteDuration());
  EXPECT_THAT(checkin.context.headers, ElementsAre(Pair("Content-Type", "application/json")));

  const auto& reg = http_.request(1);
  EXPECT_EQ(reg.context.http_method, HttpMethod::POST);
  EXPECT_EQ(reg.context.url, "https://reg.example/base/register");
  EXPECT_EQ(reg.body, "&device=c1&info=v1&app=app.id&sender=123456789012&X-scope=*");
  EXPECT_EQ(reg.context.request_body_size, static_cast<int64_t>(reg.body.size()));
  EXPECT_TRUE(reg.context.has_body_data_sender);
  EXPECT_THAT(reg.context.headers,
              ElementsAre(Pair("Authorization", "Corvauth c1:s1"),
                          Pair("Content-Type", "application/x-www-form-urlencoded")));

  ASSERT_EQ(init_results_.size(), 1u);
  EXPECT_EQ(init_results_[0].status, vessa::lx::SUCCESS);
  EXPECT_EQ(init_results_[0].auth_data.credentials.client_id(), "c1");
  EXPECT_EQ(init_results_[0].auth_data.credentials.security_token(), "s1");
  EXPECT_EQ(init_results_[0].auth_data.credentials.version_info(), "v1");
  EXPECT_EQ(init_results_[0].auth_data.token.value(), "T1");
  // The reply carries no time. The creation time is the clock's at the moment the token is
  // accepted, and CanReuseAuthData later counts from it.
  EXPECT_EQ(init_results_[0].auth_data.token.creation_time_ms(), kNowMs);
  EXPECT_TRUE(LogHas("OstrelConnection checkin success."));
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

TEST_F(OstrelConnectionTest, CompleteCredentialsSkipCheckin) {
  // A creation time of 1 ms after the epoch lies far more than an hour back, so the token cannot
  // be reused although the credentials can.
  Initialize(Credentials("cid", "old-token", 1));  // expired token
  ASSERT_EQ(http_.request_count(), 1u);
  EXPECT_EQ(http_.request(0).context.url, "https://reg.example/base/register");
  EXPECT_TRUE(LogHas("OstrelConnection checkin credentials already set."));
  EXPECT_TRUE(init_results_.empty());  // the reply is still outstanding
  // The reply comes only now, after the checks above, and shows that 201 is accepted like 200.
  http_.Answer(0, HttpReply::WithCode(201, "token=new"));
  ASSERT_EQ(init_results_.size(), 1u);
  EXPECT_EQ(init_results_[0].status, vessa::lx::SUCCESS);
  EXPECT_EQ(init_results_[0].auth_data.token.value(), "new");
}

TEST_F(OstrelConnectionTest, InitializeWithReusableDataAssertsAndStillRegisters) {
  Initialize(Reusable());
  // The assertion is reported by id and in the log but does not stop the call: the registration
  // request still goes out.
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0xAD2198AFu));
  EXPECT_TRUE(LogHas("Assertion failed (0xAD2198AF): !CanReuseAuthData(partial_auth_data)"));
  EXPECT_EQ(http_.request_count(), 1u);
}

TEST_F(OstrelConnectionTest, FormValuesAreEncodedSoTheyCannotAddFields) {
  // Unencoded, this id would add a delete field and turn the registration into an unregistration.
  TellanAuthData data = Credentials("c&delete=1");
  // Covers a space (%20), "=" (%3d), "+" (%2b), "/" (%2f) and a two-byte UTF-8 character (%c3%a9).
  // The hex digits come out in lower case.
  data.credentials.set_version_info("v 1=2+3/é");
  Initialize(data);
  ASSERT_EQ(http_.request_count(), 1u);
  EXPECT_EQ(http_.request(0).body,
            "&device=c%26delete%3d1&info=v%201%3d2%2b3%2f%c3%a9&app=app.id"
            "&sender=123456789012&X-scope=*");
  EXPECT_THAT(http_.request(0).body, Not(HasSubstr("&delete=1")));
}

TEST_F(OstrelConnectionTest, PurgeUnregistersOnlyWithCredentials) {
  std::vector<Status> purged;
  // Empty credentials: the callback runs within the call and no request is sent.
  connection_->PurgeAuthData(TellanAuthData(), [&](Status s) { purged.push_back(s); });
  EXPECT_THAT(purged, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_EQ(http_.request_count(), 0u);

  connection_->PurgeAuthData(Credentials(), [&](Status s) { purged.push_back(s); });
  ASSERT_EQ(http_.request_count(), 1u);
  EXPECT_EQ(http_.request(0).body,
            "&device=cid&info=ver&app=app.id&sender=123456789012&X-scope=*&delete=1");
  // The status code alone does not decide. An unregistration is judged by the same reply rules as
  // a registration, so a 200 without "token=" ends as INVALID_ARGUMENT.
  http_.Answer(0, HttpReply::Ok("unregistered"));  // no "token=": not accepted
  EXPECT_THAT(purged, ElementsAre(vessa::lx::SUCCESS, vessa::lx::INVALID_ARGUMENT));
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

TEST_F(OstrelConnectionTest, ConnectSendsStreamingGet) {
  auto flag = connection_->Connect(
      Reusable(), [](Status) {}, [](const std::string&, const std::string&, const Json::Value&) {},
      [] {}, [](Status) {});
  ASSERT_EQ(http_.request_count(), 1u);
  const auto& request = http_.request(0);
  EXPECT_EQ(request.context.http_method, HttpMethod::GET);
  EXPECT_EQ(request.context.url, "https://conn.example/v1alpha1:connectDownstream");
  EXPECT_FALSE(request.context.has_body_data_sender);
  EXPECT_FALSE(request.context.has_async_data_reader);
  // A request without a body leaves the size at -1, which differs from 0 for an empty body.
  EXPECT_EQ(request.context.request_body_size, -1);
  EXPECT_FALSE(request.context.use_request_timeout);
  EXPECT_EQ(request.context.max_idle, absl::Seconds(60));
  EXPECT_EQ(request.body, "");
  EXPECT_THAT(request.context.headers,
              ElementsAre(Pair("X-Varn-Api-Key", "api-key"),
                          Pair("Authorization", "checkin cid:sec ver"),
                          Pair("Content-Type", "application/x-protobuf")));
  // Compares the pointers: the caller must get the very flag the request watches, since setting a
  // copy would cancel nothing.
  EXPECT_EQ(flag, request.cancel_flag);
  EXPECT_FALSE(flag->load());
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

TEST_F(OstrelConnectionTest, AckPostsEncodedRequest) {
  std::vector<Status> acked;
  connection_->Ack(Reusable(), "msg-7", [&](Status s) { acked.push_back(s); });
  ASSERT_EQ(http_.request_count(), 1u);
  const auto& request = http_.request(0);
  EXPECT_EQ(request.context.http_method, HttpMethod::POST);
  EXPECT_EQ(request.context.url, "https://conn.example/v1alpha1:ack");
  EXPECT_TRUE(request.context.has_body_data_sender);
  EXPECT_TRUE(request.context.use_request_timeout);
  EXPECT_EQ(request.context.max_idle, -absl::InfiniteDuration());
  // Protobuf wire format: tag 0x0a and length 7 for the inner message, then tag 0x0a and length 5
  // for the id, then "msg-7". That makes 2 + 2 + 5 = 9 bytes.
  EXPECT_EQ(request.body, std::string("\x0a\x07\x0a\x05msg-7", 9));
  EXPECT_EQ(request.context.request_body_size, 9);
  EXPECT_THAT(request.context.headers,
              ElementsAre(Pair("X-Varn-Api-Key", "api-key"),
                          Pair("Authorization", "checkin cid:sec ver"),
                          Pair("Content-Type", "application/x-protobuf")));
  EXPECT_TRUE(acked.empty());
  http_.Answer(0, HttpReply::Ok());
  EXPECT_THAT(acked, ElementsAre(vessa::lx::SUCCESS));
}

TEST_F(OstrelConnectionTest, ExpiredAuthDataAssertsButStillSends) {
  // Created exactly one lifetime ago, so the expiry equals the current time. As the end is
  // exclusive, the data counts as expired.
  const TellanAuthData expired = Credentials("cid", "tok", kNowMs - absl::ToInt64Milliseconds(kTtl));
  connection_->Connect(
      expired, [](Status) {}, [](const std::string&, const std::string&, const Json::Value&) {},
      [] {}, [](Status) {});
  connection_->Ack(expired, "m", [](Status) {});
  // Connect and Ack report under ids of their own and in call order. Both requests are sent
  // nevertheless, which leaves the verdict on the old token to the service.
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0x70754BCu, 0x505E66E8u));
  EXPECT_TRUE(LogHas("Assertion failed (0x70754BC): CanReuseAuthData(auth_data)"));
  EXPECT_EQ(http_.request_count(), 2u);
}

// ---------------------------------------------------------------------------
// Reuse.

TEST_F(OstrelConnectionTest, ReuseHoldsUntilExactlyCreationPlusTtl) {
  const int64_t ttl_ms = absl::ToInt64Milliseconds(kTtl);
  EXPECT_TRUE(connection_->CanReuseAuthData(Credentials("cid", "t", kNowMs)));
  // Created 3599999 ms ago, so one millisecond of the 3600000 is left; the next line takes that
  // one away.
  EXPECT_TRUE(connection_->CanReuseAuthData(Credentials("cid", "t", kNowMs - ttl_ms + 1)));
  EXPECT_FALSE(connection_->CanReuseAuthData(Credentials("cid", "t", kNowMs - ttl_ms)));
  // A creation time ten hours ahead of the clock is accepted: only the expiry is compared, not
  // whether the creation lies in the past.
  EXPECT_TRUE(connection_->CanReuseAuthData(Credentials("cid", "t", kNowMs + ttl_ms * 10)));

  TellanAuthData missing = Reusable();
  missing.token.clear_value();
  EXPECT_FALSE(connection_->CanReuseAuthData(missing));
  // Empties one credential field per round while the token stays good, so each of the three is
  // shown to be required by itself.
  for (int field = 0; field < 3; ++field) {
    TellanAuthData data = Reusable();
    if (field == 0) data.credentials.set_client_id("");
    if (field == 1) data.credentials.set_security_token("");
    if (field == 2) data.credentials.set_version_info("");
    EXPECT_FALSE(connection_->CanReuseAuthData(data)) << field;
  }
}

TEST_F(OstrelConnectionTest, InfiniteTtlNeverExpires) {
  auto forever = CreateOstrelConnection("k", "a", "e", "c", "ci", "r", absl::InfiniteDuration(),
                                        absl::Seconds(1), &network_, &metrics_, &http_,
                                        &executor_);
  EXPECT_TRUE(forever->CanReuseAuthData(Credentials("cid", "t", 0)));
  // 2^40 seconds is about 34800 years after 1970. Creation time plus an infinite lifetime
  // saturates to the infinite future, which is still later than this.
  now_ = absl::FromUnixSeconds(int64_t{1} << 40);
  EXPECT_TRUE(forever->CanReuseAuthData(Credentials("cid", "t", 0)));
}

// ---------------------------------------------------------------------------
// Checkin replies.

struct CheckinCase {
  const char* name;
  HttpReply reply;
  Status status;
  const char* client_id;  // when accepted
  const char* log;        // an error line that must appear, or null
};

// Each case runs a whole Initialize from empty data. The fields may arrive as text, number or
// boolean, but must be present, not empty and fit for a header. In the case above the cap, 4096
// spaces precede valid JSON, so only the length can be the reason for the refusal.
TEST_F(OstrelConnectionTest, CheckinReplyRules) {
  const std::vector<CheckinCase> cases = {
      {"201 accepted", HttpReply::WithCode(201, R"({"corvane_id":"a","security_token":"b","version_info":"c"})"),
       vessa::lx::SUCCESS, "a", nullptr},
      {"number and boolean as text",
       HttpReply::Ok(R"({"corvane_id": 4711, "security_token": true, "version_info": "v"})"),
       vessa::lx::SUCCESS, "4711", nullptr},
      {"code 204", HttpReply::WithCode(204, "{}"), vessa::lx::INVALID_ARGUMENT, nullptr,
       "Failed to checkin with error code 204: "},
      {"no code", HttpReply{std::nullopt, {}, vessa::lx::SUCCESS}, vessa::lx::INVALID_ARGUMENT,
       nullptr, "Failed to checkin with error code 0: "},
      {"transport failure", HttpReply::TransportFailure(vessa::lx::NETWORK_TRANSPORT_ERROR),
       vessa::lx::NETWORK_TRANSPORT_ERROR, nullptr, "OstrelConnection checkin failure: Status::NETWORK_TRANSPORT_ERROR"},
      {"not json", HttpReply::Ok("<html>"), vessa::lx::INVALID_ARGUMENT, nullptr,
       "Failed to parse checkin json: "},
      {"too deep", HttpReply::Ok(std::string(2000, '[')), vessa::lx::INVALID_ARGUMENT, nullptr,
       "Failed to parse checkin json: "},
      {"version missing", HttpReply::Ok(R"({"corvane_id":"a","security_token":"b"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr,
       "corvane_id, security_token or version_info missing from checkin: "},
      {"version empty", HttpReply::Ok(R"({"corvane_id":"a","security_token":"b","version_info":""})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"array root", HttpReply::Ok(R"([{"corvane_id":"a"}])"), vessa::lx::INVALID_ARGUMENT,
       nullptr, "missing from checkin"},
      {"string root", HttpReply::Ok(R"("corvane_id")"), vessa::lx::INVALID_ARGUMENT, nullptr,
       "missing from checkin"},
      {"object member", HttpReply::Ok(R"({"corvane_id":{"x":1},"security_token":"b","version_info":"c"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"array member", HttpReply::Ok(R"({"corvane_id":"a","security_token":[1],"version_info":"c"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"line feed in token", HttpReply::Ok(R"({"corvane_id":"a","security_token":"b\r\nX-Evil: 1","version_info":"c"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"control byte in version", HttpReply::Ok(R"({"corvane_id":"a","security_token":"b","version_info":"c\u0001"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"tab in id", HttpReply::Ok(R"({"corvane_id":"a\tb","security_token":"b","version_info":"c"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      // No header can carry it: every registration would be refused.
      {"id not UTF-8", HttpReply::Ok("{\"corvane_id\":\"a\xc3\x28\",\"security_token\":\"b\",\"version_info\":\"c\"}"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "missing from checkin"},
      {"longer than the cap",
       HttpReply::Ok(std::string(4096, ' ') + R"({"corvane_id":"a","security_token":"b","version_info":"c"})"),
       vessa::lx::INVALID_ARGUMENT, nullptr, "Reply longer than 4096 bytes refused"},
  };
  for (const CheckinCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    init_results_.clear();
    // The client keeps counting requests across the cases, so the number sent is measured from
    // here.
    const size_t first = http_.request_count();
    http_.QueueReply(c.reply);
    // Queued for accepted checkins, which go on to register. A refused one leaves it unused.
    http_.QueueReply(HttpReply::Ok("token=t"));
    Initialize(TellanAuthData());
    ASSERT_EQ(init_results_.size(), 1u);
    EXPECT_EQ(init_results_[0].status, c.status);
    if (c.status == vessa::lx::SUCCESS) {
      EXPECT_EQ(http_.request_count(), first + 2);
      EXPECT_EQ(init_results_[0].auth_data.credentials.client_id(), c.client_id);
    } else {
      EXPECT_EQ(http_.request_count(), first + 1);  // no registration
      // Even where the reply held some good fields, nothing of it is handed out.
      EXPECT_EQ(init_results_[0].auth_data, TellanAuthData());
      EXPECT_TRUE(LogHas("OstrelConnection checkin failure: "));
      // Without this the leftover "token=t" would answer the next case's checkin.
      http_.ClearQueuedReplies();  // the registration reply was not used
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(LogHas(c.log)) << c.log;
    }
  }
}

TEST_F(OstrelConnectionTest, CheckinErrorLinesShowBodyLengthNotBody) {
  // Lacks version_info, so it is refused with code 200 as well. The loop thus reaches both error
  // lines, the one for missing fields and the one for a bad code.
  const std::string secret = R"({"corvane_id":"a","security_token":"SECRET-TOKEN"})";
  for (int code : {200, 500}) {
    log_->Clear();
    http_.QueueReply(HttpReply::WithCode(code, secret));
    Initialize(TellanAuthData());
    for (const std::string& line : log_->texts()) {
      EXPECT_THAT(line, Not(HasSubstr("SECRET-TOKEN"))) << code;
    }
    // The log gives the size of the body in place of its text.
    EXPECT_TRUE(LogHas("<" + std::to_string(secret.size()) + " bytes>")) << code;
  }
}

// ---------------------------------------------------------------------------
// Register replies.

struct RegisterCase {
  const char* name;
  HttpReply reply;
  Status status;
  const char* token;  // when accepted
};

TEST_F(OstrelConnectionTest, RegisterReplyRules) {
  // The prefix "token=" takes 6 bytes, so 6 + 4090 = 4096 just fits. The case with 4091 is one
  // byte over.
  const std::string longest_token(4090, 'x');  // "token=" and this: 4096 bytes
  const std::vector<RegisterCase> cases = {
      {"plain", HttpReply::Ok("token=abc"), vessa::lx::SUCCESS, "abc"},
      {"201", HttpReply::WithCode(201, "token=abc"), vessa::lx::SUCCESS, "abc"},
      {"equals and ampersands kept", HttpReply::Ok("token=a=b&c=d"), vessa::lx::SUCCESS, "a=b&c=d"},
      {"token only", HttpReply::Ok("token="), vessa::lx::INVALID_ARGUMENT, nullptr},
      // One line end closes the reply; it is no part of the token.
      {"line feed ends it", HttpReply::Ok("token=abc\n"), vessa::lx::SUCCESS, "abc"},
      {"CR LF ends it", HttpReply::Ok("token=abc\r\n"), vessa::lx::SUCCESS, "abc"},
      {"two line ends", HttpReply::Ok("token=abc\n\n"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"line end only", HttpReply::Ok("token=\r\n"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"line feed inside", HttpReply::Ok("token=a\nb"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"carriage return at the end", HttpReply::Ok("token=abc\r"), vessa::lx::INVALID_ARGUMENT,
       nullptr},
      {"control byte inside", HttpReply::Ok("token=a\x01" "b\n"), vessa::lx::INVALID_ARGUMENT,
       nullptr},
      {"tab inside", HttpReply::Ok("token=a\tb"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"delete inside", HttpReply::Ok("token=a\x7f" "b"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"prefix", HttpReply::Ok("Error=x token=abc"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"code 500", HttpReply::WithCode(500, "token=abc"), vessa::lx::INVALID_ARGUMENT, nullptr},
      // The service no longer knows the credentials: an auth error, which
      // drops them, since asking again with them cannot succeed.
      {"code 401", HttpReply::WithCode(401, "Error=AUTHENTICATION_FAILED"),
       vessa::lx::AUTH_ERROR, nullptr},
      {"code 403", HttpReply::WithCode(403, "token=abc"), vessa::lx::INVALID_ARGUMENT, nullptr},
      {"as long as the cap", HttpReply::Ok("token=" + longest_token), vessa::lx::SUCCESS,
       longest_token.c_str()},
      {"longer than the cap", HttpReply::Ok("token=" + std::string(4091, 'x')),
       vessa::lx::INVALID_ARGUMENT, nullptr},
      {"transport", HttpReply::TransportFailure(vessa::lx::TIMEOUT_EXCEEDED),
       vessa::lx::TIMEOUT_EXCEEDED, nullptr},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    init_results_.clear();
    http_.QueueReply(c.reply);
    // The credentials are usable, so there is no checkin and the one queued reply answers the
    // registration.
    Initialize(Credentials());
    ASSERT_EQ(init_results_.size(), 1u);
    EXPECT_EQ(init_results_[0].status, c.status);
    // The credentials come back whatever happened; the token only on success.
    EXPECT_EQ(init_results_[0].auth_data.credentials.client_id(), "cid");
    EXPECT_EQ(init_results_[0].auth_data.token.value(), c.token ? c.token : "");
    // The creation time is set together with an accepted token; after a refusal it stays 0.
    EXPECT_EQ(init_results_[0].auth_data.token.creation_time_ms(), c.token ? kNowMs : 0);
  }
}

TEST_F(OstrelConnectionTest, ReplyOverTheCapIsNotReadOn) {
  Initialize(Credentials());
  http_.SendCode(0, 200);
  // 6 + 4000 = 4006 bytes, still under the cap of 4096, so the transfer goes on.
  http_.SendChunk(0, "token=" + std::string(4000, 'x'));
  EXPECT_FALSE(http_.request(0).cancel_requested());
  // 91 more bytes make 4097, one over the cap. The chunk after that arrives when the reply has
  // already been refused.
  http_.SendChunks(0, {std::string(91, 'x'), "more"});
  EXPECT_TRUE(http_.request(0).cancel_requested());
  http_.Complete(0, vessa::lx::CANCELLED);
  ASSERT_EQ(init_results_.size(), 1u);
  // The host reports CANCELLED, but that only follows from the cut made here, so the status is the
  // one for an unacceptable reply.
  EXPECT_EQ(init_results_[0].status, vessa::lx::INVALID_ARGUMENT);
  EXPECT_EQ(init_results_[0].auth_data.token.value(), "");
}

TEST_F(OstrelConnectionTest, StoredCredentialsNoHeaderCanCarryAreReplaced) {
  // One id holds a line feed, the other a byte that never occurs in valid UTF-8.
  for (const char* id : {"cid\nX-Evil: 1", "cid\xff"}) {
    SCOPED_TRACE(id);
    const size_t first = http_.request_count();
    // Token and creation time are good, so the refusal below can only come from the client id.
    TellanAuthData stored = Credentials(id, "tok", kNowMs);
    EXPECT_FALSE(connection_->CanReuseAuthData(stored));
    Initialize(stored);  // a new checkin, not a registration with them
    ASSERT_EQ(http_.request_count(), first + 1);
    EXPECT_EQ(http_.request(first).context.url, "https://checkin.example/checkin");
    // Nothing to unregister: no request could have registered them.
    std::vector<Status> purged;
    connection_->PurgeAuthData(stored, [&](Status s) { purged.push_back(s); });
    EXPECT_THAT(purged, ElementsAre(vessa::lx::SUCCESS));
    // Still the one checkin request: the purge reported SUCCESS without sending anything.
    EXPECT_EQ(http_.request_count(), first + 1);
  }
}

TEST_F(OstrelConnectionTest, RegisterErrorLinesShowBodyLengthNotBody) {
  // The first reply fails by its code and the second by a control byte in the token.
  // "token=SECRET-REG" has 16 bytes, and with the control byte 17, the sizes expected in the log.
  http_.QueueReply(HttpReply::WithCode(403, "token=SECRET-REG"));
  http_.QueueReply(HttpReply::Ok("token=SECRET-REG\x01"));
  Initialize(Credentials());
  Initialize(Credentials());
  EXPECT_TRUE(LogHas("Failed to get register Tellan token with error code 403: <16 bytes>"));
  EXPECT_TRUE(LogHas("Failed to get register Tellan token from response: <17 bytes>"));
  for (const std::string& line : log_->texts()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

// ---------------------------------------------------------------------------
// Acknowledgement replies.

TEST_F(OstrelConnectionTest, AckReplyRules) {
  std::vector<Status> acked;
  // Queues the reply first, so the acknowledgement is answered before this helper returns and its
  // status is already in the list.
  auto ack = [&](HttpReply reply) {
    http_.QueueReply(std::move(reply));
    connection_->Ack(Reusable(), "m", [&](Status s) { acked.push_back(s); });
  };
  ack(HttpReply::Ok("ignored"));
  EXPECT_FALSE(LogHas("Ack failure"));
  // The 19 bytes of this body look like an Authorization value, which must not reach the log when
  // a service echoes it.
  ack(HttpReply::WithCode(429, "checkin 4242:SECRET"));
  EXPECT_TRUE(LogHas("Ack failure Status::TEMPORARILY_UNAVAILABLE <19 bytes>"));
  ack(HttpReply::WithCode(401));
  ack(HttpReply::TransportFailure(vessa::lx::CANCELLED));
  EXPECT_THAT(acked, ElementsAre(vessa::lx::SUCCESS, vessa::lx::TEMPORARILY_UNAVAILABLE,
                                 vessa::lx::AUTH_ERROR, vessa::lx::CANCELLED));
  // 200 is not recorded as an error, and a transport failure brings no code to record.
  EXPECT_THAT(network_.http_errors, ElementsAre(429, 401));  // the failed transport is not mapped
  for (const std::string& line : log_->texts()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

// The body of an acknowledgement is never read: however long, its code
// judges it, and the transfer is still cut at the cap.
TEST_F(OstrelConnectionTest, AckReplyOverTheCapIsJudgedByItsCode) {
  struct Case {
    int32_t code;
    Status transport;  // how the host ends the cut transfer
    Status status;
  };
  for (const Case& c : {Case{200, vessa::lx::SUCCESS, vessa::lx::SUCCESS},
                        Case{200, vessa::lx::CANCELLED, vessa::lx::SUCCESS},
                        Case{503, vessa::lx::CANCELLED, vessa::lx::TEMPORARILY_UNAVAILABLE}}) {
    SCOPED_TRACE(c.code);
    log_->Clear();
    std::vector<Status> acked;
    connection_->Ack(Reusable(), "m", [&](Status s) { acked.push_back(s); });
    // The request just sent is the last one; earlier rounds of the loop have left theirs in the
    // client.
    const size_t ack = http_.request_count() - 1;
    http_.SendCode(ack, c.code);
    // 4000 + 97 = 4097 bytes, one more than the cap of 4096, so the second chunk triggers the cut.
    http_.SendChunks(ack, {std::string(4000, 'x'), std::string(97, 'x')});
    EXPECT_TRUE(http_.request(ack).cancel_requested());
    http_.Complete(ack, c.transport);
    // With code 200 the result is SUCCESS even if the host reports CANCELLED, because the
    // cancellation was the delegate's own doing.
    EXPECT_THAT(acked, ElementsAre(c.status));
    // Registration and checkin replies over the cap are logged as refused; for an acknowledgement
    // the length is no error.
    EXPECT_FALSE(LogHas("refused"));
    // The failure line must appear for 503 and must be absent for 200, hence a comparison with the
    // case's code. It says "over 4096 bytes" since the full length is not known after the cut.
    EXPECT_EQ(LogHas("Ack failure Status::TEMPORARILY_UNAVAILABLE <over 4096 bytes>"),
              c.code != 200);
  }
}

// ---------------------------------------------------------------------------
// The streaming connection.

namespace v1 = varnel::brasmo::ostrel::connection::v1alpha1;

// The serialized bytes of one downstream response, as a stream body carries them in its messages
// field. Without `data` the map stays empty, which the message callback sees as a null JSON value.
std::string MessageEntry(const std::string& id, const std::string& topic,
                         const std::vector<std::pair<std::string, std::string>>& data = {}) {
  v1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(id);
  response.mutable_message()->set_topic(topic);
  for (const auto& [key, value] : data) (*response.mutable_message()->mutable_data())[key] = value;
  std::string bytes;
  response.SerializePartialToString(&bytes);
  return bytes;
}

// Wraps entries into one stream body. Frames can simply be strung together, since in protobuf's
// wire format joined messages read as one whose repeated fields are appended.
std::string Frame(const std::vector<std::string>& entries) {
  varnel::rpc::StreamBody body;
  for (const std::string& entry : entries) body.add_messages(entry);
  std::string bytes;
  body.SerializePartialToString(&bytes);
  return bytes;
}

// What the four callbacks of Connect reported, kept apart by callback. The order between different
// callbacks is therefore not recorded.
struct StreamEvents {
  std::vector<Status> connected;
  std::vector<std::string> messages;  // "id|topic|json"
  int drains = 0;
  std::vector<Status> errors;
};

// Adds a Connect that writes the callbacks into events_. In tests that send nothing else, the
// stream is request 0.
class ConnectTest : public OstrelConnectionTest {
 protected:
  HttpDelegate::CancelFlag Connect() {
    return connection_->Connect(
        Reusable(), [this](Status s) { events_.connected.push_back(s); },
        [this](const std::string& id, const std::string& topic, const Json::Value& data) {
          events_.messages.push_back(id + "|" + topic + "|" +
                                     (data.isNull() ? "null" : data.toStyledString()));
        },
        [this] { ++events_.drains; }, [this](Status s) { events_.errors.push_back(s); });
  }

  StreamEvents events_;
};

TEST_F(ConnectTest, SuccessfulStreamDeliversMessagesThenDrains) {
  Connect();
  http_.SendCode(0, 200);
  // The connected callback runs as soon as the code is there, before any message and long before
  // completion.
  EXPECT_THAT(events_.connected, ElementsAre(vessa::lx::SUCCESS));
  const std::string frames = Frame({MessageEntry("1", "t1"), MessageEntry("2", "t2", {{"k", "v"}})}) +
                             Frame({MessageEntry("3", "t3")});
  http_.SendChunk(0, frames);
  ASSERT_EQ(events_.messages.size(), 3u);
  EXPECT_EQ(events_.messages[0], "1|t1|null");
  // Data arrives as a JSON object; toStyledString indents with a tab and ends with a line feed.
  EXPECT_EQ(events_.messages[1], "2|t2|{\n\t\"k\" : \"v\"\n}\n");
  EXPECT_EQ(events_.messages[2], "3|t3|null");
  // Messages alone do not drain the connection. That takes a successful completion after a 200.
  EXPECT_EQ(events_.drains, 0);
  http_.Complete(0, vessa::lx::SUCCESS);
  EXPECT_EQ(events_.drains, 1);
  EXPECT_TRUE(events_.errors.empty());
  EXPECT_TRUE(LogHas("Got successful response, draining connection."));
}

TEST_F(ConnectTest, MessageWaitsForItsLastByte) {
  Connect();
  http_.SendCode(0, 200);
  const std::string frame = Frame({MessageEntry("only", "topic")});
  // Sends everything but the last byte, one byte per chunk, so the frame is cut at each possible
  // place, within tags and lengths too.
  for (size_t i = 0; i + 1 < frame.size(); ++i) http_.SendChunk(0, frame.substr(i, 1));
  EXPECT_TRUE(events_.messages.empty());
  http_.SendChunk(0, frame.substr(frame.size() - 1));
  EXPECT_THAT(events_.messages, ElementsAre("only|topic|null"));
}

TEST_F(ConnectTest, BadEntriesAndEmptyMessagesAreSkipped) {
  Connect();
  http_.SendCode(0, 200);
  // An entry that parses well but holds no message; it is logged as empty and skipped.
  v1::ConnectDownstreamResponse no_op;
  no_op.mutable_no_op();
  varnel::rpc::StreamBody noop_only;
  noop_only.add_noop("keepalive");
  varnel::rpc::StreamBody status_only;
  status_only.mutable_status()->set_code(3);
  // The topic is not valid UTF-8, so the entry cannot be parsed as a response. Its id must not
  // show up in the log, only its size.
  const std::string bad_topic = MessageEntry("SECRET", "\xff\xfe");
  http_.SendChunks(0, {Frame({bad_topic, no_op.SerializeAsString(), MessageEntry("ok", "t")}),
                       noop_only.SerializeAsString(), status_only.SerializeAsString()});
  // The good entry stands last in its frame, so it arrives only if the two before it are skipped
  // without giving up the stream.
  EXPECT_THAT(events_.messages, ElementsAre("ok|t|null"));
  EXPECT_TRUE(LogHas("Wrong message format, ignoring: <" + std::to_string(bad_topic.size()) +
                     " bytes>"));
  for (const std::string& line : log_->texts()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  EXPECT_TRUE(LogHas("Got empty message, ignoring: "));
  EXPECT_TRUE(LogHas("Got stream body: "));
}

TEST_F(ConnectTest, TooManyPendingBytesCancel) {
  auto flag = Connect();
  http_.SendCode(0, 200);
  // A messages entry whose length promises more than the limit allows.
  const std::string head = "\x0a" + std::string("\xa0\x9c\x01", 3);  // 20000 bytes
  // Brings the pending bytes to exactly 10000. That much is still allowed, although the announced
  // entry could never fit.
  http_.SendChunk(0, head + std::string(10000 - head.size(), 'x'));
  EXPECT_FALSE(flag->load());
  // The first chunk raises the total to 10002 and cancels the request; the second arrives on a
  // stream that is already cancelled.
  http_.SendChunks(0, {"yy", "zz"});
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(LogHas("Message size too big, cancel connection request"));
  http_.CompleteCancelledRequests();
  // The stream failed, not the host: a failure to retry, never CANCELLED.
  EXPECT_THAT(events_.errors, ElementsAre(vessa::lx::RESPONSE_TOO_LARGE_ERROR));
  EXPECT_EQ(events_.drains, 0);
}

struct ProtocolErrorCase {
  const char* name;
  std::string bytes;
  Status host_completion;  // what the host reports for the cut stream
};
// Makes gtest print the case's name in place of the struct's raw content, which includes ten
// thousand bytes and more.
void PrintTo(const ProtocolErrorCase& c, std::ostream* os) { *os << c.name; }

class ConnectProtocolErrorTest : public ConnectTest,
                                 public ::testing::WithParamInterface<ProtocolErrorCase> {};

// Each input leaves more than 10000 bytes that form no complete entry. The error must be
// RESPONSE_TOO_LARGE_ERROR whatever the host reports for the cut stream, even SUCCESS.
TEST_P(ConnectProtocolErrorTest, EndsTheStreamAsAFailureOfItsOwn) {
  auto flag = Connect();
  http_.SendCode(0, 200);
  http_.SendChunk(0, GetParam().bytes);
  EXPECT_TRUE(flag->load());
  http_.Complete(0, GetParam().host_completion);
  EXPECT_THAT(events_.errors, ElementsAre(vessa::lx::RESPONSE_TOO_LARGE_ERROR));
  EXPECT_EQ(events_.drains, 0);
}

// The length in TwoGigabytePrefix decodes to 8 * 2^28 = 2147483648, one more than a signed 32-bit
// integer holds, so it tests lengths that would turn negative in one.
INSTANTIATE_TEST_SUITE_P(
    Streams, ConnectProtocolErrorTest,
    ::testing::Values(
        ProtocolErrorCase{"Oversized", "\x0a" + std::string("\xa0\x9c\x01", 3) + std::string(10000, 'x'),
                          vessa::lx::CANCELLED},
        ProtocolErrorCase{"Malformed", std::string(10001, '\xff'), vessa::lx::CANCELLED},
        ProtocolErrorCase{"TwoGigabytePrefix",
                          "\x0a" + std::string("\x80\x80\x80\x80\x08", 5) + std::string(10000, 'x'),
                          vessa::lx::CANCELLED},
        // The service ended the stream as it was cut: still no drain.
        ProtocolErrorCase{"EndedNormally", std::string(10001, '\xff'), vessa::lx::SUCCESS}),
    [](const ::testing::TestParamInfo<ProtocolErrorCase>& info) { return info.param.name; });

TEST_F(ConnectTest, FailingCodeReportsTwice) {
  Connect();
  http_.SendCode(0, 401);
  // A failing code goes to the connected callback at once and to the error callback at completion,
  // while the network delegate records it a single time.
  EXPECT_THAT(events_.connected, ElementsAre(vessa::lx::AUTH_ERROR));
  http_.Complete(0, vessa::lx::SUCCESS);
  EXPECT_THAT(events_.errors, ElementsAre(vessa::lx::AUTH_ERROR));
  EXPECT_THAT(network_.http_errors, ElementsAre(401));
}

TEST_F(ConnectTest, CompletionWithoutCodeIsUnknown) {
  Connect();
  http_.Complete(0, vessa::lx::SUCCESS);
  EXPECT_TRUE(events_.connected.empty());
  // A transport that ends well without having given a code leaves nothing to map: neither a drain
  // nor a known error.
  EXPECT_THAT(events_.errors, ElementsAre(vessa::lx::UNKNOWN_STATUS));
}

TEST_F(ConnectTest, TransportFailureWins) {
  Connect();
  http_.SendCode(0, 503);
  http_.Complete(0, vessa::lx::NETWORK_TRANSPORT_ERROR);
  // By its code alone the request would end as TEMPORARILY_UNAVAILABLE; the host's own failure
  // takes precedence at completion.
  EXPECT_THAT(events_.errors, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
}

TEST_F(ConnectTest, LastCodeDecides) {
  Connect();
  http_.SendCode(0, 500);
  http_.SendCode(0, 200);
  // The connected callback runs for each code received, but completion looks only at the last one,
  // so the earlier 500 does not prevent the drain.
  EXPECT_THAT(events_.connected,
              ElementsAre(vessa::lx::TEMPORARILY_UNAVAILABLE, vessa::lx::SUCCESS));
  EXPECT_THAT(network_.http_errors, ElementsAre(500));
  http_.Complete(0, vessa::lx::SUCCESS);
  EXPECT_EQ(events_.drains, 1);
}

TEST_F(ConnectTest, DelegateSendsNoBodyAndAnswersOnline) {
  Connect();
  HttpDelegate* delegate = http_.delegate(0);
  char buffer[4];
  // Connect has no body, so the delegate supplies 0 bytes, and the asynchronous variant below
  // never calls back.
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, 4), 0u);
  bool called = false;
  delegate->OnRequestDataRequestedAsync(buffer, 4, [&](uint64_t) { called = true; });
  EXPECT_FALSE(called);
  bool flushed = false;
  // Chunks are handled as they arrive, so nothing is left to flush and the callback runs within
  // the call.
  delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  network_.SetOnline(false);
  EXPECT_FALSE(delegate->IsOnline());
}

TEST_F(ConnectTest, RequestsOutlivingTheConnectionLeaveTheHostObjectsAlone) {
  Connect();
  std::vector<Status> acks;
  connection_->Ack(Reusable(), "m1", [&](Status s) { acks.push_back(s); });
  ASSERT_EQ(http_.request_count(), 2u);
  // Taken before the connection goes, so that any later question to the network delegate would
  // show as a higher count.
  const int asked = network_.is_online_calls;
  connection_.reset();
  for (size_t request : {0u, 1u}) {
    EXPECT_FALSE(http_.delegate(request)->IsOnline());
    // With the connection alive, 503 would be recorded with the network delegate and reported to
    // the callbacks.
    http_.SendCode(request, 503);
  }
  http_.SendChunk(0, Frame({MessageEntry("1", "t")}));
  // A chunk for a connection that is gone asks the host to stop the transfer, as nobody is left to
  // read it.
  EXPECT_TRUE(http_.request(0).cancel_requested());
  http_.Complete(0, vessa::lx::SUCCESS);
  http_.Complete(1, vessa::lx::SUCCESS);
  EXPECT_EQ(network_.is_online_calls, asked);
  EXPECT_TRUE(network_.http_errors.empty());
  EXPECT_TRUE(metrics_.assertion_ids.empty());
  // Callbacks stay silent too: their owner may have gone together with the connection.
  EXPECT_TRUE(events_.connected.empty() && events_.messages.empty() && events_.errors.empty());
  EXPECT_EQ(events_.drains, 0);
  EXPECT_TRUE(acks.empty());
}

TEST(TellanAuthDataTest, EqualityIgnoresPresence) {
  TellanAuthData a, b;
  EXPECT_EQ(a, b);
  // Sets the field explicitly to its default value. Equality compares values, so this still equals
  // data where the field was never set.
  b.credentials.set_client_id("");
  EXPECT_EQ(a, b);
  b.credentials.set_client_id("x");
  EXPECT_NE(a, b);
  TellanAuthData c;
  c.token.set_creation_time_ms(1);
  EXPECT_NE(a, c);
  TellanAuthData copy = c;
  EXPECT_EQ(copy, c);
  // The copy owns its values: changing its token leaves the original's empty, as the last line
  // checks.
  copy.token.set_value("v");
  EXPECT_NE(copy, c);
  EXPECT_EQ(c.token.value(), "");
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
