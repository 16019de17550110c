// A host whose own objects fail inside the calls the push road makes into
// them: an HTTP client whose Execute raises, having dropped the request or
// having completed it, and an executor that refuses to post. A raise counts
// as the failure of what the call was for, handled by the road's ordinary
// rules, and then reaches whoever ran the step. The service here answers
// the registration requests one at a time, as the test settles them, and
// keeps the registrations it holds.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/invalidations/push_notification_manager.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/push_requests.h"
#include "orbin/invalidations/testing/push_test_data.h"
#include "orbin/invalidations/testing/recording_metrics_delegate.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/clock.h"

namespace orbin {
namespace invalidations {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using orbin::testing::HttpReply;
using orbin::testing::ScriptedHttpClient;
using testing::CheckinReply;
using testing::FakeNetworkDelegate;
using testing::FreshAuthData;
using testing::RecordingMetricsDelegate;
using testing::TestOptions;
using vessa::lx::Status;

using Kind = testing::PushRequestKind;
using testing::DeviceOf;
using testing::KindOf;

// How the host client's Execute raises: having dropped the request
// unanswered, or once it has completed it.
enum class Raise { kDroppingIt, kAfterCompletingIt };

// Public: the test tables below drive it from their steps.
class RaisingHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    Logger::Initialize(log_);
    Logger::SetLogLevel("*", LogLevel::kNone);
    // Acknowledgements and subscriptions are answered at once (unless
    // subscriptions are held); the registration requests wait for the
    // test, streams too.
    http_.SetResponder([this](const ScriptedHttpClient::Request& r) -> std::optional<HttpReply> {
      if (raising_ && *raising_ == KindOf(r)) {
        raising_.reset();
        if (raise_ == Raise::kDroppingIt) return HttpReply::DroppedThenRaised();
        HttpReply reply = ServiceReply(r);
        reply.raises = true;
        return reply;
      }
      if (KindOf(r) == Kind::kAck ||
          (KindOf(r) == Kind::kSubscription && !hold_subscriptions_)) {
        return ServiceReply(r);
      }
      return std::nullopt;
    });
    manager_ = std::make_shared<PushNotificationManager>(TestOptions(), &network_, &metrics_,
                                                         &executor_, &http_, &clock_);
    manager_->SetKeepAlive([manager = std::weak_ptr<PushNotificationManager>(manager_)] {
      return Steps::OwnerHold{Steps::OwnerHold::Fate::kLives, manager.lock()};
    });
  }
  void TearDown() override {
    manager_.reset();
    Logger::ClearLogLevel("*");
    Logger::Initialize(nullptr);
  }

  void Start(const TellanAuthData& auth_data = TellanAuthData()) {
    manager_->Start(
        auth_data, /*max_retries=*/-1,
        [this](Status s, const TellanAuthData& d) {
          connections_.push_back(s);
          if (s == vessa::lx::SUCCESS) connected_with_ = d;
        },
        [](const std::string&, int64_t) {},
        [this](Status s) { failures_.push_back(s); });
  }
  void Purge(const TellanAuthData& auth_data) {
    manager_->PurgeAuthData(auth_data, /*max_retries=*/-1,
                            [this](Status s) { purged_.push_back(s); });
  }
  void Subscribe() {
    const size_t call = subscribed_.size();
    subscribed_.emplace_back();
    manager_->SubscribeToMyVessa("access", "subscriber",
                                 [this, call](Status s) { subscribed_[call].push_back(s); });
  }

