// A host that calls into the manager from inside its callbacks, the natural
// place to react: a call made there is a new call that waits its turn, and
// the road ends as the last call asks. The push service here answers the
// registration requests one at a time, as the test settles them, and keeps
// the registrations it holds, so that a registration the road leaves
// behind shows.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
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

class ReentrantHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Initialize(log_);
    Logger::SetLogLevel("*", LogLevel::kNone);
    // Subscriptions and acknowledgements are answered at once; the
    // registration requests wait for Settle, streams for the test.
    http_.SetResponder(
        [](const ScriptedHttpClient::Request& r) -> std::optional<HttpReply> {
          if (KindOf(r) == Kind::kSubscription) return HttpReply::Ok("{}");
          if (KindOf(r) == Kind::kAck) return HttpReply::Ok();
          return std::nullopt;
        });
    manager_ = std::make_unique<PushNotificationManager>(
        TestOptions(), &network_, &metrics_, &executor_, &http_, &clock_);
  }
  void TearDown() override {
    manager_.reset();
    Logger::ClearLogLevel("*");
    Logger::Initialize(nullptr);
  }

  void Start(const TellanAuthData& auth_data = TellanAuthData(),
             int64_t max_retries = -1) {
    manager_->Start(
        auth_data, max_retries,
        [this](Status s, const TellanAuthData& d) {
          connections_.push_back(s);
          if (s == vessa::lx::SUCCESS) connected_with_ = d;
          if (on_connection_) std::exchange(on_connection_, nullptr)(s);
        },
        [](const std::string&, int64_t) {},
        [this](Status s) { failures_.push_back(s); });
  }
  void PurgeConnectedDevice(std::vector<Status>* results,
                            int64_t max_retries = 0) {
    manager_->PurgeAuthData(connected_with_, max_retries,
                            [results](Status s) { results->push_back(s); });
  }

  // Answers the checkin and registration requests, never finding two of
  // them pending at once, ends the streams the road stopped and lets
  // posted work run, until the road is calm.
  void Settle() {
    for (int round = 0; round < 200; ++round) {
      http_.CompleteCancelledRequests();
      std::vector<size_t> owed;
      for (size_t i : http_.PendingRequests()) {
        const Kind kind = KindOf(http_.request(i));
        if (kind == Kind::kCheckin || kind == Kind::kRegister ||
            kind == Kind::kUnregister) {
          owed.push_back(i);
        }
      }
      if (owed.empty()) {
        if (executor_.idle()) return;
        executor_.AdvanceAndRunDue(absl::Seconds(30));
        continue;
      }
      ASSERT_EQ(owed.size(), 1u) << "two initializations or purges at once";
      Answer(owed[0]);
    }
    FAIL() << "the road never calmed down";
  }

  void Answer(size_t i) {
    const ScriptedHttpClient::Request& r = http_.request(i);
    switch (KindOf(r)) {
      case Kind::kCheckin:
        http_.Answer(i, HttpReply::Ok(CheckinReply(
                            absl::StrCat("dev", ++checkins_))));
        return;
      case Kind::kRegister:
        registered_.insert(DeviceOf(r));
        http_.Answer(i, HttpReply::Ok("token=tok"));
        return;
      case Kind::kUnregister: {
        const std::string device = DeviceOf(r);
        std::deque<int>& plan = unregister_codes_[device];
        const int code = plan.empty() ? 200 : plan.front();
        if (plan.size() > 1) plan.pop_front();
        if (code == 200) registered_.erase(device);
        http_.Answer(i, HttpReply::WithCode(code, "token=tok"));
        return;
      }
      default:
        return;
    }
  }

  std::vector<std::string> LiveStreams() const { return testing::LiveStreams(http_); }
  // Connects the stream that is open, or fails it as a 503 does.
  void ConnectLiveStream() {
    for (size_t i : http_.PendingRequests()) {
      if (KindOf(http_.request(i)) == Kind::kConnect) http_.SendCode(i, 200);
    }
  }
  void FailLiveStream() { testing::FailStreams(http_); }
  // Registrations the service holds for devices no stream ever used: what
  // an initialization that a later call superseded left behind.
  std::set<std::string> UnusedRegistrations() const {
    std::set<std::string> unused = registered_;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      if (KindOf(http_.request(i)) == Kind::kConnect) {
        unused.erase(DeviceOf(http_.request(i)));
      }
    }
    return unused;
  }
  // Whether anything was sent after the last unregistration that would
  // bring the road back.
  bool RoadRaisedAfterLastPurge() const {
    bool raised = false;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      const Kind kind = KindOf(http_.request(i));
      if (kind == Kind::kUnregister) raised = false;
      if (kind == Kind::kCheckin || kind == Kind::kRegister ||
          kind == Kind::kConnect) {
        raised = true;
      }
    }
    return raised;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  ScriptedHttpClient http_;
  std::unique_ptr<PushNotificationManager> manager_;
  int checkins_ = 0;
  std::set<std::string> registered_;
  // Codes the unregistration of a device gets, in turn; the last stays.
  std::map<std::string, std::deque<int>> unregister_codes_;
  std::vector<Status> connections_;
  TellanAuthData connected_with_;
  // What the host does from its next connection callback.
  std::function<void(Status)> on_connection_;
  std::vector<Status> failures_;
};

