#include "orbin/invalidations/push_notification_manager.h"

#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/push_test_data.h"
#include "orbin/invalidations/testing/recording_metrics_delegate.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/clock.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orbin {
namespace invalidations {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using orbin::testing::HttpReply;
using orbin::testing::ScriptedHttpClient;
using testing::CheckinReply;
using testing::FakeNetworkDelegate;
using testing::FreshAuthData;
using testing::RecordingMetricsDelegate;
using testing::StreamFrame;
using testing::TestOptions;
using testing::VersionMessage;
using vessa::lx::Status;

// Bytes the allocator has handed out and not yet taken back.
size_t BytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

bool IsConnect(const ScriptedHttpClient::Request& r) {
  return absl::StrContains(r.context.url, ":connectDownstream");
}

class PushNotificationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Initialize(log_);
    Logger::SetLogLevel("*", LogLevel::kFine);
    http_.SetResponder([this](const ScriptedHttpClient::Request& r) {
      return Respond(r);
    });
  }
  void TearDown() override {
    manager_.reset();
    Logger::ClearLogLevel("*");
    Logger::Initialize(nullptr);
  }

  // The push services: checkin, register, ack and subscription answered
  // inside Execute as set below; streams stay open for the test to drive.
  std::optional<HttpReply> Respond(const ScriptedHttpClient::Request& r) {
    const std::string& url = r.context.url;
    if (absl::EndsWith(url, "/checkin")) return checkin_reply_;
    if (absl::EndsWith(url, "/register")) return register_reply_;
    if (absl::StrContains(url, ":ack")) return ack_reply_;
    if (absl::StrContains(url, "perusertopics")) return subscription_reply_;
    return connect_reply_;
  }

  void Make(const PushNotificationManagerOptions& options = TestOptions()) {
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_, &clock_);
  }
  void Start(const TellanAuthData& data = TellanAuthData(),
             int64_t max_retries = -1) {
    if (!manager_) Make();
    manager_->Start(
        data, max_retries,
        [this](Status s, const TellanAuthData& d) {
          connections_.push_back(s);
          connected_with_.push_back(d);
          if (on_connection_) on_connection_(s);
        },
        [this](const std::string& topic, int64_t change) {
          notifications_.push_back(topic + "@" + std::to_string(change));
        },
        [this](Status s) { failures_.push_back(s); });
  }

  std::vector<size_t> Streams() const {
    std::vector<size_t> streams;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      if (IsConnect(http_.request(i))) streams.push_back(i);
    }
    return streams;
  }
  size_t LastStream() const { return Streams().back(); }
  size_t CountRequests(const std::string& needle) const {
    size_t n = 0;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      if (absl::StrContains(http_.request(i).context.url, needle)) ++n;
    }
    return n;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_->texts()) {
      if (absl::StrContains(line, text)) return true;
    }
    return false;
  }
  // Fails the open stream the way a 503 does.
  void FailStream() {
    const size_t s = LastStream();
    http_.SendCode(s, 503);
    http_.Complete(s, vessa::lx::SUCCESS);
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  ScriptedHttpClient http_;
  std::optional<HttpReply> checkin_reply_ = HttpReply::Ok(CheckinReply());
  std::optional<HttpReply> register_reply_ = HttpReply::Ok("token=tok");
  std::optional<HttpReply> ack_reply_ = HttpReply::Ok();
  std::optional<HttpReply> subscription_reply_ = HttpReply::Ok("{}");
  std::optional<HttpReply> connect_reply_;  // streams stay open
  std::unique_ptr<PushNotificationManager> manager_;
  std::vector<Status> connections_;
  std::vector<TellanAuthData> connected_with_;
  std::vector<std::string> notifications_;
  std::vector<Status> failures_;
  // What the host does once it has noted a connection result.
  std::function<void(Status)> on_connection_;
};

TEST_F(PushNotificationManagerTest, FreshStartChecksInRegistersAndConnects) {
  Start();
  ASSERT_EQ(http_.request_count(), 3u);
  EXPECT_TRUE(absl::EndsWith(http_.request(0).context.url, "/checkin"));
  EXPECT_TRUE(absl::EndsWith(http_.request(1).context.url, "/register"));
  EXPECT_TRUE(IsConnect(http_.request(2)));
  EXPECT_TRUE(Logged("Successfully initialized PushNotificationManager."));
  http_.SendCode(2, 200);
  ASSERT_THAT(connections_, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_EQ(connected_with_[0].credentials.client_id(), "4242");
  EXPECT_EQ(connected_with_[0].token.value(), "tok");
  EXPECT_EQ(manager_->tellan().state(), Tellan::State::kConnected);
}

// A host that hands the stream's code over twice connected one stream.
TEST_F(PushNotificationManagerTest, ACodeHandedOverTwiceConnectsOnce) {
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  http_.SendCode(0, 200);
  EXPECT_THAT(connections_, ElementsAre(vessa::lx::SUCCESS));
}

TEST_F(PushNotificationManagerTest, ReusableAuthDataConnectsAtOnce) {
  const TellanAuthData stored = FreshAuthData();
  Start(stored);
  EXPECT_TRUE(Logged("Reusing Tellan auth_data"));
  ASSERT_EQ(http_.request_count(), 1u);
  http_.SendCode(0, 200);
  ASSERT_EQ(connected_with_.size(), 1u);
  EXPECT_EQ(connected_with_[0], stored);
}

TEST_F(PushNotificationManagerTest, NotificationReachesHostAfterItsAck) {
  ack_reply_.reset();  // acks answered by hand
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  http_.SendChunk(0, StreamFrame({VersionMessage("m1", "/t/a", "41"),
                                  VersionMessage("m2", "/t/b", "7")}));
  ASSERT_EQ(http_.request_count(), 2u);  // one ack in flight
  EXPECT_THAT(notifications_, IsEmpty());
  http_.Answer(1, HttpReply::Ok());
  http_.Answer(2, HttpReply::Ok());
  EXPECT_THAT(notifications_, ElementsAre("/t/a@42", "/t/b@8"));
  EXPECT_THAT(failures_, IsEmpty());
}

// Stored auth data comes from the host and can be large: a burst of
// notifications queued behind one acknowledgement must not copy it per
// notification.
TEST_F(PushNotificationManagerTest, QueuedAcksShareOneCopyOfTheAuthData) {
  constexpr size_t kTokenBytes = 256 * 1024;
  constexpr int kFrames = 10;
  constexpr int kMessagesPerFrame = 10;
  ack_reply_.reset();  // the first ack stays in flight
  TellanAuthData data = FreshAuthData();
  data.token.set_value(std::string(kTokenBytes, 't'));
  Start(data);
  http_.SendCode(0, 200);
  const size_t before = BytesInUse();
  for (int f = 0; f < kFrames; ++f) {
    std::vector<testing::PushMessage> messages;
    for (int m = 0; m < kMessagesPerFrame; ++m) {
      const std::string id = "m" + std::to_string(f * kMessagesPerFrame + m);
      messages.push_back(VersionMessage(id, "/t/" + id, "1"));
    }
    http_.SendChunk(0, StreamFrame(messages));
  }
  ASSERT_EQ(manager_->tellan().pending_ack_count(),
            size_t{kFrames * kMessagesPerFrame - 1});
  // The one request in flight carries the token; the queue holds none.
  EXPECT_LT(BytesInUse(), before + 4 * kTokenBytes);
}

TEST_F(PushNotificationManagerTest, FailedAckIsDeliveredThenReconnects) {
  ack_reply_ = HttpReply::WithCode(503);
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  http_.SendChunk(0, StreamFrame({VersionMessage("m1", "/t/a", "1")}));
  EXPECT_THAT(notifications_, ElementsAre("/t/a@2"));
  ASSERT_EQ(executor_.pending_count(), 1u);
  EXPECT_EQ(executor_.delay(0), absl::Seconds(1));
  EXPECT_TRUE(
      Logged("Tellan failed with error Status::TEMPORARILY_UNAVAILABLE, "
             "schedule retry"));
  EXPECT_TRUE(Logged("Scheduling HandleStatus with delay 1000 (ms)"));
}

struct LimitCase {
  int64_t max_retries;
  int failures;
  int retries_scheduled;
  bool gives_up;
};

class RetryLimitTest : public PushNotificationManagerTest,
                       public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RetryLimitTest, RetriesUntilTheLimitThenReportsFailure) {
  const LimitCase& c = GetParam();
  Start(FreshAuthData(), c.max_retries);
  int scheduled = 0;
  for (int i = 0; i < c.failures; ++i) {
    FailStream();
    if (executor_.idle()) break;
    ++scheduled;
    executor_.AdvanceAndRunDue(executor_.delay(0));
  }
  EXPECT_EQ(scheduled, c.retries_scheduled);
  if (c.gives_up) {
    EXPECT_THAT(failures_, ElementsAre(vessa::lx::TEMPORARILY_UNAVAILABLE));
    EXPECT_TRUE(Logged(
        "Tellan failed with error Status::TEMPORARILY_UNAVAILABLE and "
        "exceeded maximum number of retries (" +
        std::to_string(c.max_retries) + "), stop"));
    EXPECT_EQ(manager_->current_backoff_delay(), absl::ZeroDuration());
  } else {
    EXPECT_THAT(failures_, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, RetryLimitTest,
                         ::testing::Values(LimitCase{-1, 25, 25, false},
                                           LimitCase{0, 1, 0, true},
                                           LimitCase{2, 3, 2, true}));

TEST_F(PushNotificationManagerTest, HealthyStreamResetsCountAndBackoffASubscriptionDoesNot) {
  Start(FreshAuthData(), /*max_retries=*/2);
  std::vector<absl::Duration> delays;
  for (int round = 0; round < 2; ++round) {
    FailStream();
    delays.push_back(executor_.delay(0));
    executor_.AdvanceAndRunDue(executor_.delay(0));
    FailStream();
    delays.push_back(executor_.delay(0));
    executor_.AdvanceAndRunDue(executor_.delay(0));
    http_.SendCode(LastStream(), 200);  // success: the count is reset
    clock_.Advance(absl::Seconds(1));   // open for the back-off start: healthy
  }
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Seconds(2),
                                  absl::Seconds(1), absl::Seconds(2)));
  EXPECT_THAT(failures_, IsEmpty());

  // A subscription's success leaves the road's delay as it is.
  FailStream();
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  FailStream();
  EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(2));
  std::vector<Status> subscribed;
  manager_->SubscribeToMyVessa("access", "subscriber",
                               [&](Status s) { subscribed.push_back(s); });
  executor_.AdvanceAndRunDue(absl::Seconds(10));
  EXPECT_THAT(subscribed, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(2));
}