  // The service's answer: a new device for each checkin; registrations
  // kept, unregistrations forgotten, answered with `code`.
  HttpReply ServiceReply(const ScriptedHttpClient::Request& r, int code = 200) {
    switch (KindOf(r)) {
      case Kind::kCheckin:
        if (code != 200) return HttpReply::WithCode(code);
        return HttpReply::Ok(CheckinReply(absl::StrCat("dev", ++checkins_)));
      case Kind::kRegister:
        if (code == 200) registered_.insert(DeviceOf(r));
        return HttpReply::WithCode(code, "token=tok");
      case Kind::kUnregister:
        if (code == 200) registered_.erase(DeviceOf(r));
        return HttpReply::WithCode(code, "token=tok");
      case Kind::kConnect:
        return HttpReply::WithCode(code);  // a stream that ends at once
      case Kind::kAck:
        return HttpReply::WithCode(code);
      case Kind::kSubscription:
        return HttpReply::WithCode(code, "{}");
    }
    return HttpReply::WithCode(code);
  }

  // The one checkin, registration or unregistration pending, answered with
  // `code`; false when there is none. Two at once fail the test.
  bool AnswerOne(int code = 200) {
    std::vector<size_t> owed;
    for (size_t i : http_.PendingRequests()) {
      const Kind kind = KindOf(http_.request(i));
      if (kind == Kind::kCheckin || kind == Kind::kRegister || kind == Kind::kUnregister) {
        owed.push_back(i);
      }
    }
    EXPECT_LE(owed.size(), 1u) << "two initializations or purges at once";
    if (owed.empty()) return false;
    http_.Answer(owed[0], ServiceReply(http_.request(owed[0]), code));
    return true;
  }
  // Answers the registration requests, gives each new stream its 200,
  // ends the streams the road stopped and lets posted work run, until the
  // road is calm.
  void Settle() {
    for (int round = 0; round < 200; ++round) {
      http_.CompleteCancelledRequests();
      if (AnswerOne()) continue;
      ConnectNewStreams();
      if (executor_.idle()) return;
      executor_.AdvanceAndRunDue(absl::Seconds(30));
    }
    FAIL() << "the road never calmed down";
  }
  void ConnectNewStreams() {
    for (size_t i : http_.PendingRequests()) {
      if (KindOf(http_.request(i)) == Kind::kConnect && connected_streams_.insert(i).second) {
        http_.SendCode(i, 200);
      }
    }
  }
  // Fails the open stream the way a 503 does.
  void FailLiveStream() { testing::FailStreams(http_); }
  std::vector<std::string> LiveStreams() const { return testing::LiveStreams(http_); }
  size_t Count(Kind kind) const {
    size_t n = 0;
    for (size_t i = 0; i < http_.request_count(); ++i) n += KindOf(http_.request(i)) == kind;
    return n;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  ScriptedHttpClient http_;
  std::shared_ptr<PushNotificationManager> manager_;
  // The next request of this kind makes Execute raise, as `raise_` says.
  std::optional<Kind> raising_;
  Raise raise_ = Raise::kDroppingIt;
  bool hold_subscriptions_ = false;
  int checkins_ = 0;
  std::set<std::string> registered_;
  std::set<size_t> connected_streams_;
  std::vector<Status> connections_;
  TellanAuthData connected_with_;
  std::vector<Status> failures_;
  std::vector<Status> purged_;
  std::vector<std::vector<Status>> subscribed_;
};

// Execute raises for the request a call, a waiting call, a retry or a
// pacing token sends. That request fails (or, completed first, stands), the
// road goes on by its rules, every host call gets its callback once, the
// road ends as the last call asks, and the exception reaches whoever ran
// the step that sent the request.
struct RaiseCase {
  const char* name;
  // Brings the road to the moment.
  std::function<void(RaisingHostTest&)> prepare;
  Kind raising;
  // Runs the step that sends it.
  std::function<void(RaisingHostTest&)> step;
  bool ends_purged;
  friend void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }
};

class RaisingClientTest
    : public RaisingHostTest,
      public ::testing::WithParamInterface<std::tuple<RaiseCase, Raise>> {};