// A host that subscribes again whenever its subscription is cancelled, as
// it must after a restart: the call that cancelled it returns, each
// subscription call gets one callback, and the last one is served.
class ResubscribeFromCancelledTest
    : public ReentrantHostTest,
      public ::testing::WithParamInterface<char> {};

TEST_P(ResubscribeFromCancelledTest, CallReturnsAndTheNewSubscriptionIsServed) {
  Start();
  Settle();
  ConnectLiveStream();
  // Each subscription call's results; a bound keeps a road that cancels
  // every new subscription at once from spinning for ever.
  std::vector<std::vector<Status>> results;
  std::function<void()> subscribe = [&] {
    const size_t call = results.size();
    results.emplace_back();
    manager_->SubscribeToMyVessa("access", "subscriber", [&, call](Status s) {
      results[call].push_back(s);
      if (s == vessa::lx::CANCELLED && results.size() < 20) subscribe();
    });
  };
  subscribe();
  std::vector<Status> purged;
  if (GetParam() == 'R') {
    manager_->Restart();
  } else {
    PurgeConnectedDevice(&purged);
  }
  ASSERT_LT(results.size(), 20u) << "every new subscription was cancelled";
  Settle();
  ASSERT_GE(results.size(), 2u);
  for (size_t call = 0; call + 1 < results.size(); ++call) {
    EXPECT_THAT(results[call], ElementsAre(vessa::lx::CANCELLED)) << call;
  }
  EXPECT_THAT(results.back(), ElementsAre(vessa::lx::SUCCESS));
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Calls, ResubscribeFromCancelledTest,
                         ::testing::Values('R', 'P'),
                         [](const auto& info) {
                           return info.param == 'R' ? "Restart" : "Purge";
                         });

// A host that restarts (R) or purges (P) from the callback of a
// subscription that its own earlier call (R or P) cancelled. The
// subscription was made before that call, or while the call waited for
// the stream to end, and so is cancelled when the call starts.
class CallFromCancelledSubscriptionTest
    : public ReentrantHostTest,
      public ::testing::WithParamInterface<std::tuple<char, char, bool>> {};