// How a failing push service treats every stream it is asked for.
enum class Fault {
  kStreamCode401,
  kStreamCode403,
  kStreamCode404,
  kAckCode401,     // the stream delivers, the acknowledgement is refused
  kInstantDrain,   // 200 and an empty body
  kResetAfter200,  // 200, then the connection is cut
};

std::string FaultName(const ::testing::TestParamInfo<Fault>& info) {
  static const char* const kNames[] = {"StreamCode401", "StreamCode403",
                                       "StreamCode404", "AckCode401",
                                       "InstantDrain",  "ResetAfter200"};
  return kNames[static_cast<int>(info.param)];
}

class ServiceFaultTest : public PushNotificationManagerTest,
                         public ::testing::WithParamInterface<Fault> {
 protected:
  void Serve(size_t stream) {
    switch (GetParam()) {
      case Fault::kStreamCode401:
        return http_.Answer(stream, HttpReply::WithCode(401));
      case Fault::kStreamCode403:
        return http_.Answer(stream, HttpReply::WithCode(403));
      case Fault::kStreamCode404:
        return http_.Answer(stream, HttpReply::WithCode(404));
      case Fault::kAckCode401:
        http_.SendCode(stream, 200);
        return http_.SendChunk(stream,
                               StreamFrame({VersionMessage("m", "/t/a", "1")}));
      case Fault::kInstantDrain:
        return http_.Answer(stream, HttpReply::Ok());
      case Fault::kResetAfter200:
        http_.SendCode(stream, 200);
        return http_.Complete(stream, vessa::lx::NETWORK_TRANSPORT_ERROR);
    }
  }
};

TEST_P(ServiceFaultTest, RetriesWaitForAGrowingBackoff) {
  if (GetParam() == Fault::kAckCode401) ack_reply_ = HttpReply::WithCode(401);
  Start(FreshAuthData());
  std::vector<bool> served;
  for (int tick = 0; tick < 1200; ++tick) {  // two minutes
    http_.CompleteCancelledRequests();
    for (size_t s : Streams()) {
      served.resize(http_.request_count());
      if (served[s] || http_.request(s).completed()) continue;
      served[s] = true;
      Serve(s);
    }
    executor_.AdvanceAndRunDue(absl::Milliseconds(100));
  }
  // At most one stream per back-off step: steps of 1, 2 and 4 s, then of
  // the 8 s limit, fit 17 times into two minutes.
  EXPECT_LE(Streams().size(), 18u);
  EXPECT_GE(Streams().size(), 10u);  // and the road keeps trying
  EXPECT_LE(CountRequests("/register"), 18u);
  EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(8));
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceFaultTest,
                         ::testing::Values(Fault::kStreamCode401,
                                           Fault::kStreamCode403,
                                           Fault::kStreamCode404,
                                           Fault::kAckCode401,
                                           Fault::kInstantDrain,
                                           Fault::kResetAfter200),
                         FaultName);

// A stream that ends normally is re-opened at once only once it proved
// healthy: an acknowledgement of one of its messages succeeded while it
// was open, or it stayed open for the back-off start. Otherwise its end is
// a failure, and one retry stands for everything that failed with it.
struct DrainCase {
  const char* name;
  bool open_for_backoff_start;  // else it delivers one message
  int ack_code;                 // the reply to that message's acknowledgement
  bool ack_after_drain;         // the acknowledgement is answered late
  bool reopened_at_once;
};

class StreamHealthTest : public PushNotificationManagerTest,
                         public ::testing::WithParamInterface<DrainCase> {};