TEST_P(RaisingClientTest, RequestFailsOrStandsAndTheRoadGoesOn) {
  const auto& [c, raise] = GetParam();
  c.prepare(*this);
  raising_ = c.raising;
  raise_ = raise;
  EXPECT_THROW(c.step(*this), std::runtime_error);
  EXPECT_FALSE(raising_.has_value()) << "the request was not sent";
  Settle();

  EXPECT_THAT(failures_, IsEmpty());  // no retry was refused
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
  for (const std::vector<Status>& results : subscribed_) {
    EXPECT_THAT(results, ElementsAre(vessa::lx::SUCCESS));
  }
  if (c.ends_purged) {
    EXPECT_THAT(purged_, ElementsAre(vessa::lx::SUCCESS));
    EXPECT_THAT(LiveStreams(), IsEmpty());
    EXPECT_THAT(registered_, IsEmpty());
  } else {
    EXPECT_THAT(purged_, IsEmpty());
    EXPECT_EQ(LiveStreams().size(), 1u);
    ASSERT_FALSE(connections_.empty());
    EXPECT_EQ(connections_.back(), vessa::lx::SUCCESS);
  }
}

RaiseCase StartsCheckin() {
  return {"StartsCheckin", [](RaisingHostTest&) {}, Kind::kCheckin,
          [](RaisingHostTest& t) { t.Start(); }, false};
}
RaiseCase StartsStream() {
  return {"StartsStream", [](RaisingHostTest&) {}, Kind::kConnect,
          [](RaisingHostTest& t) { t.Start(FreshAuthData()); }, false};
}
// The stream stops first; the waiting call starts when it has ended.
RaiseCase WaitingRestartsCheckin() {
  return {"WaitingRestartsCheckin",
          [](RaisingHostTest& t) {
            t.Start();
            t.Settle();
            t.manager_->Restart();
          },
          Kind::kCheckin, [](RaisingHostTest& t) { t.http_.CompleteCancelledRequests(); },
          false};
}
RaiseCase WaitingPurgesUnregistration() {
  return {"WaitingPurgesUnregistration",
          [](RaisingHostTest& t) {
            t.Start();
            t.Settle();
            t.Purge(t.connected_with_);
          },
          Kind::kUnregister, [](RaisingHostTest& t) { t.http_.CompleteCancelledRequests(); },
          true};
}
// A purge covering two registrations (the device connected, and the one a
// restart registered meanwhile): the first unregistration raises.
RaiseCase FirstOfTwoUnregistrations() {
  return {"FirstOfTwoUnregistrations",
          [](RaisingHostTest& t) {
            t.Start();
            t.Settle();
            t.FailLiveStream();  // a retry is posted; nothing runs
            t.manager_->Restart();  // waits for that retry's back-off
            t.executor_.AdvanceAndRunDue(absl::Seconds(1));
            t.AnswerOne();  // the checkin of a second device
            t.Purge(t.connected_with_);
          },
          Kind::kUnregister, [](RaisingHostTest& t) { t.AnswerOne(); }, true};
}
RaiseCase RetriedCheckin() {
  return {"RetriedCheckin",
          [](RaisingHostTest& t) {
            t.Start();
            t.AnswerOne(503);
          },
          Kind::kCheckin,
          [](RaisingHostTest& t) { t.executor_.AdvanceAndRunDue(absl::Seconds(30)); }, false};
}
RaiseCase RetriedRegistration() {
  return {"RetriedRegistration",
          [](RaisingHostTest& t) {
            t.Start();
            t.AnswerOne();
            t.AnswerOne(503);
          },
          Kind::kRegister,
          [](RaisingHostTest& t) { t.executor_.AdvanceAndRunDue(absl::Seconds(30)); }, false};
}
RaiseCase RetriedStream() {
  return {"RetriedStream",
          [](RaisingHostTest& t) {
            t.Start(FreshAuthData());
            t.FailLiveStream();
          },
          Kind::kConnect,
          [](RaisingHostTest& t) { t.executor_.AdvanceAndRunDue(absl::Seconds(30)); }, false};
}
// Two subscriptions wait for the pacing token; the newest goes out with it.
RaiseCase PacingToken() {
  return {"PacingToken",
          [](RaisingHostTest& t) {
            t.Start();
            t.Settle();
            t.Subscribe();
            t.Subscribe();
          },
          Kind::kSubscription,
          [](RaisingHostTest& t) { t.executor_.AdvanceAndRunDue(absl::Seconds(30)); }, false};
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RaisingClientTest,
    ::testing::Combine(::testing::Values(StartsCheckin(), StartsStream(),
                                         WaitingRestartsCheckin(),
                                         WaitingPurgesUnregistration(),
                                         FirstOfTwoUnregistrations(), RetriedCheckin(),
                                         RetriedRegistration(), RetriedStream(), PacingToken()),
                       ::testing::Values(Raise::kDroppingIt, Raise::kAfterCompletingIt)),
    [](const auto& info) {
      return absl::StrCat(std::get<0>(info.param).name,
                          std::get<1>(info.param) == Raise::kDroppingIt ? "Dropped"
                                                                        : "Completed");
    });