TEST_P(CallFromCancelledSubscriptionTest, RoadEndsAsTheInnerCallAsks) {
  const auto [outer, inner, while_waiting] = GetParam();
  Start();
  Settle();
  ConnectLiveStream();
  std::vector<Status> subscribed;
  std::vector<Status> purged;
  const auto call = [&](char kind) {
    if (kind == 'R') {
      manager_->Restart();
    } else {
      PurgeConnectedDevice(&purged);
    }
  };
  const auto subscribe = [&] {
    manager_->SubscribeToMyVessa("access", "subscriber", [&](Status s) {
      subscribed.push_back(s);
      if (s == vessa::lx::CANCELLED) call(inner);
    });
  };
  if (!while_waiting) subscribe();
  call(outer);
  if (while_waiting) subscribe();
  Settle();

  EXPECT_THAT(subscribed, ElementsAre(vessa::lx::CANCELLED));
  EXPECT_EQ(purged, std::vector<Status>((outer == 'P') + (inner == 'P'),
                                        vessa::lx::SUCCESS));
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
  EXPECT_THAT(failures_, IsEmpty());
  if (inner == 'R') {
    EXPECT_EQ(LiveStreams().size(), 1u);
    EXPECT_THAT(UnusedRegistrations(), IsEmpty());
  } else {
    // Signed out: nothing registers or connects after the purge.
    EXPECT_THAT(LiveStreams(), IsEmpty());
    EXPECT_THAT(registered_, IsEmpty());
    EXPECT_FALSE(RoadRaisedAfterLastPurge());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallFromCancelledSubscriptionTest,
    ::testing::Combine(::testing::Values('R', 'P'), ::testing::Values('R', 'P'),
                       ::testing::Bool()),
    [](const auto& info) {
      return absl::StrCat(std::string(1, std::get<0>(info.param)),
                          std::string(1, std::get<1>(info.param)),
                          std::get<2>(info.param) ? "SubscribedWhileWaiting"
                                                  : "SubscribedBefore");
    });

// Restart, then Start with stored auth data before the restart is done
// (while the stream stops, or while its initialization runs): the road
// ends connected with the stored auth data, which the connection callback
// reports, and the restart's registration is not left behind.
class RestartThenStartTest : public ReentrantHostTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(RestartThenStartTest, ConnectsWithTheStoredAuthData) {
  const bool initialization_running = GetParam();
  const TellanAuthData stored = FreshAuthData();
  Start(stored);
  ConnectLiveStream();
  // When the stream fails, nothing runs when the restart comes.
  if (initialization_running) FailLiveStream();
  manager_->Restart();
  Start(stored);
  Settle();
  ASSERT_THAT(LiveStreams(), ElementsAre(stored.credentials.client_id()));
  ConnectLiveStream();
  EXPECT_EQ(connections_.back(), vessa::lx::SUCCESS);
  EXPECT_EQ(connected_with_, stored);
  EXPECT_THAT(UnusedRegistrations(), IsEmpty());
  EXPECT_THAT(failures_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Moments, RestartThenStartTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "InitializationRunning"
                                             : "StreamStopping";
                         });

// A purge made while a restart's initialization runs covers the device
// that initialization registers: its unregistration is retried by the
// purge's rules, and the purge reports SUCCESS only once it is gone.
struct AddedPurgeCase {
  const char* name;
  std::deque<int> codes;  // the added unregistration's, in turn
  std::vector<Status> results;
  bool left_registered;
  friend void PrintTo(const AddedPurgeCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class AddedPurgeTest : public ReentrantHostTest,
                       public ::testing::WithParamInterface<AddedPurgeCase> {};

TEST_P(AddedPurgeTest, IsPartOfTheHostsPurge) {
  const AddedPurgeCase& c = GetParam();
  Start();
  Settle();
  ConnectLiveStream();
  FailLiveStream();  // a retry is posted; nothing runs
  manager_->Restart();  // once that retry is due, checks in: the device "dev2"
  executor_.AdvanceAndRunDue(absl::Seconds(1));
  unregister_codes_["dev2"] = c.codes;
  std::vector<Status> purged;
  PurgeConnectedDevice(&purged, /*max_retries=*/1);
  Settle();
  EXPECT_EQ(purged, c.results);
  EXPECT_EQ(registered_.count("dev2"), c.left_registered ? 1u : 0u);
  EXPECT_EQ(registered_.count("dev1"), 0u);
  EXPECT_THAT(LiveStreams(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AddedPurgeTest,
    ::testing::Values(
        AddedPurgeCase{"UnavailableThenOk", {503, 200}, {vessa::lx::SUCCESS},
                       false},
        AddedPurgeCase{"UnavailableForGood",
                       {503},
                       {vessa::lx::INVALID_ARGUMENT},  // a refused form
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The manager has judged a connection result (counted it, reset or grown
// the back-off) before the host hears of it: a host that starts again from
// its connection callback starts from a road that counted the success.
TEST_F(ReentrantHostTest, ResultIsCountedBeforeTheHostHearsOfIt) {
  Start(FreshAuthData(), /*max_retries=*/1);
  FailLiveStream();  // the one retry allowed
  executor_.AdvanceAndRunDue(absl::Seconds(30));
  on_connection_ = [this](Status s) {
    if (s == vessa::lx::SUCCESS) Start(FreshAuthData(), /*max_retries=*/1);
  };
  ConnectLiveStream();  // the success resets the count
  Settle();
  FailLiveStream();  // the new start's stream fails once: retried
  Settle();
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_EQ(LiveStreams().size(), 1u);
}

}  // namespace
}  // namespace invalidations
}  // namespace orbin