TEST_P(StreamHealthTest, DrainedStreamIsReopenedAtOnceOnlyOnceProvedHealthy) {
  const DrainCase& c = GetParam();
  ack_reply_ = HttpReply::WithCode(c.ack_code);
  if (c.ack_after_drain) ack_reply_.reset();
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  if (c.open_for_backoff_start) {
    clock_.Advance(absl::Seconds(1));
  } else {
    http_.SendChunk(0, StreamFrame({VersionMessage("m1", "/t/a", "1")}));
  }
  http_.Complete(0, vessa::lx::SUCCESS);  // drained
  if (c.ack_after_drain) http_.Answer(1, HttpReply::WithCode(c.ack_code));
  if (!c.open_for_backoff_start) {
    EXPECT_THAT(notifications_, ElementsAre("/t/a@2"));
  }
  if (c.reopened_at_once) {
    EXPECT_EQ(Streams().size(), 2u);
    EXPECT_TRUE(executor_.idle());
  } else {
    EXPECT_EQ(Streams().size(), 1u);
    ASSERT_EQ(executor_.pending_count(), 1u);
    EXPECT_EQ(executor_.delay(0), absl::Seconds(1));
    executor_.AdvanceAndRunDue(absl::Seconds(1));
    EXPECT_EQ(Streams().size(), 2u);
    EXPECT_TRUE(executor_.idle());
  }
  if (c.reopened_at_once) {
    EXPECT_THAT(connections_, ElementsAre(vessa::lx::SUCCESS));
  } else {
    EXPECT_THAT(connections_, ElementsAre(vessa::lx::SUCCESS,
                                          vessa::lx::TEMPORARILY_UNAVAILABLE));
  }
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Drains, StreamHealthTest,
    ::testing::Values(
        DrainCase{"OpenForTheBackoffStart", true, 200, false, true},
        DrainCase{"AckSucceeded", false, 200, false, true},
        DrainCase{"AckFailed", false, 503, false, false},
        DrainCase{"AckRefused", false, 401, false, false},
        DrainCase{"AckSucceededAfterTheDrain", false, 200, true, false},
        DrainCase{"AckFailedAfterTheDrain", false, 503, true, false},
        DrainCase{"AckRefusedAfterTheDrain", false, 401, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's calls (F: the service fails the live stream, leaving a retry
// posted; R: Restart; P: PurgeAuthData), made one after the other before
// the stream has ended: the road ends as the last of them asks, and
// nothing posted for the earlier ones changes that later.
struct HostCallsCase {
  std::string calls;
  size_t checkins;
  size_t unregisters;
  size_t streams;      // opened in all
  bool live_stream;    // one is open at the end
};

class HostCallsTest : public PushNotificationManagerTest,
                      public ::testing::WithParamInterface<HostCallsCase> {};

TEST_P(HostCallsTest, RoadEndsAsTheLastCallAsks) {
  const HostCallsCase& c = GetParam();
  Start(FreshAuthData());  // reused: no checkin
  http_.SendCode(0, 200);
  std::vector<Status> purged;
  for (const char call : c.calls) {
    if (call == 'F') FailStream();
    if (call == 'R') manager_->Restart();
    if (call == 'P') {
      manager_->PurgeAuthData(FreshAuthData(), /*max_retries=*/0,
                              [&](Status s) { purged.push_back(s); });
    }
  }
  for (int i = 0; i < 5; ++i) {
    http_.CompleteCancelledRequests();
    executor_.AdvanceAndRunDue(absl::Seconds(30));
  }
  EXPECT_EQ(CountRequests("/checkin"), c.checkins);
  size_t unregisters = 0;
  for (size_t i = 0; i < http_.request_count(); ++i) {
    if (absl::StrContains(http_.request(i).body, "delete=1")) ++unregisters;
  }
  EXPECT_EQ(unregisters, c.unregisters);
  EXPECT_EQ(Streams().size(), c.streams);
  size_t live = 0;
  for (size_t i : http_.PendingRequests()) {
    if (IsConnect(http_.request(i)) && !http_.request(i).cancel_requested()) {
      ++live;
    }
  }
  EXPECT_EQ(live, c.live_stream ? 1u : 0u);
  EXPECT_EQ(purged, std::vector<Status>(
                        std::count(c.calls.begin(), c.calls.end(), 'P'),
                        vessa::lx::SUCCESS));
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HostCallsTest,
    ::testing::Values(HostCallsCase{std::string(50, 'R'), 1, 0, 2, true},
                      HostCallsCase{"RP", 0, 1, 1, false},
                      HostCallsCase{"PR", 1, 1, 2, true},
                      HostCallsCase{"RPR", 1, 1, 2, true},
                      HostCallsCase{"FR", 1, 0, 2, true},
                      HostCallsCase{"FP", 0, 1, 1, false}),
    [](const auto& info) {
      return info.param.calls.size() > 3 ? std::string("RestartBurst")
                                         : info.param.calls;
    });

// A host that subscribes while the service refuses it: each initialization
// the back-off after the refusal brings cancels the subscriptions still
// waiting for a token, and what comes back of them (cancelled, or granted
// later) must not shorten that back-off. The service refuses as long as
// the host subscribes, and then accepts again.
enum class SubscribingHost {
  // Every registration is refused; the host restarts and subscribes on each
  // AUTH_ERROR it hears.
  kRestartsAndSubscribesOnAuthError,
  // Every stream is refused; the host subscribes once, and again whenever a
  // subscription comes back CANCELLED.
  kResubscribesWhatIsCancelled,
};

struct SubscribingHostCase {
  const char* name;
  SubscribingHost host;
  bool subscribes;  // else the same host without its subscriptions
};

class SubscribingHostTest
    : public PushNotificationManagerTest,
      public ::testing::WithParamInterface<SubscribingHostCase> {
 protected:
  void Subscribe() {
    const size_t call = subscribed_.size();
    subscribed_.emplace_back();
    manager_->SubscribeToMyVessa("access", "subscriber", [this, call](Status s) {
      subscribed_[call].push_back(s);
      if (s == vessa::lx::CANCELLED &&
          GetParam().host == SubscribingHost::kResubscribesWhatIsCancelled) {
        Subscribe();
      }
    });
  }

  // What each subscription call got, in call order.
  std::vector<std::vector<Status>> subscribed_;
};

TEST_P(SubscribingHostTest, SubscriptionsLeaveTheBackoffAfterARefusalGrowing) {
  const SubscribingHostCase& c = GetParam();
  const bool refuses_registrations =
      c.host == SubscribingHost::kRestartsAndSubscribesOnAuthError;
  if (refuses_registrations) {
    register_reply_ = HttpReply::WithCode(401);
    on_connection_ = [this, &c](Status s) {
      if (s != vessa::lx::AUTH_ERROR) return;
      manager_->Restart();
      if (c.subscribes) Subscribe();
    };
    Start();
  } else {
    connect_reply_ = HttpReply::WithCode(401);
    Start(FreshAuthData());
    if (c.subscribes) Subscribe();
  }
  executor_.AdvanceAndRunDue(absl::Seconds(20));
  // Refused at 0, 1, 3, 7 and 15 s: back-off steps of 1, 2, 4 and 8 s (the
  // limit), as without subscriptions.
  if (refuses_registrations) {
    EXPECT_EQ(CountRequests("/checkin"), 5u);
    EXPECT_EQ(CountRequests("/register"), 5u);
  } else {
    EXPECT_EQ(Streams().size(), 5u);
    EXPECT_EQ(CountRequests("/register"), 4u);  // no token after a refusal
  }
  EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(8));

  // The service accepts again: the road connects once the back-off is due,
  // and the subscription waiting then is served.
  register_reply_ = HttpReply::Ok("token=tok");
  connect_reply_.reset();
  executor_.AdvanceAndRunDue(absl::Seconds(8));
  ASSERT_EQ(Streams().size(), refuses_registrations ? 1u : 6u);
  http_.SendCode(LastStream(), 200);
  EXPECT_EQ(connections_.back(), vessa::lx::SUCCESS);
  EXPECT_EQ(manager_->tellan().state(), Tellan::State::kConnected);
  executor_.AdvanceAndRunDue(absl::Seconds(30));
  if (c.subscribes) {
    ASSERT_FALSE(subscribed_.empty());
    EXPECT_THAT(subscribed_.back(), ElementsAre(vessa::lx::SUCCESS));
    // Each earlier one was served, or cancelled by an initialization.
    for (size_t call = 0; call + 1 < subscribed_.size(); ++call) {
      EXPECT_THAT(subscribed_[call],
                  ElementsAre(::testing::AnyOf(vessa::lx::SUCCESS,
                                               vessa::lx::CANCELLED)))
          << call;
    }
    EXPECT_THAT(subscribed_, Contains(ElementsAre(vessa::lx::CANCELLED)));
  }
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SubscribingHostTest,
    ::testing::Values(
        SubscribingHostCase{"RestartsAndSubscribesOnAuthError",
                            SubscribingHost::kRestartsAndSubscribesOnAuthError, true},
        SubscribingHostCase{"RestartsOnAuthError",
                            SubscribingHost::kRestartsAndSubscribesOnAuthError, false},
        SubscribingHostCase{"ResubscribesWhatIsCancelled",
                            SubscribingHost::kResubscribesWhatIsCancelled, true},
        SubscribingHostCase{"StreamRefused",
                            SubscribingHost::kResubscribesWhatIsCancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });

// While the road backs off from a refused stream, what comes of a
// subscription leaves the delay as it is: the next refusal waits twice as
// long. The back-off starts at 30 s, so that the subscription ends first.
enum class SubscriptionEnd {
  kGranted,
  kWaitsForTheNetwork,
  kCancelledByAStart,  // a Start from nothing, which goes at once
};

std::string SubscriptionEndName(
    const ::testing::TestParamInfo<SubscriptionEnd>& info) {
  static const char* const kNames[] = {"Granted", "WaitsForTheNetwork",
                                       "CancelledByAStart"};
  return kNames[static_cast<int>(info.param)];
}

class SubscriptionDuringAuthBackoffTest
    : public PushNotificationManagerTest,
      public ::testing::WithParamInterface<SubscriptionEnd> {};

TEST_P(SubscriptionDuringAuthBackoffTest, LeavesTheDelayAsItIs) {
  PushNotificationManagerOptions options = TestOptions();
  options.exponential_backoff_start = absl::Seconds(30);
  options.exponential_backoff_limit = absl::Seconds(240);
  Make(options);
  connect_reply_ = HttpReply::WithCode(401);
  Start(FreshAuthData());
  ASSERT_EQ(manager_->current_backoff_delay(), absl::Seconds(30));
  std::vector<Status> subscribed;
  if (GetParam() == SubscriptionEnd::kWaitsForTheNetwork) {
    network_.SetOnline(false);
    subscription_reply_ =
        HttpReply::TransportFailure(vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
  }
  manager_->SubscribeToMyVessa("access", "subscriber",
                               [&](Status s) { subscribed.push_back(s); });
  if (GetParam() == SubscriptionEnd::kCancelledByAStart) {
    clock_.Advance(absl::Seconds(2));  // steps taken at once grow less
    manager_->Start(TellanAuthData(), -1, nullptr, nullptr, nullptr);
    EXPECT_THAT(subscribed, ElementsAre(vessa::lx::CANCELLED));
    EXPECT_EQ(CountRequests("/checkin"), 1u);  // at once
    EXPECT_EQ(Streams().size(), 2u);
  } else {
    executor_.AdvanceAndRunDue(absl::Seconds(20));
    EXPECT_EQ(CountRequests("perusertopics"), 1u);
    EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(30));
    subscription_reply_ = HttpReply::Ok("{}");
    network_.SetOnline(true);
    executor_.AdvanceAndRunDue(absl::Seconds(10));
    EXPECT_EQ(Streams().size(), 2u);
  }
  EXPECT_EQ(manager_->current_backoff_delay(), absl::Seconds(60));
  if (GetParam() == SubscriptionEnd::kGranted) {
    EXPECT_THAT(subscribed, ElementsAre(vessa::lx::SUCCESS));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SubscriptionDuringAuthBackoffTest,
                         ::testing::Values(SubscriptionEnd::kGranted,
                                           SubscriptionEnd::kWaitsForTheNetwork,
                                           SubscriptionEnd::kCancelledByAStart),
                         SubscriptionEndName);

// Once the road has recovered from a refused stream (a stream open long
// enough to prove healthy), subscriptions are paced as on a road that never
// failed: a 503 waits the first step, and a success starts their delay
// over, even while the stream stays quiet.
TEST_F(PushNotificationManagerTest, SubscriptionsAfterARecoveredRefusalArePacedAfresh) {
  connect_reply_ = HttpReply::WithCode(401);
  Start(FreshAuthData());
  executor_.AdvanceAndRunDue(absl::Seconds(20));
  ASSERT_EQ(manager_->current_backoff_delay(), absl::Seconds(8));
  connect_reply_.reset();
  executor_.AdvanceAndRunDue(absl::Seconds(8));
  http_.SendCode(LastStream(), 200);
  ASSERT_EQ(connections_.back(), vessa::lx::SUCCESS);
  executor_.AdvanceAndRunDue(absl::Seconds(60));  // quiet, and healthy
  ASSERT_EQ(manager_->tellan().state(), Tellan::State::kConnected);

  std::vector<absl::Duration> retry_delays;
  for (int call = 0; call < 2; ++call) {
    subscription_reply_ = HttpReply::WithCode(503);
    std::vector<Status> subscribed;
    manager_->SubscribeToMyVessa("access", "subscriber",
                                 [&](Status s) { subscribed.push_back(s); });
    // Until its token lets the request out and the 503 comes back.
    const size_t sent = CountRequests("perusertopics");
    for (int step = 0; step < 600 && CountRequests("perusertopics") == sent;
         ++step) {
      executor_.AdvanceAndRunDue(absl::Milliseconds(100));
    }
    ASSERT_EQ(CountRequests("perusertopics"), sent + 1) << call;
    retry_delays.push_back(manager_->subscription_backoff_delay());
    subscription_reply_ = HttpReply::Ok("{}");
    executor_.AdvanceAndRunDue(absl::Seconds(30));
    EXPECT_THAT(subscribed, ElementsAre(vessa::lx::SUCCESS)) << call;
    EXPECT_EQ(manager_->subscription_backoff_delay(), absl::ZeroDuration()) << call;
  }
  EXPECT_THAT(retry_delays, ElementsAre(absl::Seconds(1), absl::Seconds(1)));
  EXPECT_EQ(Streams().size(), 6u);
}

// A failing service, and what a host or the network does beside it over two
// minutes: whatever that is, the service sees no more checkins,
// registrations or streams than 1.5 times what the same service sees from a
// road on a steady network that does nothing beside, and the road connects
// once the service accepts again, and then restarts at once.
enum class Refusal { kRegistration401, kStream401, kStream503, kAck401 };

enum class Beside {
  kNothing,
  kNetworkFlapping,   // offline, then online again, every `period`
  kSubscribing,       // the host subscribes every `period`, and is granted
  kSubscribingOnEveryReport,  // whenever on_connection reports anything
  kAckPastTheStart,   // a stream delivers only once open past the start
  // The host restarts whenever on_connection reports a failure: each retry
  // is then a whole initialization, so its checkins and registrations are
  // held to the steady road's attempts.
  kRestartingOnEveryFailure,
};

struct PacingCase {
  const char* name;
  Refusal refusal;
  bool host_restarts;  // on every AUTH_ERROR, as the README shows
  Beside beside;
  absl::Duration period = absl::ZeroDuration();
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

// One road, the service behind it and the host in front of it, on a manual
// clock; it counts what the service saw (nothing reaches it offline).
class PacedRoad {
 public:
  PacedRoad(const PacingCase& c, Beside beside)
      : refusal_(c.refusal), beside_(beside), period_(c.period) {
    http_.SetResponder([this](const ScriptedHttpClient::Request& r) {
      return Respond(r);
    });
    // The README's timings: 1 s, doubling up to a minute.
    PushNotificationManagerOptions options = TestOptions();
    options.exponential_backoff_limit = absl::Seconds(60);
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_, &clock_);
    const auto on_connection = [this, restarts = c.host_restarts](
                                   Status s, const TellanAuthData&) {
      last_connection_ = s;
      if (restarts && s == vessa::lx::AUTH_ERROR) manager_->Restart();
      if (beside_ == Beside::kSubscribingOnEveryReport) Subscribe();
      if (beside_ == Beside::kRestartingOnEveryFailure && s != vessa::lx::SUCCESS) {
        manager_->Restart();
      }
    };
    manager_->Start(refusal_ == Refusal::kRegistration401 ? TellanAuthData()
                                                         : FreshAuthData(),
                    -1, on_connection, [](const std::string&, int64_t) {},
                    [this](Status s) { failures_.push_back(s); });
  }

  // Runs for `window` in steps of 100 ms.
  void Run(absl::Duration window) {
    for (absl::Duration t; t < window; t += absl::Milliseconds(100)) {
      if (period_ > absl::ZeroDuration() && t > absl::ZeroDuration() &&
          t % period_ == absl::ZeroDuration()) {
        if (beside_ == Beside::kNetworkFlapping) network_.SetOnline(!network_.online());
        if (beside_ == Beside::kSubscribing) Subscribe();
      }
      http_.CompleteCancelledRequests();
      Serve();
      executor_.AdvanceAndRunDue(absl::Milliseconds(100));
    }
  }
  void Accept() {
    refusing_ = false;
    network_.SetOnline(true);
  }
  void Restart() { manager_->Restart(); }

  size_t seen(const std::string& needle) const {
    size_t n = 0;
    for (const auto& [i, sent] : sent_at_) {
      n += absl::StrContains(http_.request(i).context.url, needle);
    }
    return n;
  }
  bool connected() const {
    return last_connection_ == vessa::lx::SUCCESS &&
           manager_->tellan().state() == Tellan::State::kConnected;
  }
  const std::vector<Status>& failures() const { return failures_; }

 private:
  // Offline, the host's client fails a request at once, unsent; the
  // service answers the others a step later, as one across the internet.
  std::optional<HttpReply> Respond(const ScriptedHttpClient::Request&) {
    if (!network_.online()) {
      return HttpReply::TransportFailure(vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
    }
    sent_at_.emplace(http_.request_count() - 1, clock_.Now());
    return std::nullopt;
  }

  // The whole reply to a request; none for a stream it keeps open.
  std::optional<HttpReply> Reply(const std::string& url) const {
    if (absl::EndsWith(url, "/checkin")) return HttpReply::Ok(CheckinReply());
    if (absl::EndsWith(url, "/register")) {
      if (refusing_ && refusal_ == Refusal::kRegistration401) {
        return HttpReply::WithCode(401);
      }
      return HttpReply::Ok("token=tok");
    }
    if (absl::StrContains(url, ":ack")) {
      if (refusing_ && refusal_ == Refusal::kAck401) return HttpReply::WithCode(401);
      return HttpReply::Ok();
    }
    if (absl::StrContains(url, "perusertopics")) return HttpReply::Ok("{}");
    if (refusing_ && refusal_ == Refusal::kStream401) return HttpReply::WithCode(401);
    if (refusing_ && refusal_ == Refusal::kStream503) return HttpReply::WithCode(503);
    return std::nullopt;
  }

  // Answers what has waited a step. An open stream gets its 200; while
  // acknowledgements are refused it delivers one message too, at once or
  // once it has been open past the back-off start.
  void Serve() {
    for (size_t i : http_.PendingRequests()) {
      const ScriptedHttpClient::Request& r = http_.request(i);
      if (r.completed() || r.cancel_requested() || !sent_at_.count(i) ||
          DurationBetween(clock_.Now(), sent_at_[i]) < absl::Milliseconds(100)) {
        continue;
      }
      if (!opened_at_.count(i)) {
        if (std::optional<HttpReply> reply = Reply(r.context.url)) {
          http_.Answer(i, std::move(*reply));
          continue;
        }
        opened_at_.emplace(i, clock_.Now());
        http_.SendCode(i, 200);
      }
      if (!refusing_ || refusal_ != Refusal::kAck401 || messaged_.count(i)) continue;
      const absl::Duration open = DurationBetween(clock_.Now(), opened_at_[i]);
      if (beside_ == Beside::kAckPastTheStart && open <= absl::Seconds(1)) continue;
      messaged_.insert(i);
      http_.SendChunk(i, StreamFrame({VersionMessage("m", "/t/a", "1")}));
    }
  }

  void Subscribe() {
    manager_->SubscribeToMyVessa("access", "subscriber", [](Status) {});
  }

  const Refusal refusal_;
  const Beside beside_;
  const absl::Duration period_;
  bool refusing_ = true;
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  ScriptedHttpClient http_;
  // When the service got each request it saw, and opened each stream.
  std::map<size_t, SteadyClock::TimePoint> sent_at_;
  std::map<size_t, SteadyClock::TimePoint> opened_at_;
  std::set<size_t> messaged_;
  std::optional<Status> last_connection_;
  std::vector<Status> failures_;
  std::unique_ptr<PushNotificationManager> manager_;  // last: goes first
};

class PacingTest : public ::testing::TestWithParam<PacingCase> {
 protected:
  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
};

TEST_P(PacingTest, AFailingServiceSeesTheScheduleWhateverGoesOnBeside) {
  const PacingCase& c = GetParam();
  PacedRoad steady(c, Beside::kNothing);
  PacedRoad beside(c, c.beside);
  steady.Run(absl::Minutes(2));
  beside.Run(absl::Minutes(2));
  const size_t attempts = steady.seen(
      c.refusal == Refusal::kRegistration401 ? "/register" : ":connectDownstream");
  for (const char* kind : {"/checkin", "/register", ":connectDownstream"}) {
    const size_t allowed = c.beside == Beside::kRestartingOnEveryFailure
                               ? attempts
                               : steady.seen(kind);
    EXPECT_LE(beside.seen(kind) * 2, allowed * 3) << kind;
  }
  // The road kept trying, and the host's subscriptions were granted.
  EXPECT_GE(attempts, 6u);
  if (c.beside == Beside::kSubscribing || c.beside == Beside::kSubscribingOnEveryReport) {
    EXPECT_GE(beside.seen("perusertopics"), 5u);
  }
  EXPECT_THAT(beside.failures(), IsEmpty());

  beside.Accept();
  beside.Run(absl::Seconds(70));  // the back-off's limit and more
  EXPECT_TRUE(beside.connected());
  // A healthy road owes nothing: a Restart checks in once the stream it
  // stops has ended, within a step, where a back-off would take seconds.
  beside.Accept();  // online, for a network still flapping
  const size_t checkins = beside.seen("/checkin");
  beside.Restart();
  beside.Run(absl::Milliseconds(100));
  EXPECT_GT(beside.seen("/checkin"), checkins);
}

INSTANTIATE_TEST_SUITE_P(
    Beside, PacingTest,
    ::testing::Values(
        PacingCase{"RegistrationsRefusedNetworkFlappingEvery3s",
                   Refusal::kRegistration401, true, Beside::kNetworkFlapping,
                   absl::Seconds(3)},
        PacingCase{"RegistrationsRefusedNetworkFlappingEvery10s",
                   Refusal::kRegistration401, true, Beside::kNetworkFlapping,
                   absl::Seconds(10)},
        PacingCase{"StreamsRefusedNetworkFlappingEvery3s", Refusal::kStream401,
                   false, Beside::kNetworkFlapping, absl::Seconds(3)},
        PacingCase{"StreamOutageNetworkFlappingEvery3s", Refusal::kStream503,
                   false, Beside::kNetworkFlapping, absl::Seconds(3)},
        PacingCase{"StreamOutageSubscriptionsGrantedEvery12s", Refusal::kStream503,
                   false, Beside::kSubscribing, absl::Seconds(12)},
        PacingCase{"StreamOutageHostSubscribingOnEveryReport", Refusal::kStream503,
                   false, Beside::kSubscribingOnEveryReport},
        PacingCase{"AcksRefusedOnAStreamOpenPastTheStart", Refusal::kAck401, false,
                   Beside::kAckPastTheStart},
        PacingCase{"StreamOutageHostRestartingOnEveryFailure", Refusal::kStream503,
                   false, Beside::kRestartingOnEveryFailure},
        PacingCase{"StreamsRefusedHostRestartingOnEveryFailure", Refusal::kStream401,
                   false, Beside::kRestartingOnEveryFailure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushNotificationManagerTest, OfflineIsNotCountedAndResumesOnline) {
  Start(FreshAuthData(), /*max_retries=*/0);
  network_.SetOnline(false);
  for (int i = 0; i < 3; ++i) {
    http_.Complete(LastStream(), vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
    EXPECT_TRUE(executor_.idle());  // waits for the network, no delay
    EXPECT_THAT(failures_, IsEmpty());
    EXPECT_EQ(Streams().size(), static_cast<size_t>(i + 1));
    network_.SetOnline(false);  // an offline report runs nothing
    network_.SetOnline(true);
    EXPECT_EQ(Streams().size(), static_cast<size_t>(i + 2));
    network_.SetOnline(false);
  }
  // Online, the same status is retried after a back-off delay.
  network_.SetOnline(true);
  http_.Complete(LastStream(), vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
  ASSERT_EQ(executor_.pending_count(), 1u);
  EXPECT_EQ(executor_.delay(0), absl::Seconds(1));
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, AuthErrorOnStreamReinitializesWithoutToken) {
  Start(FreshAuthData());
  http_.SendCode(0, 401);
  http_.Complete(0, vessa::lx::SUCCESS);
  // After the back-off start, with the credentials kept: no checkin, a
  // registration, then a new stream.
  EXPECT_EQ(http_.request_count(), 1u);
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  ASSERT_EQ(http_.request_count(), 3u);
  EXPECT_TRUE(absl::EndsWith(http_.request(1).context.url, "/register"));
  EXPECT_TRUE(IsConnect(http_.request(2)));
  EXPECT_THAT(failures_, IsEmpty());
  // The failing code is logged at once; the host hears of the end only.
  EXPECT_THAT(connections_, ElementsAre(vessa::lx::AUTH_ERROR));
}

TEST_F(PushNotificationManagerTest, AuthErrorOfInitialization) {
  // From stored credentials: a fresh initialization from nothing.
  checkin_reply_ = HttpReply::TransportFailure(vessa::lx::AUTH_ERROR);
  register_reply_ = HttpReply::TransportFailure(vessa::lx::AUTH_ERROR);
  TellanAuthData stale = FreshAuthData();
  stale.token.clear_value();
  Start(stale);
  EXPECT_EQ(CountRequests("/register"), 1u);
  EXPECT_EQ(CountRequests("/checkin"), 0u);
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  EXPECT_EQ(CountRequests("/checkin"), 1u);
  // From nothing: the host is told.
  EXPECT_THAT(failures_, ElementsAre(vessa::lx::AUTH_ERROR));
  EXPECT_TRUE(executor_.idle());
}

TEST_F(PushNotificationManagerTest, CancelledGoesToFailureCallbackAtOnce) {
  Start(FreshAuthData(), /*max_retries=*/5);
  http_.Complete(0, vessa::lx::CANCELLED);
  EXPECT_THAT(failures_, ElementsAre(vessa::lx::CANCELLED));
  EXPECT_TRUE(executor_.idle());
}

TEST_F(PushNotificationManagerTest, FrameOverTheLimitIsRetriedNotFinal) {
  Start(FreshAuthData(), /*max_retries=*/-1);
  http_.SendCode(0, 200);
  http_.SendChunk(0, std::string(10001, '\xff'));
  ASSERT_TRUE(http_.request(0).cancel_requested());
  http_.CompleteCancelledRequests();  // as the host ends a cancelled transfer
  EXPECT_THAT(failures_, IsEmpty());
  ASSERT_EQ(executor_.pending_count(), 1u);
  executor_.AdvanceAndRunDue(executor_.delay(0));
  EXPECT_EQ(Streams().size(), 2u);
}

TEST_F(PushNotificationManagerTest, UnnamedStatusTakesTheGenericPath) {
  Start(FreshAuthData());
  http_.Complete(0, static_cast<Status>(300));
  EXPECT_TRUE(Logged("Tellan failed with error Status::, schedule retry"));
  EXPECT_EQ(executor_.pending_count(), 1u);
}

TEST_F(PushNotificationManagerTest, FreshOptionsReportBackoffAssertions) {
  PushNotificationManagerOptions options;
  options.ostrel_stream_base_uri.clear();
  Make(options);
  EXPECT_THAT(metrics_.assertion_ids,
              ElementsAre(0x9E959BBBu, 0x58DAF398u, 0x8FE7DAE5u, 0x8BCAC493u));
  EXPECT_TRUE(Logged(
      "Assertion failed (0x58DAF398): options.exponential_backoff_start != "
      "absl::ZeroDuration()"));
  EXPECT_EQ(network_.is_online_calls, 1);
  EXPECT_TRUE(network_.listener);
}

TEST_F(PushNotificationManagerTest, SecondStartReplacesCallbacks) {
  Start(FreshAuthData());
  metrics_.assertion_ids.clear();
  Start(FreshAuthData());
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0x8B78B3CDu, 0xFF88E280u));
  EXPECT_EQ(http_.request(0).cancel_requested(), true);  // reconnecting
}

TEST_F(PushNotificationManagerTest, EmptyCallbacksAreSkipped) {
  Make();
  manager_->Start(FreshAuthData(), 0, nullptr, nullptr, nullptr);
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0xDA763B6Fu, 0x96E17524u));
  http_.SendCode(0, 200);
  http_.SendChunk(0, StreamFrame({VersionMessage("m1", "/t/a", "1")}));
  FailStream();  // gives up at once: the failure callback is empty too
  EXPECT_TRUE(executor_.idle());
  // Still usable.
  manager_->Restart();
  EXPECT_EQ(CountRequests("/checkin"), 1u);
}

TEST_F(PushNotificationManagerTest, RestartBeforeStartGivesUpQuietly) {
  checkin_reply_ = HttpReply::WithCode(503);
  Make();
  manager_->Restart();
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0x5C2A87C2u, 0x379178C3u));
  EXPECT_TRUE(executor_.idle());  // no limit known: no retry
  EXPECT_TRUE(Logged("exceeded maximum number of retries (0), stop"));
  checkin_reply_ = HttpReply::Ok(CheckinReply());
  Start();
  EXPECT_EQ(Streams().size(), 1u);
}

TEST_F(PushNotificationManagerTest, SubscriptionRetriesUntilItSucceeds) {
  Start(FreshAuthData());
  subscription_reply_ =
      HttpReply::TransportFailure(vessa::lx::NETWORK_TRANSPORT_ERROR);
  std::vector<Status> results;
  manager_->SubscribeToMyVessa("access", "subscriber",
                               [&](Status s) { results.push_back(s); });
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  EXPECT_THAT(results, IsEmpty());
  const size_t attempts = CountRequests("perusertopics");
  EXPECT_GE(attempts, 3u);
  subscription_reply_ = HttpReply::Ok("{}");
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  EXPECT_THAT(results, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(failures_, IsEmpty());
}

// A subscription that fails for good is not retried; the one queued beside
// it is still sent, and each callback runs once.
class FinalSubscriptionFailureTest
    : public PushNotificationManagerTest,
      public ::testing::WithParamInterface<Status> {};

TEST_P(FinalSubscriptionFailureTest, LeavesNoQueuedSubscriptionBehind) {
  Start(FreshAuthData());
  subscription_reply_.reset();  // answered below
  std::vector<std::string> results;
  auto record = [&results](const std::string& name) {
    return [&results, name](Status s) {
      results.push_back(name + ":" + vessa::lx::Status_Name(s));
    };
  };
  manager_->SubscribeToMyVessa("first-token", "subscriber", record("first"));
  manager_->SubscribeToMyVessa("second-token", "subscriber", record("second"));
  auto answer_subscription = [this](HttpReply reply) {
    for (size_t i : http_.PendingRequests()) {
      if (absl::StrContains(http_.request(i).context.url, "perusertopics")) {
        http_.Answer(i, std::move(reply));
        return;
      }
    }
    ADD_FAILURE() << "no subscription request in flight";
  };
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  ASSERT_EQ(CountRequests("perusertopics"), 1u);
  answer_subscription(GetParam() == vessa::lx::AUTH_ERROR
                          ? HttpReply::WithCode(401)
                          : HttpReply::TransportFailure(GetParam()));
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  ASSERT_EQ(CountRequests("perusertopics"), 2u);
  answer_subscription(HttpReply::Ok("{}"));
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  EXPECT_THAT(results,
              ElementsAre("second:" + vessa::lx::Status_Name(GetParam()),
                          "first:SUCCESS"));
  EXPECT_EQ(CountRequests("perusertopics"), 2u);
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(NotRetried, FinalSubscriptionFailureTest,
                         ::testing::Values(vessa::lx::AUTH_ERROR,
                                           vessa::lx::CANCELLED));

TEST_F(PushNotificationManagerTest, AccessTokenNoHeaderCanCarryFailsAtOnce) {
  Start(FreshAuthData());
  std::vector<Status> results;
  auto record = [&](Status s) { results.push_back(s); };
  manager_->SubscribeToMyVessa("at\r\nX-Evil: 1", "subscriber", record);
  manager_->SubscribeToMyVessa("at\xff", "subscriber", record);
  manager_->SubscribeToTeamVessa("at\n", "subscriber", "team", record);
  manager_->UnsubscribeFromTeamVessa(std::string("at\0", 3), "subscriber", "team",
                                     record);
  EXPECT_THAT(results, ElementsAre(vessa::lx::INVALID_ARGUMENT,
                                   vessa::lx::INVALID_ARGUMENT,
                                   vessa::lx::INVALID_ARGUMENT,
                                   vessa::lx::INVALID_ARGUMENT));
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  EXPECT_EQ(CountRequests("perusertopics"), 0u);
  EXPECT_FALSE(Logged("X-Evil"));
}

TEST_F(PushNotificationManagerTest, SubscriptionAssertionsAndTeamTopics) {
  Make();
  auto ignore = [](Status) {};
  manager_->SubscribeToMyVessa("", "", ignore);
  manager_->SubscribeToTeamVessa("", "", "", ignore);
  manager_->UnsubscribeFromTeamVessa("", "", "", ignore);
  EXPECT_THAT(metrics_.assertion_ids,
              ElementsAre(0xE6F941D2u, 0x3E63406Cu, 0xA4B4B456u, 0x4BF34E23u,
                          0x5B29CD9Cu, 0x64A92120u, 0xFB176458u,
                          0x336E5C04u));
}

TEST_F(PushNotificationManagerTest, PurgeWhileOfflineReportsAtOnce) {
  Start(FreshAuthData());
  register_reply_ =
      HttpReply::TransportFailure(vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
  std::vector<Status> results;
  manager_->PurgeAuthData(FreshAuthData(), 3,
                          [&](Status s) { results.push_back(s); });
  http_.CompleteCancelledRequests();  // the stream ends first
  EXPECT_THAT(results, ElementsAre(vessa::lx::UNAVAILABLE_WHILE_OFFLINE));
  EXPECT_TRUE(executor_.idle());
  EXPECT_THAT(connections_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, PurgeRetriesWithItsOwnLimit) {
  Make();
  register_reply_ = HttpReply::WithCode(500);
  std::vector<Status> results;
  manager_->PurgeAuthData(FreshAuthData(), 1,
                          [&](Status s) { results.push_back(s); });
  executor_.AdvanceAndRunDue(absl::Seconds(30));
  EXPECT_EQ(CountRequests("/register"), 2u);
  EXPECT_THAT(results, ElementsAre(vessa::lx::INVALID_ARGUMENT));
}

// A careless host client: the first time it sees one kind of request, it
// completes it twice, or drops it without completing it. The road acts on
// each request once and goes on: it connects, hands on the one message sent
// once, and a later purge reports once.
enum class RequestKind { kCheckin, kRegister, kStream, kAck, kUnregister };

RequestKind KindOf(const ScriptedHttpClient::Request& r) {
  const std::string& url = r.context.url;
  if (absl::EndsWith(url, "/checkin")) return RequestKind::kCheckin;
  if (absl::EndsWith(url, "/register")) {
    return absl::StrContains(r.body, "delete=1") ? RequestKind::kUnregister
                                                 : RequestKind::kRegister;
  }
  if (absl::StrContains(url, ":ack")) return RequestKind::kAck;
  return RequestKind::kStream;
}

struct CarelessHostCase {
  const char* name;
  RequestKind kind;
  int completions;  // 2: completed twice; 0: dropped
  size_t checkins;
  size_t registers;
  size_t unregisters;
  size_t streams;
};

void PrintTo(const CarelessHostCase& c, std::ostream* os) { *os << c.name; }

class CarelessHostTest : public PushNotificationManagerTest,
                         public ::testing::WithParamInterface<CarelessHostCase> {
 protected:
  size_t Count(RequestKind kind) const {
    size_t n = 0;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      if (KindOf(http_.request(i)) == kind) ++n;
    }
    return n;
  }
  // Lets the road run: cancelled transfers end, posted work runs when due,
  // and each new stream gets its 200.
  void Settle() {
    for (int round = 0; round < 8; ++round) {
      http_.CompleteCancelledRequests();
      executor_.AdvanceAndRunDue(absl::Seconds(30));
      for (size_t i : http_.PendingRequests()) {
        if (KindOf(http_.request(i)) == RequestKind::kStream &&
            streams_answered_.insert(i).second) {
          http_.SendCode(i, 200);
        }
      }
    }
  }
  std::optional<size_t> LiveStream() const {
    for (size_t i : http_.PendingRequests()) {
      if (IsConnect(http_.request(i)) && !http_.request(i).cancel_requested()) return i;
    }
    return std::nullopt;
  }

  std::set<size_t> streams_answered_;
};

TEST_P(CarelessHostTest, RoadActsOnceOnEachRequestAndGoesOn) {
  const CarelessHostCase& c = GetParam();
  bool careless = true;
  http_.SetResponder([this, &c, &careless](const ScriptedHttpClient::Request& r) {
    std::optional<HttpReply> reply = Respond(r);
    if (!careless || KindOf(r) != c.kind) return reply;
    careless = false;
    if (!reply) reply = HttpReply::Ok();  // a stream, answered at once
    reply->completions = c.completions;
    return reply;
  });
  Start();
  Settle();
  const std::optional<size_t> stream = LiveStream();
  ASSERT_TRUE(stream.has_value());
  http_.SendChunk(*stream, StreamFrame({VersionMessage("m1", "/t/a", "1")}));
  Settle();
  std::vector<Status> purged;
  ASSERT_FALSE(connected_with_.empty());
  manager_->PurgeAuthData(connected_with_.back(), /*max_retries=*/-1,
                          [&](Status s) { purged.push_back(s); });
  Settle();
  EXPECT_THAT(purged, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(notifications_, ElementsAre("/t/a@2"));
  EXPECT_EQ(Count(RequestKind::kCheckin), c.checkins);
  EXPECT_EQ(Count(RequestKind::kRegister), c.registers);
  EXPECT_EQ(Count(RequestKind::kUnregister), c.unregisters);
  EXPECT_EQ(Count(RequestKind::kStream), c.streams);
  EXPECT_THAT(http_.PendingRequests(), IsEmpty());
  EXPECT_TRUE(executor_.idle());
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CarelessHostTest,
    ::testing::Values(
        CarelessHostCase{"CheckinCompletedTwice", RequestKind::kCheckin, 2, 1, 1, 1, 1},
        CarelessHostCase{"AckCompletedTwice", RequestKind::kAck, 2, 1, 1, 1, 1},
        CarelessHostCase{"UnregisterCompletedTwice", RequestKind::kUnregister, 2, 1, 1, 1, 1},
        CarelessHostCase{"CheckinDropped", RequestKind::kCheckin, 0, 2, 1, 1, 1},
        CarelessHostCase{"RegisterDropped", RequestKind::kRegister, 0, 1, 2, 1, 1},
        CarelessHostCase{"StreamDropped", RequestKind::kStream, 0, 1, 1, 1, 2},
        CarelessHostCase{"AckDropped", RequestKind::kAck, 0, 1, 1, 1, 2},
        CarelessHostCase{"UnregisterDropped", RequestKind::kUnregister, 0, 1, 1, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushNotificationManagerTest, NothingReachesTheHostAfterDestruction) {
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  FailStream();  // a retry is posted
  ASSERT_EQ(executor_.pending_count(), 1u);
  const size_t requests = http_.request_count();
  const size_t connections = connections_.size();
  manager_.reset();
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  network_.listener(false);  // the host still holds the status callable
  network_.listener(true);
  EXPECT_EQ(http_.request_count(), requests);
  EXPECT_EQ(connections_.size(), connections);
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, CheckinCompletedAfterDestructionSendsNothing) {
  checkin_reply_.reset();  // the host answers later
  Start();
  ASSERT_EQ(http_.request_count(), 1u);
  manager_.reset();
  http_.Answer(0, HttpReply::Ok(CheckinReply()));
  EXPECT_EQ(http_.request_count(), 1u);
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, DestructionCancelsTheLiveStream) {
  Start(FreshAuthData());
  http_.SendCode(0, 200);
  manager_.reset();
  EXPECT_TRUE(http_.request(0).cancel_requested());
  http_.SendChunk(0, StreamFrame({VersionMessage("m1", "/t/a", "1")}));
  http_.Complete(0, vessa::lx::CANCELLED);
  EXPECT_EQ(http_.request_count(), 1u);  // no ack for a stream nobody holds
  EXPECT_THAT(connections_, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(failures_, IsEmpty());
}

// The host may drop the manager from any callback, also from one that a
// network report, a back-off retry, a subscription grant or a restart that
// cancels waiting subscriptions runs: the frame that ran it must not touch
// the manager afterwards (the sanitizer build sees any such touch).
enum class Runner {
  kNetworkReport,
  kBackoffRetry,
  kSubscriptionGrant,
  kRestartCancellingSubscriptions,
};

class DroppedFromCallbackTest
    : public PushNotificationManagerTest,
      public ::testing::WithParamInterface<Runner> {};

TEST_P(DroppedFromCallbackTest, TheRunnerLeavesTheGoneManagerAlone) {
  int dropped = 0;
  auto drop = [this, &dropped](Status) {
    ++dropped;
    manager_.reset();
  };
  Make();
  auto ignore_connection = [](Status, const TellanAuthData&) {};
  auto ignore_notification = [](const std::string&, int64_t) {};
  switch (GetParam()) {
    case Runner::kNetworkReport:
      // The checkin finds the device offline and waits for the network;
      // once it is back the retry fails for good inside the report.
      network_.SetOnline(false);
      checkin_reply_ =
          HttpReply::TransportFailure(vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
      manager_->Start(TellanAuthData(), 0, ignore_connection,
                      ignore_notification, drop);
      checkin_reply_ = HttpReply::WithCode(503);
      network_.SetOnline(true);
      break;
    case Runner::kBackoffRetry:
      checkin_reply_ = HttpReply::WithCode(503);
      manager_->Start(TellanAuthData(), 1, ignore_connection,
                      ignore_notification, drop);
      executor_.AdvanceAndRunDue(absl::Seconds(60));
      break;
    case Runner::kSubscriptionGrant:
      subscription_reply_ = HttpReply::WithCode(401);
      manager_->SubscribeToMyVessa("access", "subscriber", drop);
      executor_.AdvanceAndRunDue(absl::Seconds(60));
      break;
    case Runner::kRestartCancellingSubscriptions:
      manager_->SubscribeToMyVessa("access", "subscriber", drop);
      manager_->SubscribeToMyVessa("access", "subscriber", drop);
      manager_->Restart();  // the first cancelled callback drops it
      break;
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(manager_, nullptr);
  // What the host still holds does nothing now.
  network_.SetOnline(false);
  network_.SetOnline(true);
  executor_.AdvanceAndRunDue(absl::Minutes(5));
  EXPECT_EQ(dropped, 1);
}

INSTANTIATE_TEST_SUITE_P(Runners, DroppedFromCallbackTest,
                         ::testing::Values(Runner::kNetworkReport,
                                           Runner::kBackoffRetry,
                                           Runner::kSubscriptionGrant,
                                           Runner::kRestartCancellingSubscriptions));

}  // namespace
}  // namespace invalidations
}  // namespace orbin