// The checkin completed inside Execute before it raised, and the host signs
// out while the registration it led to is in flight: the purge waits for
// it, then unregisters the device, so nothing stays registered and no two
// registration requests are ever in flight at once.
TEST_F(RaisingHostTest, SignOutWhileTheRegistrationOfARaisedCheckinRuns) {
  raising_ = Kind::kCheckin;
  raise_ = Raise::kAfterCompletingIt;
  EXPECT_THROW(Start(), std::runtime_error);
  ASSERT_EQ(Count(Kind::kRegister), 1u);
  Purge(TellanAuthData());
  Settle();
  EXPECT_THAT(purged_, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(registered_, IsEmpty());
  EXPECT_THAT(LiveStreams(), IsEmpty());
  EXPECT_EQ(Count(Kind::kConnect), 0u);
}

// A stream whose Execute raised has failed: the next call finds no stream
// to stop (no assertion, no "should_disconnect_ is null"), and a purge made
// then works.
TEST_F(RaisingHostTest, ACallAfterARaisedStreamFindsItEnded) {
  Logger::SetLogLevel("*", LogLevel::kInfo);
  raising_ = Kind::kConnect;
  EXPECT_THROW(Start(FreshAuthData()), std::runtime_error);
  EXPECT_THAT(connections_, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
  Purge(FreshAuthData());
  Settle();
  EXPECT_THAT(purged_, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
  for (const std::string& line : log_->texts()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("should_disconnect_ is null")));
  }
}

// The executor refuses to post a retry: the flow gives up, reported once
// through the callback the call's failures go to, and the road takes the
// next host call as usual.
struct RefusedRetryCase {
  const char* name;
  std::function<void(RaisingHostTest&)> prepare;
  // Fails the request whose retry the executor refuses.
  std::function<void(RaisingHostTest&)> fail;
  // What the host hears: failures, purge results, subscription results.
  std::vector<Status> failures;
  std::vector<Status> purged;
  std::vector<Status> subscribed;
  friend void PrintTo(const RefusedRetryCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedRetryTest : public RaisingHostTest,
                         public ::testing::WithParamInterface<RefusedRetryCase> {};

TEST_P(RefusedRetryTest, GivesTheFlowUpAndTheNextCallWorks) {
  const RefusedRetryCase& c = GetParam();
  c.prepare(*this);
  executor_.set_refusal([] { return true; });
  EXPECT_THROW(c.fail(*this), std::runtime_error);
  executor_.set_refusal(nullptr);
  hold_subscriptions_ = false;
  EXPECT_EQ(executor_.refusals(), 1);
  EXPECT_EQ(failures_, c.failures);
  EXPECT_EQ(purged_, c.purged);
  const std::vector<Status> subscribed =
      subscribed_.empty() ? std::vector<Status>() : subscribed_.back();
  EXPECT_EQ(subscribed, c.subscribed);
  EXPECT_TRUE(executor_.idle());
  manager_->Restart();
  Settle();
  EXPECT_EQ(LiveStreams().size(), 1u);
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, RefusedRetryTest,
    ::testing::Values(
        RefusedRetryCase{"Initialization", [](RaisingHostTest& t) { t.Start(); },
                         [](RaisingHostTest& t) { t.AnswerOne(503); },
                         {vessa::lx::INVALID_ARGUMENT},  // a refused reply
                         {},
                         {}},
        RefusedRetryCase{"Stream",
                         [](RaisingHostTest& t) {
                           t.Start();
                           t.Settle();
                         },
                         [](RaisingHostTest& t) { t.FailLiveStream(); },
                         {vessa::lx::TEMPORARILY_UNAVAILABLE}, {}, {}},
        RefusedRetryCase{"Purge",
                         [](RaisingHostTest& t) {
                           t.Start();
                           t.Settle();
                           t.Purge(t.connected_with_);
                           t.http_.CompleteCancelledRequests();
                         },
                         [](RaisingHostTest& t) { t.AnswerOne(503); },
                         {},
                         {vessa::lx::INVALID_ARGUMENT},  // a refused form
                         {}},
        RefusedRetryCase{"Subscription",
                         [](RaisingHostTest& t) {
                           t.Start();
                           t.Settle();
                           t.hold_subscriptions_ = true;
                           t.Subscribe();
                           t.executor_.AdvanceAndRunDue(absl::Seconds(12));  // its token
                         },
                         [](RaisingHostTest& t) {
                           const size_t request = t.http_.PendingRequests().back();
                           t.http_.Answer(request, HttpReply::WithCode(503));
                         },
                         {},
                         {},
                         {vessa::lx::TEMPORARILY_UNAVAILABLE}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request dropped inside Execute fails through a task; when the executor
// refuses that task, the request fails at once instead, and the refusal
// reaches whoever ran the step.
TEST_F(RaisingHostTest, ADroppedRequestWhoseFailureCannotBePostedFailsAtOnce) {
  HttpReply dropped = HttpReply::TransportFailure(vessa::lx::SUCCESS);
  dropped.completions = 0;
  http_.QueueReply(dropped);
  bool refused = false;
  executor_.set_refusal([&refused] { return !std::exchange(refused, true); });
  EXPECT_THROW(Start(), std::runtime_error);
  EXPECT_EQ(executor_.pending_count(), 1u);  // the checkin's retry
  Settle();
  EXPECT_EQ(Count(Kind::kCheckin), 2u);
  EXPECT_EQ(LiveStreams().size(), 1u);
  EXPECT_THAT(failures_, IsEmpty());
}

// The pacing token of a subscription waiting behind a running one cannot be
// posted: the waiting subscription fails unsent and is retried by the
// manager; both calls get their callback once.
TEST_F(RaisingHostTest, ARefusedPacingTokenFailsTheSubscriptionWaitingForIt) {
  Start();
  Settle();
  hold_subscriptions_ = true;
  Subscribe();
  Subscribe();  // served first, newest first
  executor_.AdvanceAndRunDue(absl::Seconds(12));
  ASSERT_EQ(Count(Kind::kSubscription), 1u);
  bool refused = false;
  executor_.set_refusal([&refused] { return !std::exchange(refused, true); });
  const size_t running = http_.PendingRequests().back();
  EXPECT_THROW(http_.Answer(running, HttpReply::Ok("{}")), std::runtime_error);
  EXPECT_THAT(subscribed_[1], ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(subscribed_[0], IsEmpty());  // retried after the back-off
  hold_subscriptions_ = false;
  Settle();
  EXPECT_THAT(subscribed_[0], ElementsAre(vessa::lx::SUCCESS));
  EXPECT_EQ(Count(Kind::kSubscription), 2u);
}

}  // namespace
}  // namespace invalidations
}  // namespace orbin
