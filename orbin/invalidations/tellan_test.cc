/*
 * Exercises the push client by playing its host: a test calls the client, then invokes the
 * callbacks that a fake transport or a scripted HTTP client recorded, and checks state, results
 * and log lines after each step. The shared fixture gathers statuses and notifications in arrival
 * order, so one comparison covers content, order and number of calls. Parameterised fixtures
 * repeat a scenario over kinds of calls, piled-up sequences, message versions and request shapes.
 * Streams and acknowledgements advance when a test completes them; subscriptions also need the
 * manual clock to be moved until a token is granted.
 */
#include "orbin/invalidations/tellan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/fake_tellan_implementation.h"
#include "orbin/invalidations/testing/recording_metrics_delegate.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/clock.h"

namespace orbin {
namespace invalidations {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeNetworkDelegate;
using testing::FakeTellanImplementation;
using testing::RecordingMetricsDelegate;
using orbin::testing::HttpReply;
using vessa::lx::Status;
using State = Tellan::State;

// Distinctive enough that finding it in a log line can only mean the registration token was
// written out, which SuccessfulConnectLogsTokenOnlyRedacted checks for.
constexpr char kToken[] = "tok-3f9a1c-secret";

// Fills every field, so that the client accepts the record for a connection. A test that needs
// unusable data starts from this and clears one part, which leaves no doubt about what caused the
// refusal.
TellanAuthData FullAuthData() {
  TellanAuthData data;
  data.credentials.set_client_id("4242");
  data.credentials.set_security_token("77");
  data.credentials.set_version_info("v1");
  data.token.set_value(kToken);
  data.token.set_creation_time_ms(1000);
  return data;
}

// The arguments of one notification callback. The change is the message's version plus one, so
// version "1" is expected here as 2.
struct Notification {
  Status status;
  std::string topic;
  int64_t change;
  bool operator==(const Notification& o) const {
    return status == o.status && topic == o.topic && change == o.change;
  }
};

// The client owns the fake transport, and the fixture owns everything else the client points to.
// Tests reach the transport through impl_, which is valid only as long as tellan_ is.
class TellanTest : public ::testing::Test {
 protected:
  // The log provider and level are set before the client is built, so that even the lines logged
  // at the finest level are there for Logged to search.
  explicit TellanTest(const PushNotificationManagerOptions& options = {}) {
    Logger::Initialize(log_);
    Logger::SetLogLevel("*", LogLevel::kFine);
    auto implementation = std::make_unique<FakeTellanImplementation>();
    // The raw pointer has to be taken before the move in the next statement, which leaves the
    // local unique_ptr null.
    impl_ = implementation.get();
    tellan_ = std::make_unique<Tellan>(options, std::move(implementation),
                                       &network_, &metrics_, &executor_,
                                       &http_, &clock_);
  }
  // The client goes first, while its delegates and the log provider are still in place. The logger
  // is global, so its level and provider are then reset to keep them from reaching into the next
  // test.
  ~TellanTest() override {
    tellan_.reset();
    Logger::ClearLogLevel("*");
    Logger::Initialize(nullptr);
  }

  // The callback captures the fixture and not the client, so a late call after tellan_.reset()
  // would still be recorded and noticed.
  Tellan::StatusCallback RecordStatus() {
    return [this](Status s) { statuses_.push_back(s); };
  }
  Tellan::NotificationCallback RecordNotification() {
    return [this](Status s, const std::string& topic, int64_t change) {
      notifications_.push_back({s, topic, change});
    };
  }
  // Connects and reports success.
  void ConnectAndSucceed(const TellanAuthData& data = FullAuthData()) {
    // The fake leaves the request open, so the client stays in kConnecting until on_connected is
    // called below. That leaves one SUCCESS in statuses_, which later expectations must count or
    // clear.
    tellan_->Connect(data, RecordStatus(), RecordNotification());
    impl_->connect_calls.back().on_connected(vessa::lx::SUCCESS);
  }
  // Names the newest stream at the moment of the call. After a reconnect it means the replacement,
  // so a test that still has to end the earlier stream copies its ConnectCall beforehand.
  FakeTellanImplementation::ConnectCall& LastConnect() {
    return impl_->connect_calls.back();
  }
  void Message(const std::string& id, const std::string& topic,
               const Json::Value& data) {
    // Arrives on the newest stream. When no acknowledgement is in flight, the client sends one
    // before this returns; otherwise the message waits in its queue.
    LastConnect().on_message(id, topic, data);
  }
  static Json::Value Version(const std::string& version) {
    Json::Value data(Json::objectValue);
    // Set as a string, since the transport hands on message data as an object of string members;
    // the client parses the number itself.
    data["version"] = version;
    return data;
  }
  // Searches every line since the log was last cleared. A loop that expects the same text in each
  // round therefore has to clear the log first, or an earlier round would satisfy it.
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_->texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  // Declared ahead of the executor, which is built from it, and of the client, which reads it too:
  // advancing the executor thus also moves the time by which subscriptions are paced.
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  orbin::testing::ScriptedHttpClient http_;
  // Borrowed from tellan_, which owns it; dangling once tellan_ is reset.
  FakeTellanImplementation* impl_;
  // Declared after all the objects it points to, so that reverse destruction would also end it
  // before them.
  std::unique_ptr<Tellan> tellan_;
  std::vector<Status> statuses_;
  std::vector<Notification> notifications_;
};

// A failed initialization falls back to kUninitialized, from where the same client can try again;
// the second half relies on that.
TEST_F(TellanTest, InitializeReportsResultAndSetsState) {
  std::vector<Status> results;
  auto record = [&](Status s, const TellanAuthData&) { results.push_back(s); };
  tellan_->Initialize(TellanAuthData(), record);
  EXPECT_EQ(tellan_->state(), State::kInitializing);
  impl_->initialize_calls[0].callback(vessa::lx::GENERIC_ERROR,
                                      TellanAuthData());
  EXPECT_EQ(tellan_->state(), State::kUninitialized);
  EXPECT_TRUE(Logged("Tellan initialize failure: Status::GENERIC_ERROR"));

  tellan_->Initialize(TellanAuthData(), record);
  EXPECT_EQ(tellan_->state(), State::kInitializing);
  impl_->initialize_calls[1].callback(vessa::lx::SUCCESS, FullAuthData());
  EXPECT_EQ(tellan_->state(), State::kInitialized);
  EXPECT_TRUE(Logged("Tellan successfully initiated."));
  EXPECT_THAT(results, ElementsAre(vessa::lx::GENERIC_ERROR,
                                   vessa::lx::SUCCESS));
}

// The auth data is judged before the transport is asked for anything. AUTH_ERROR arrives before
// Connect returns, no stream is opened, and the client rests in kInitialized although no
// initialization ever ran.
TEST_F(TellanTest, ConnectWithUnusableAuthDataFailsAtOnce) {
  TellanAuthData no_token = FullAuthData();
  no_token.token.clear_value();
  tellan_->Connect(no_token, RecordStatus(), RecordNotification());
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::AUTH_ERROR));
  EXPECT_EQ(tellan_->state(), State::kInitialized);
  EXPECT_THAT(impl_->connect_calls, IsEmpty());
  EXPECT_TRUE(Logged("Tellan connect failure: auth data is not valid"));
}

// The fixture logs at kFine, so the token line does appear. The check for the redacted form proves
// the line was written, without which the absence of the value would prove nothing.
TEST_F(TellanTest, SuccessfulConnectLogsTokenOnlyRedacted) {
  ConnectAndSucceed();
  EXPECT_EQ(tellan_->state(), State::kConnected);
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_TRUE(Logged("Tellan successfully connected."));
  EXPECT_TRUE(Logged("Tellan token = <Redacted>"));
  EXPECT_FALSE(Logged(kToken));
}

// A failing response code does not end the stream by itself. It is only logged, and the callback
// waits for on_error, so the owner gets one failure for the attempt and not two.
TEST_F(TellanTest, FailingResponseCodeLogsThenErrorEndsConnection) {
  tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
  LastConnect().on_connected(vessa::lx::AUTH_ERROR);
  EXPECT_EQ(tellan_->state(), State::kConnecting);
  EXPECT_THAT(statuses_, IsEmpty());
  EXPECT_TRUE(Logged("Tellan connect failure: Status::AUTH_ERROR"));
  LastConnect().on_error(vessa::lx::AUTH_ERROR);
  EXPECT_EQ(tellan_->state(), State::kInitialized);
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::AUTH_ERROR));
  EXPECT_TRUE(Logged("Tellan connection error: Status::AUTH_ERROR"));
  // The flag goes with the stream it belonged to; holding on to it would leave a later disconnect
  // signalling a request that has already ended.
  EXPECT_EQ(tellan_->connection_cancel_flag(), nullptr);
}

TEST_F(TellanTest, DrainReconnectsWithoutSecondSuccess) {
  ConnectAndSucceed();
  // The clock has not moved since the response code and nothing was acknowledged, yet the stream
  // is re-opened at once: with the options used here, zero open time is enough to count as
  // healthy.
  LastConnect().on_drain();
  EXPECT_TRUE(Logged("Tellan connection drained, re-connecting"));
  ASSERT_EQ(impl_->connect_calls.size(), 2u);
  EXPECT_EQ(impl_->connect_calls[1].auth_data, FullAuthData());
  EXPECT_EQ(tellan_->state(), State::kConnecting);
  LastConnect().on_connected(vessa::lx::SUCCESS);
  EXPECT_EQ(tellan_->state(), State::kConnected);
  // Still the one SUCCESS from the first stream. The owner asked for one connection and does not
  // hear of its replacement.
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::SUCCESS));
  // Notifications of the new stream reach the first Connect's callback.
  Message("m1", "t", Version("1"));
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS, "t", 2}));
  // An error, unlike a drain, ends the connection for the owner, so the callback given to the one
  // Connect call is used a second time here.
  LastConnect().on_error(vessa::lx::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::SUCCESS,
                                     vessa::lx::TEMPORARILY_UNAVAILABLE));
  EXPECT_TRUE(metrics_.assertion_ids.empty());
}

// m1 is being acknowledged and m2 waits behind it when the stream times out. The request for m1
// can no longer be taken back, so it runs to its end; m2 is dropped with its unsent
// acknowledgement and is never delivered.
TEST_F(TellanTest, TimeoutIsRecordedAndDropsQueuedAcks) {
  ConnectAndSucceed();
  Message("m1", "t", Version("1"));
  Message("m2", "t", Version("2"));
  EXPECT_EQ(tellan_->pending_ack_count(), 1u);
  LastConnect().on_error(vessa::lx::TIMEOUT_EXCEEDED);
  EXPECT_EQ(network_.connection_timeouts, 1);
  EXPECT_EQ(tellan_->pending_ack_count(), 0u);
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::SUCCESS,
                                     vessa::lx::TIMEOUT_EXCEEDED));
  // The ack in flight still completes and is handed on.
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS, "t", 2}));
  // Still one request after m1 completed: the dropped acknowledgement of m2 did not come back.
  EXPECT_EQ(impl_->ack_calls.size(), 1u);
}

// Initialize, Connect and PurgeAuthData in a connection state all wait for
// the disconnection, then run with the same arguments.
enum class Deferred { kInitialize, kConnect, kPurge };

// Runs the same scenario for the three calls that need the stream gone. The parameter picks the
// call to make and the list of transport requests in which it shows up.
class TellanDisconnectTest : public TellanTest,
                             public ::testing::WithParamInterface<Deferred> {
 protected:
  void RunDeferred() {
    switch (GetParam()) {
      case Deferred::kInitialize:
        tellan_->Initialize(FullAuthData(),
                            [](Status, const TellanAuthData&) {});
        break;
      case Deferred::kConnect:
        tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
        break;
      case Deferred::kPurge:
        tellan_->PurgeAuthData(FullAuthData(), RecordStatus());
        break;
    }
  }
  // Number of requests the deferred calls have caused so far. For kConnect the stream being
  // stopped is itself the first entry, hence the minus one: with the old stream and its
  // replacement recorded, 2 - 1 gives 1.
  size_t Started() const {
    switch (GetParam()) {
      case Deferred::kInitialize: return impl_->initialize_calls.size();
      case Deferred::kConnect: return impl_->connect_calls.size() - 1;
      case Deferred::kPurge: return impl_->purge_calls.size();
    }
    // Not reached for the three enumerators; it gives the function a value on every path.
    return 0;
  }
};

TEST_P(TellanDisconnectTest, DisconnectsFirstFromEveryConnectionState) {
  // Phase 0 makes the call while the stream is connecting, phase 1 while it is connected, and
  // phase 2 while it is already being stopped by an earlier call. One client lives through all
  // three, so only the recorded calls are cleared, and each phase must end with the client free to
  // connect.
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(phase);
    impl_->connect_calls.clear();
    impl_->initialize_calls.clear();
    impl_->purge_calls.clear();
    statuses_.clear();
    log_->Clear();
    tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
    if (phase >= 1) LastConnect().on_connected(vessa::lx::SUCCESS);
    // Drops the SUCCESS of phases 1 and 2, so that the check for silence further down sees only
    // what stopping the stream reports.
    statuses_.clear();
    // A copy, because for kConnect the replacement stream becomes the last call as soon as this
    // one ends.
    FakeTellanImplementation::ConnectCall first = LastConnect();
    if (phase == 2) {
      RunDeferred();  // already disconnecting: waits as well
      EXPECT_EQ(tellan_->state(), State::kDisconnecting);
    }
    RunDeferred();
    EXPECT_EQ(tellan_->state(), State::kDisconnecting);
    EXPECT_TRUE(first.cancel_requested());
    EXPECT_TRUE(Logged("Signaling Tellan connection to disconnect"));
    // Nothing starts on the request to stop alone. The call goes ahead once the host has really
    // ended the stream, which happens in the next statement.
    EXPECT_EQ(Started(), 0u);

    first.on_error(vessa::lx::CANCELLED);
    EXPECT_TRUE(Logged(
        "Tellan connection successfully disconnected, running callback"));
    EXPECT_THAT(statuses_, IsEmpty());  // the connection callback stays quiet
    // Of two Connects or initializations only the later runs; of two
    // purges the second waits for the first to report.
    EXPECT_EQ(Started(), 1u);
    // Back to a known state for the next phase.
    if (GetParam() == Deferred::kConnect) {
      // Ends the replacement stream as well, so that the next phase's Connect finds no stream to
      // wait for.
      LastConnect().on_error(vessa::lx::CANCELLED);
    } else if (GetParam() == Deferred::kInitialize) {
      // Copied out before it runs, since the completion re-enters the client and may add to the
      // list that holds it. The device reported is the one the next phase connects with, so no
      // purge of an unused registration comes in between.
      const auto callback = impl_->initialize_calls.back().callback;
      callback(vessa::lx::SUCCESS, FullAuthData());
    } else {
      // The size is read again on each round on purpose: in phase 2, completing the first purge
      // starts the second, which is appended during the loop. Iterators or a stored size would not
      // cope with that.
      for (size_t i = 0; i < impl_->purge_calls.size(); ++i) {
        const auto callback = impl_->purge_calls[i].callback;
        callback(vessa::lx::GENERIC_ERROR);
      }
      // GENERIC_ERROR from the first purge does not hold back the second, and both report to their
      // own callers.
      EXPECT_EQ(Started(), phase == 2 ? 2u : 1u);
      EXPECT_EQ(tellan_->state(), State::kUninitialized);
    }
  }
  // Covers all phases, including a Connect made straight from kUninitialized, which is thus an
  // allowed start and not a reported one.
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

// Calls that pile up while a stream is being stopped, or while the call
// they wait for runs, run one after another, and end where the last call
// asks the client to be.
struct PiledUpCase {
  // I: Initialize, P: PurgeAuthData, C: Connect, each numbered by its kind.
  // Calls before the "|" are made while the stream stops; those after it
  // while the first call started after the stream's end runs.
  const char* calls;
  // Each entry is the kind of request and a tag from its auth data: the client id for an
  // initialization or purge, the token value for a connect.
  std::vector<std::string> started;  // requests, in the order they start
  std::vector<std::string> results;  // callbacks, in the order they run
  State end_state;
};

// The flag in the tuple chooses how the stopped stream ends: by a drain when true, by a CANCELLED
// error when false. The outcome must be the same both ways.
class TellanPiledUpTest
    : public TellanTest,
      public ::testing::WithParamInterface<std::tuple<PiledUpCase, bool>> {
 protected:
  // Gives every call its own tag so that its request can be recognised: the second 'I' uses client
  // id "i2", the first 'C' token value "c1". Connect keeps the client id of FullAuthData, so it
  // names the same device as the stream before it.
  void Call(char kind) {
    // A missing map entry starts at 0, so numbering begins at 1 for each kind.
    const std::string n = std::to_string(++made_[kind]);
    if (kind == 'I') {
      TellanAuthData data;
      data.credentials.set_client_id("i" + n);
      tellan_->Initialize(data, [this, n](Status s, const TellanAuthData&) {
        results_.push_back("I" + n + ":" + vessa::lx::Status_Name(s));
      });
    } else if (kind == 'P') {
      TellanAuthData data = FullAuthData();
      data.credentials.set_client_id("p" + n);
      tellan_->PurgeAuthData(data, [this, n](Status s) {
        results_.push_back("P" + n + ":" + vessa::lx::Status_Name(s));
      });
    } else {
      TellanAuthData data = FullAuthData();
      data.token.set_value("c" + n);
      // Reports into statuses_ and not results_, which is why no case lists a result for a 'C'.
      // These streams are left unanswered, so statuses_ has to stay empty.
      tellan_->Connect(data, RecordStatus(), RecordNotification());
    }
  }
  // Completes the initialization or purge that runs, if any; never more
  // than one runs. An initialization registers the device "dev-" + its
  // client id.
  bool CompleteRunningCall() {
    // Requests recorded minus requests completed by this helper leaves those still running, which
    // may be one at most across both kinds.
    const size_t initializing = impl_->initialize_calls.size() - initialized_;
    const size_t purging = impl_->purge_calls.size() - purged_;
    EXPECT_LE(initializing + purging, 1u) << "calls ran side by side";
    if (initializing > 0) {
      const auto& call = impl_->initialize_calls[initialized_++];
      TellanAuthData produced = FullAuthData();
      // For the call tagged "i1" this registers "dev-i1", a device no stream has used. A later
      // call for another device must have it purged first, and the expected lists show that as
      // "purge:dev-i1".
      produced.credentials.set_client_id("dev-" +
                                         call.auth_data.credentials.client_id());
      // The counter has moved on and the callback is copied before it is called, because the next
      // waiting call can start inside it and append to the same list.
      const auto callback = call.callback;
      callback(vessa::lx::SUCCESS, produced);
      return true;
    }
    if (purging > 0) {
      const auto callback = impl_->purge_calls[purged_++].callback;
      callback(vessa::lx::SUCCESS);
      return true;
    }
    return false;
  }

  std::map<char, int> made_;
  std::vector<std::string> results_;
  // Counts completed calls and so doubles as the index of the one to complete next; purged_ works
  // the same way.
  size_t initialized_ = 0;
  size_t purged_ = 0;
};

TEST_P(TellanPiledUpTest, RunOneAfterAnotherAndEndAsTheLastAsks) {
  const auto& [piled, drained] = GetParam();
  ConnectAndSucceed();
  FakeTellanImplementation::ConnectCall first = LastConnect();
  // Forgets the opening connect, so that the list holds only what the piled-up calls cause.
  impl_->started.clear();
  statuses_.clear();
  const char* call = piled.calls;
  // Stops at the bar without consuming it. The calls after it are made once the stream has ended
  // and the first waiting call has started.
  for (; *call != '\0' && *call != '|'; ++call) Call(*call);
  EXPECT_TRUE(first.cancel_requested());
  EXPECT_THAT(impl_->started, IsEmpty());  // nothing before the stream ends

  if (drained) {
    // A drain normally re-opens the stream. Here a stop was already asked for, so it has to count
    // as the awaited end, or the waiting calls would never get their turn.
    first.on_drain();  // a normal end just as the client stopped it
  } else {
    first.on_error(vessa::lx::CANCELLED);
  }
  EXPECT_TRUE(Logged(
      "Tellan connection successfully disconnected, running callback"));
  if (*call == '|') {
    // For "I|II", i1 is running at this point. I2 waits, I3 replaces it, and I2 is told CANCELLED
    // at once, which puts its result ahead of I1's SUCCESS.
    for (++call; *call != '\0'; ++call) Call(*call);
  }
  // Completing a call starts the next one inside the callback, so repeating until nothing runs
  // empties the queue. A connect is not completed here, and cases that end in one stay in
  // kConnecting.
  while (CompleteRunningCall()) {
  }
  EXPECT_EQ(impl_->started, piled.started);
  EXPECT_EQ(results_, piled.results);  // each exactly once
  EXPECT_EQ(tellan_->state(), piled.end_state);
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
  EXPECT_THAT(statuses_, IsEmpty());  // the stopped stream reports nothing
}

// Twelve sequences, each with both stream endings, make 24 tests. In "I|P" the client adds the
// purge of dev-i1 by itself: the host made one purge call, so one P1 result covers both requests.
INSTANTIATE_TEST_SUITE_P(
    Calls, TellanPiledUpTest,
    ::testing::Combine(
        ::testing::Values(
            // A burst of restarts: one initialization, with the last data.
            PiledUpCase{"IIIII",
                        {"initialize:i5"},
                        {"I1:CANCELLED", "I2:CANCELLED", "I3:CANCELLED",
                         "I4:CANCELLED", "I5:SUCCESS"},
                        State::kInitialized},
            // Restart, then sign-out: nothing registers again.
            PiledUpCase{"IP",
                        {"purge:p1"},
                        {"I1:CANCELLED", "P1:SUCCESS"},
                        State::kUninitialized},
            // Sign-out, then a new start: once the purge has reported.
            PiledUpCase{"PI",
                        {"purge:p1", "initialize:i1"},
                        {"P1:SUCCESS", "I1:SUCCESS"},
                        State::kInitialized},
            PiledUpCase{"IPI",
                        {"purge:p1", "initialize:i2"},
                        {"I1:CANCELLED", "P1:SUCCESS", "I2:SUCCESS"},
                        State::kInitialized},
            PiledUpCase{"PP",
                        {"purge:p1", "purge:p2"},
                        {"P1:SUCCESS", "P2:SUCCESS"},
                        State::kUninitialized},
            // The last of a restart and a start with stored auth data
            // decides.
            PiledUpCase{"IC", {"connect:c1"}, {"I1:CANCELLED"},
                        State::kConnecting},
            PiledUpCase{"CI", {"initialize:i1"}, {"I1:SUCCESS"},
                        State::kInitialized},
            PiledUpCase{"CP", {"purge:p1"}, {"P1:SUCCESS"},
                        State::kUninitialized},
            PiledUpCase{"CC", {"connect:c2"}, {}, State::kConnecting},
            // Made while the first call runs: they wait for it to end. The
            // device it registered, which no stream used, is unregistered
            // before the next initialization registers another.
            PiledUpCase{"I|II",
                        {"initialize:i1", "purge:dev-i1", "initialize:i3"},
                        {"I2:CANCELLED", "I1:SUCCESS", "I3:SUCCESS"},
                        State::kInitialized},
            PiledUpCase{"P|I",
                        {"purge:p1", "initialize:i1"},
                        {"P1:SUCCESS", "I1:SUCCESS"},
                        State::kInitialized},
            // The device the running initialization registers is purged
            // too, before the device the host names.
            PiledUpCase{"I|P",
                        {"initialize:i1", "purge:dev-i1", "purge:p1"},
                        {"I1:SUCCESS", "P1:SUCCESS"},
                        State::kUninitialized}),
        ::testing::Bool()),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the bar is replaced: "I|II"
      // with a drain becomes "I_IIDrained".
      std::string name = std::get<0>(info.param).calls;
      std::replace(name.begin(), name.end(), '|', '_');
      return name + (std::get<1>(info.param) ? "Drained" : "Cancelled");
    });

INSTANTIATE_TEST_SUITE_P(Calls, TellanDisconnectTest,
                         ::testing::Values(Deferred::kInitialize,
                                           Deferred::kConnect,
                                           Deferred::kPurge));

// A failed purge is passed to the callback and logged, but does not keep the client in
// kPurgingAuthData, where later calls would go on waiting. The second purge also shows that
// purging from kUninitialized is accepted.
TEST_F(TellanTest, PurgeEndsUninitializedWhateverItsStatus) {
  tellan_->PurgeAuthData(FullAuthData(), RecordStatus());
  EXPECT_EQ(tellan_->state(), State::kPurgingAuthData);
  impl_->purge_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_EQ(tellan_->state(), State::kUninitialized);
  EXPECT_TRUE(Logged("Tellan auth data successfully purged."));
  tellan_->PurgeAuthData(FullAuthData(), RecordStatus());
  impl_->purge_calls[1].callback(vessa::lx::NETWORK_TRANSPORT_ERROR);
  EXPECT_EQ(tellan_->state(), State::kUninitialized);
  EXPECT_TRUE(Logged(
      "Tellan auth data purging failure: Status::NETWORK_TRANSPORT_ERROR"));
  EXPECT_THAT(statuses_, ElementsAre(vessa::lx::SUCCESS,
                                     vessa::lx::NETWORK_TRANSPORT_ERROR));
}

TEST_F(TellanTest, CallbackOfAStreamAnsweredInsideConnectFindsTheClientSettled) {
  // The host answers inside Connect, and the connection callback asks for
  // a new initialization: it runs once Connect has returned the stream's
  // flag, which stops the stream as usual.
  impl_->on_connect = [](FakeTellanImplementation::ConnectCall& call) {
    // Runs inside the transport's Connect, before the client has been given the flag for this
    // stream.
    call.on_connected(vessa::lx::SUCCESS);
  };
  bool initialized = false;
  tellan_->Connect(
      FullAuthData(),
      [&](Status) {
        // The callback is held back until the client has stored the flag. Run any earlier, the
        // Initialize below would have nothing with which to ask the stream to stop.
        EXPECT_EQ(tellan_->connection_cancel_flag(),
                  impl_->connect_calls[0].flag);
        tellan_->Initialize(FullAuthData(),
                            [&](Status, const TellanAuthData&) {});
        initialized = true;
      },
      RecordNotification());
  // The callback is delayed only to the end of the step, so it has run by the time Connect
  // returns.
  ASSERT_TRUE(initialized);
  EXPECT_EQ(tellan_->state(), State::kDisconnecting);
  EXPECT_TRUE(impl_->connect_calls[0].cancel_requested());
  EXPECT_THAT(impl_->initialize_calls, IsEmpty());  // until the stream ends
  impl_->connect_calls[0].on_error(vessa::lx::CANCELLED);
  EXPECT_EQ(impl_->initialize_calls.size(), 1u);
  EXPECT_EQ(tellan_->state(), State::kInitializing);
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

TEST_F(TellanTest, SynchronousDrainKeepsTheLiveConnectionsFlag) {
  // The first request connects and drains inside Execute; its replacement
  // stays open.
  impl_->on_connect = [this](FakeTellanImplementation::ConnectCall& call) {
    // Leaves the replacement open. Without this check every new stream would connect and drain in
    // turn, and the client would go on re-opening without end.
    if (impl_->connect_calls.size() > 1) return;
    call.on_connected(vessa::lx::SUCCESS);
    call.on_drain();
  };
  tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
  ASSERT_EQ(impl_->connect_calls.size(), 2u);
  // The second stream is opened while the transport's Connect for the first is still running, so
  // the first one's flag is returned last. Storing it then would overwrite the flag of the stream
  // that is really open.
  EXPECT_EQ(tellan_->connection_cancel_flag(), impl_->connect_calls[1].flag);

  tellan_->Initialize(FullAuthData(), [](Status, const TellanAuthData&) {});
  // Checks the flag by its use: the request to stop has to reach the open stream, or the
  // initialization would wait for an end nobody asked for.
  EXPECT_TRUE(impl_->connect_calls[1].cancel_requested());
  impl_->connect_calls[1].on_error(vessa::lx::CANCELLED);
  EXPECT_EQ(impl_->initialize_calls.size(), 1u);
}

TEST_F(TellanTest, ConnectWaitsForTheInitializationOrPurgeThatRuns) {
  tellan_->Initialize(TellanAuthData(), [](Status, const TellanAuthData&) {});
  // A retry that comes due meanwhile opens no stream beside it.
  tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
  EXPECT_THAT(impl_->connect_calls, IsEmpty());
  // The initialization registers the very device the waiting Connect names, so the stream follows
  // directly, with no purge between.
  impl_->initialize_calls[0].callback(vessa::lx::SUCCESS, FullAuthData());
  ASSERT_EQ(impl_->connect_calls.size(), 1u);
  EXPECT_EQ(tellan_->state(), State::kConnecting);

  // Ends the stream so that the purge starts at once and the next Connect has a running purge to
  // wait for.
  LastConnect().on_error(vessa::lx::CANCELLED);
  tellan_->PurgeAuthData(FullAuthData(), RecordStatus());
  tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
  EXPECT_EQ(impl_->connect_calls.size(), 1u);
  impl_->purge_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_EQ(impl_->connect_calls.size(), 2u);
  EXPECT_EQ(tellan_->state(), State::kConnecting);
  EXPECT_THAT(metrics_.assertion_ids, IsEmpty());
}

// Leaves one of each kind of work open before the client goes: an acknowledgement in flight, a
// token request, a stream asked to stop, and a purge waiting for that stream to end.
TEST_F(TellanTest, HandlersAfterDestructionDoNothing) {
  ConnectAndSucceed();
  Message("m1", "t", Version("1"));
  tellan_->Subscribe("a", "s", "Vessa", RecordStatus());
  tellan_->PurgeAuthData(FullAuthData(), RecordStatus());  // disconnects
  // Copies, since the recorded calls belong to the fake transport and are destroyed with it.
  FakeTellanImplementation::ConnectCall connect = LastConnect();
  FakeTellanImplementation::AckCall ack = impl_->ack_calls[0];
  statuses_.clear();
  notifications_.clear();

  tellan_.reset();  // also destroys the fake transport
  EXPECT_TRUE(connect.cancel_requested());
  connect.on_connected(vessa::lx::SUCCESS);
  connect.on_message("m2", "t", Version("2"));
  connect.on_drain();
  connect.on_error(vessa::lx::CANCELLED);
  ack.callback(vessa::lx::SUCCESS);
  // Far beyond the ten seconds after which a token is granted, so that a token handler left in the
  // executor would have come due.
  executor_.AdvanceAndRunDue(absl::Seconds(60));
  // The check on statuses_ below also shows that the waiting purge is dropped in silence: its
  // callback is not even told CANCELLED.
  EXPECT_THAT(notifications_, IsEmpty());
  // Only the queued subscription, cancelled by the purge before.
  EXPECT_THAT(statuses_, IsEmpty());
}

TEST_F(TellanTest, DestroyingTheClientCancelsItsLiveStream) {
  ConnectAndSucceed();
  // Copied because the recorded call does not survive the client, while the flag still has to be
  // read afterwards.
  HttpDelegate::CancelFlag flag = LastConnect().flag;
  tellan_.reset();
  EXPECT_TRUE(flag->load());
}

// ---------------------------------------------------------------------------
// Delivery.

struct VersionCase {
  const char* name;
  Json::Value data;
  int64_t change;
  bool error_line;
};

// A free function because the cases below are built outside the fixture, where its protected
// Version cannot be called.
Json::Value WithVersion(const std::string& v) {
  Json::Value data(Json::objectValue);
  data["version"] = v;
  return data;
}

class TellanVersionTest : public TellanTest,
                          public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TellanVersionTest, ChangeFollowsVersion) {
  const VersionCase& c = GetParam();
  ConnectAndSucceed();
  Message("m", "t", c.data);
  // Exactly one acknowledgement goes out however bad the version is; the change number does not
  // decide whether a message is delivered.
  ASSERT_EQ(impl_->ack_calls.size(), 1u);
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0].change, c.change);
  EXPECT_EQ(Logged("Notification didn't contain change log, using 0"),
            c.error_line);
}

// The change is the version plus one, with blanks around the number ignored: " 7 " gives 8. The
// largest int64 value parses but adding one would overflow, so it counts as unusable and gives 0,
// while the value just below it gives exactly the maximum.
INSTANTIATE_TEST_SUITE_P(
    Versions, TellanVersionTest,
    ::testing::Values(
        VersionCase{"Plain", WithVersion("41"), 42, false},
        VersionCase{"Blanks", WithVersion(" 7 "), 8, false},
        VersionCase{"MinusOne", WithVersion("-1"), 0, false},
        VersionCase{"TrailingLetters", WithVersion("12ab"), 0, true},
        VersionCase{"Empty", WithVersion(""), 0, true},
        VersionCase{"Missing", Json::Value(Json::objectValue), 0, true},
        VersionCase{"Null", Json::Value(), 0, true},
        VersionCase{"BeyondInt64", WithVersion("9223372036854775808"), 0,
                    true},
        VersionCase{"LargestHasNoSuccessor",
                    WithVersion("9223372036854775807"), 0, true},
        VersionCase{"BelowLargest", WithVersion("9223372036854775806"),
                    std::numeric_limits<int64_t>::max(), false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      return info.param.name;
    });

// The title is matched with regard to case. Only the topic handed to the callback changes; the
// version still counts, so both messages arrive with change 2.
TEST_F(TellanTest, ComplianceTitleReaddressesNotification) {
  ConnectAndSucceed();
  Json::Value compliance = WithVersion("1");
  compliance["title"] = "SYNC_WITH_EMM";
  Json::Value lower = WithVersion("1");
  lower["title"] = "sync_with_emm";
  Message("m1", "/topics/a", compliance);
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  Message("m2", "/topics/a", lower);
  impl_->ack_calls[1].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS,
                                       "/topics/private/compliance", 2},
                          Notification{vessa::lx::SUCCESS, "/topics/a", 2}));
}

// m1 finds nothing in flight and is acknowledged at once, while m2 and m3 queue. Each completion
// takes the newest entry, so m3 goes next and m2 last, giving changes 2, 4, 3 in order of
// delivery.
TEST_F(TellanTest, AcksOneAtATimeNewestQueuedFirst) {
  ConnectAndSucceed();
  Message("m1", "t1", WithVersion("1"));
  Message("m2", "t2", WithVersion("2"));
  Message("m3", "t3", WithVersion("3"));
  ASSERT_EQ(impl_->ack_calls.size(), 1u);
  EXPECT_EQ(impl_->ack_calls[0].message_id, "m1");
  EXPECT_TRUE(tellan_->ack_in_flight());
  EXPECT_THAT(notifications_, IsEmpty());  // nothing before its ack

  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  ASSERT_EQ(impl_->ack_calls.size(), 2u);
  EXPECT_EQ(impl_->ack_calls[1].message_id, "m3");
  impl_->ack_calls[1].callback(vessa::lx::SUCCESS);
  impl_->ack_calls[2].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS, "t1", 2},
                          Notification{vessa::lx::SUCCESS, "t3", 4},
                          Notification{vessa::lx::SUCCESS, "t2", 3}));
  EXPECT_FALSE(tellan_->ack_in_flight());
}

// A notification callback that throws: the work owed after it still runs
// (the queued message's acknowledgement goes out), and the exception then
// reaches whoever completed the acknowledgement.
TEST_F(TellanTest, ThrowingNotificationCallbackStillServesTheQueue) {
  int calls = 0;
  tellan_->Connect(FullAuthData(), RecordStatus(),
                   [this, &calls](Status s, const std::string& topic,
                                  int64_t change) {
                     notifications_.push_back({s, topic, change});
                     // Throws for the first notification only, so that the second can show that
                     // delivery goes on normally.
                     if (++calls == 1) throw std::runtime_error("host fault");
                   });
  LastConnect().on_connected(vessa::lx::SUCCESS);
  Message("m1", "t1", WithVersion("1"));
  Message("m2", "t2", WithVersion("2"));
  EXPECT_THROW(impl_->ack_calls[0].callback(vessa::lx::SUCCESS),
               std::runtime_error);
  // The acknowledgement of m2 was started before the exception left the completion of m1.
  // Otherwise it would stay queued with nothing left to start it.
  ASSERT_EQ(impl_->ack_calls.size(), 2u);
  EXPECT_EQ(impl_->ack_calls[1].message_id, "m2");
  EXPECT_TRUE(tellan_->ack_in_flight());
  impl_->ack_calls[1].callback(vessa::lx::SUCCESS);
  EXPECT_FALSE(tellan_->ack_in_flight());
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS, "t1", 2},
                          Notification{vessa::lx::SUCCESS, "t2", 3}));
}

// The message whose acknowledgement failed is handed on with the failing status, and the callback
// decides what to do with it. m2 and m3 are neither acknowledged nor delivered.
TEST_F(TellanTest, FailedAckIsDeliveredAndDropsTheQueue) {
  ConnectAndSucceed();
  Message("m1", "t1", WithVersion("1"));
  Message("m2", "t2", WithVersion("2"));
  Message("m3", "t3", WithVersion("3"));
  impl_->ack_calls[0].callback(vessa::lx::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::TEMPORARILY_UNAVAILABLE,
                                       "t1", 2}));
  EXPECT_EQ(impl_->ack_calls.size(), 1u);
  EXPECT_FALSE(tellan_->ack_in_flight());
  EXPECT_EQ(tellan_->pending_ack_count(), 0u);
}

TEST_F(TellanTest, MessageWithoutDataOrIdIsStillAckedAndDelivered) {
  ConnectAndSucceed();
  Message("", "", Json::Value());
  // A message with no id, no topic and no data is reported three times, in this order, and then
  // handled like any other. With no version to read, its change is 0.
  EXPECT_THAT(metrics_.assertion_ids,
              ElementsAre(0x9EBEAE0Fu, 0x46B8AAF1u, 0x170C4563u));
  ASSERT_EQ(impl_->ack_calls.size(), 1u);
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::SUCCESS, "", 0}));
}

TEST_F(TellanTest, AckWithUnusableAuthDataFailsAtOnce) {
  ConnectAndSucceed();
  // Switched after the stream is up, so the same auth data passes for the connection and is
  // refused for the acknowledgement.
  impl_->reusable = [](const TellanAuthData&) { return false; };
  Message("m1", "t1", WithVersion("1"));
  EXPECT_TRUE(impl_->ack_calls.empty());
  EXPECT_TRUE(Logged("Tellan ack failure: auth data is not valid"));
  // The refusal stands in for the result of an acknowledgement: the message is delivered with
  // AUTH_ERROR before on_message returns, and the client is free for the next one.
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{vessa::lx::AUTH_ERROR, "t1", 2}));
  EXPECT_FALSE(tellan_->ack_in_flight());
}

TEST_F(TellanTest, NotificationCallbackMayReenterTheClient) {
  std::vector<std::string> delivered;
  tellan_->Connect(FullAuthData(), RecordStatus(),
                   [&](Status, const std::string& topic, int64_t) {
                     delivered.push_back(topic);
                     EXPECT_FALSE(tellan_->ack_in_flight());  // settled
                     // Called for both deliveries. The first asks the live stream to stop; the
                     // second comes while an initialization runs, so it only waits its turn.
                     tellan_->Initialize(FullAuthData(),
                                         [](Status, const TellanAuthData&) {});
                   });
  LastConnect().on_connected(vessa::lx::SUCCESS);
  Message("m1", "t1", WithVersion("1"));
  Message("m2", "t2", WithVersion("2"));
  impl_->ack_calls[0].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(delivered, ElementsAre("t1"));
  EXPECT_EQ(tellan_->state(), State::kDisconnecting);
  // The next queued ack started once the callback had returned.
  ASSERT_EQ(impl_->ack_calls.size(), 2u);
  LastConnect().on_error(vessa::lx::CANCELLED);
  EXPECT_EQ(impl_->initialize_calls.size(), 1u);
  // By now the stream that brought m2 has ended. Its acknowledgement was already in flight, so the
  // message is still delivered.
  impl_->ack_calls[1].callback(vessa::lx::SUCCESS);
  EXPECT_THAT(delivered, ElementsAre("t1", "t2"));
  EXPECT_FALSE(tellan_->ack_in_flight());
}

// ---------------------------------------------------------------------------
// A drain in a state that forbids it is reported, then handled.

TEST_F(TellanTest, DrainOfAStreamStillConnectingIsReportedAndFails) {
  tellan_->Connect(FullAuthData(), RecordStatus(), RecordNotification());
  LastConnect().on_connected(vessa::lx::SUCCESS);
  // This drain meets a connected stream, so it is allowed and the client re-opens without a
  // report; the single assertion below belongs to the next one.
  LastConnect().on_drain();
  LastConnect().on_drain();  // the new stream is still connecting
  EXPECT_THAT(metrics_.assertion_ids, ElementsAre(0x382580F4u));
  // It never proved healthy: a failure to retry with back-off, not a stream
  // to re-open at once.
  EXPECT_EQ(impl_->connect_calls.size(), 2u);
  // The first stream's good health does not help the second, which never got a response code. The
  // failure goes to the callback given to Connect, whose owner then chooses when to retry.
  EXPECT_EQ(statuses_.back(), vessa::lx::TEMPORARILY_UNAVAILABLE);
}

// ---------------------------------------------------------------------------
// Subscriptions: the client's bucket grants a request about every ten
// seconds (one token now, then one per second up to eleven).

class TellanSubscriptionTest : public TellanTest {
 protected:
  // The options come from a static function because they are needed before the base fixture, and
  // with it any member, has been constructed.
  TellanSubscriptionTest() : TellanTest(SubscriptionOptions()) {}
  static PushNotificationManagerOptions SubscriptionOptions() {
    PushNotificationManagerOptions options;
    options.quadrel_base_uri = "https://quadrel.test/";
    options.tellan_authorized_entity = "1234";
    return options;
  }
  // Lets the bucket grant whatever it owes by now.
  void WaitForToken() { executor_.AdvanceAndRunDue(absl::Seconds(12)); }
  // Puts the request's name before the status, so that one list shows both which request finished
  // and in what order.
  Tellan::StatusCallback Record(const std::string& name) {
    return [this, name](Status s) {
      results_.push_back(name + ":" + vessa::lx::Status_Name(s));
    };
  }
  std::vector<std::string> results_;
};

// One call and the request it must produce, compared in full. An empty body stands for a request
// that must have none.
struct RequestShape {
  const char* name;
  bool subscribe;
  std::string topic;
  orbin::HttpMethod method;
  std::string url;
  std::string body;
};

class SubscriptionRequestTest
    : public TellanSubscriptionTest,
      public ::testing::WithParamInterface<RequestShape> {};

TEST_P(SubscriptionRequestTest, SendsExactRequest) {
  const RequestShape& c = GetParam();
  if (c.subscribe) {
    tellan_->Subscribe("acc", "sub/tok", c.topic, Record("r"));
  } else {
    tellan_->Unsubscribe("acc", "sub/tok", c.topic, Record("r"));
  }
  // Before a token is granted nothing is sent, so the request can only be looked at after this.
  WaitForToken();
  ASSERT_EQ(http_.request_count(), 1u);
  const auto& request = http_.request(0);
  EXPECT_EQ(request.context.http_method, c.method);
  EXPECT_EQ(request.context.url, c.url);
  EXPECT_EQ(request.body, c.body);
  EXPECT_EQ(request.context.has_body_data_sender, !c.body.empty());
  // A request without a body announces its size as -1 and not 0.
  EXPECT_EQ(request.context.request_body_size,
            c.body.empty() ? -1 : static_cast<int64_t>(c.body.size()));
  EXPECT_THAT(request.context.headers,
              ElementsAre(std::make_pair(std::string("Content-Type"),
                                         std::string("application/json")),
                          std::make_pair(std::string("Authorization"),
                                         std::string("OAuth acc"))));
}

// The topic "Vessa" alone carries no public marker. Other topics do: in the body when subscribing,
// in the query when unsubscribing. Path and query values are percent-encoded with lowercase hex,
// so "team vessa/9" becomes "team%20vessa%2f9" and cannot add a path segment.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SubscriptionRequestTest,
    ::testing::Values(
        RequestShape{"SubscribeTeam", true, "team-vessa-9",
                     orbin::HttpMethod::POST,
                     "https://quadrel.test/v1/perusertopics/1234/rel/topics"
                     "?subscriber_token=sub%2ftok",
                     "{'public_topic_name': 'team-vessa-9', 'is_public': "
                     "true}"},
        RequestShape{"SubscribeMyVessa", true, "Vessa",
                     orbin::HttpMethod::POST,
                     "https://quadrel.test/v1/perusertopics/1234/rel/topics"
                     "?subscriber_token=sub%2ftok",
                     "{'public_topic_name': 'Vessa'}"},
        RequestShape{"UnsubscribeTeam", false, "team vessa/9",
                     orbin::HttpMethod::DELETE,
                     "https://quadrel.test/v1/perusertopics/1234/rel/topics/"
                     "team%20vessa%2f9?subscription.is_public=true&"
                     "subscriber_token=sub%2ftok",
                     ""},
        RequestShape{"UnsubscribeMyVessa", false, "Vessa",
                     orbin::HttpMethod::DELETE,
                     "https://quadrel.test/v1/perusertopics/1234/rel/topics/"
                     "Vessa?subscriber_token=sub%2ftok",
                     ""},
        // Outside ids cannot end the quoted string and rewrite the body.
        RequestShape{"QuoteInTopicIsEscaped", true, "team-vessa-x'y\\z\n",
                     orbin::HttpMethod::POST,
                     "https://quadrel.test/v1/perusertopics/1234/rel/topics"
                     "?subscriber_token=sub%2ftok",
                     "{'public_topic_name': 'team-vessa-x\\'y\\\\z\\u000a', "
                     "'is_public': true}"}),
    [](const ::testing::TestParamInfo<RequestShape>& info) {
      return info.param.name;
    });

TEST_F(TellanSubscriptionTest, NewestQueuedRequestIsSentFirst) {
  tellan_->Subscribe("a", "s", "first", Record("first"));
  tellan_->Subscribe("a", "s", "second", Record("second"));
  // One millisecond short of the grant. Together with the next advance this pins the first token
  // to exactly ten seconds after the first request was queued.
  executor_.AdvanceAndRunDue(absl::Milliseconds(9999));
  EXPECT_EQ(http_.request_count(), 0u);
  executor_.AdvanceAndRunDue(absl::Milliseconds(1));
  ASSERT_EQ(http_.request_count(), 1u);
  EXPECT_THAT(http_.request(0).body, HasSubstr("'second'"));
  http_.Answer(0, HttpReply::Ok("{}"));
  EXPECT_THAT(results_, ElementsAre("second:SUCCESS"));
  EXPECT_TRUE(tellan_->subscription_in_flight());  // until the next token
  WaitForToken();
  ASSERT_EQ(http_.request_count(), 2u);
  EXPECT_THAT(http_.request(1).body, HasSubstr("'first'"));
  http_.Answer(1, HttpReply::Ok("{}"));
  // After every reply the client asks for another token, even with nothing queued. The in-flight
  // mark is cleared only once such a token is granted and finds the queue empty, hence one more
  // wait.
  WaitForToken();
  EXPECT_FALSE(tellan_->subscription_in_flight());
  EXPECT_THAT(results_, ElementsAre("second:SUCCESS", "first:SUCCESS"));
}

TEST_F(TellanSubscriptionTest, ThrowingCallbackLeavesTheQueueServed) {
  tellan_->Subscribe("a", "s", "first", [](Status) {
    throw std::runtime_error("host fault");
  });
  WaitForToken();
  ASSERT_EQ(http_.request_count(), 1u);
  // The exception comes out of the host's own Answer call, since the callback runs within it.
  EXPECT_THROW(http_.Answer(0, HttpReply::Ok("{}")), std::runtime_error);
  // The token for the next request was asked for before the callback ran.
  EXPECT_TRUE(tellan_->subscription_in_flight());
  tellan_->Subscribe("a", "s", "second", Record("second"));
  WaitForToken();
  // "second" was queued while a token was already on its way and goes out with that one; nothing
  // had to be restarted.
  ASSERT_EQ(http_.request_count(), 2u);
  http_.Answer(1, HttpReply::Ok("{}"));
  EXPECT_THAT(results_, ElementsAre("second:SUCCESS"));
}

// A failure that is not retried brings no further request, so the client
// itself serves what is queued: every request gets one result.
TEST_F(TellanSubscriptionTest, FailureStillServesTheQueue) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"auth error", HttpReply::WithCode(401), "three:AUTH_ERROR"},
      {"cancelled", HttpReply::TransportFailure(vessa::lx::CANCELLED),
       "three:CANCELLED"},
      {"retried by its owner", HttpReply::WithCode(503, "busy"),
       "three:TEMPORARILY_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    // The client and its HTTP record are shared by all cases, so requests are counted from where
    // the previous case stopped.
    const size_t first = http_.request_count();
    tellan_->Subscribe("a", "s", "one", Record("one"));
    tellan_->Subscribe("a", "s", "two", Record("two"));
    tellan_->Subscribe("a", "s", "three", Record("three"));
    WaitForToken();
    ASSERT_EQ(http_.request_count(), first + 1);
    http_.Answer(first, c.reply);
    EXPECT_THAT(results_, ElementsAre(c.result));
    EXPECT_TRUE(tellan_->subscription_in_flight());  // a token is asked for
    // Newest first, one at a time, at the pace of a lowered capacity.
    for (int i = 0; i < 4 && http_.request_count() == first + 1; ++i) {
      WaitForToken();
    }
    ASSERT_EQ(http_.request_count(), first + 2);
    EXPECT_THAT(http_.request(first + 1).body, HasSubstr("'two'"));
    http_.Answer(first + 1, HttpReply::WithCode(503));
    for (int i = 0; i < 8 && http_.request_count() == first + 2; ++i) {
      WaitForToken();
    }
    ASSERT_EQ(http_.request_count(), first + 3);
    EXPECT_THAT(http_.request(first + 2).body, HasSubstr("'one'"));
    http_.Answer(first + 2, HttpReply::Ok("{}"));
    // Three requests, three results: a failed one is reported to its caller and is not sent again
    // by the client.
    EXPECT_THAT(results_, ElementsAre(c.result, "two:TEMPORARILY_UNAVAILABLE",
                                      "one:SUCCESS"));
    // Takes up the token asked for after the last reply, so that the next case starts with nothing
    // outstanding.
    WaitForToken();
    EXPECT_FALSE(tellan_->subscription_in_flight());
    EXPECT_EQ(tellan_->pending_subscription_count(), 0u);
  }
}

TEST_F(TellanSubscriptionTest, ReinitializingCancelsOnlyWhatIsQueued) {
  tellan_->Subscribe("a", "s", "one", Record("one"));
  tellan_->Subscribe("a", "s", "two", Record("two"));
  tellan_->Subscribe("a", "s", "three", Record("three"));
  WaitForToken();
  ASSERT_EQ(http_.request_count(), 1u);
  // Newest first; the running request completes with its own status.
  tellan_->Initialize(TellanAuthData(), [](Status, const TellanAuthData&) {});
  // Both results are in as soon as Initialize returns. "three" is missing because it has already
  // been sent, and only its reply can decide its status.
  EXPECT_THAT(results_, ElementsAre("two:CANCELLED", "one:CANCELLED"));
  http_.Answer(0, HttpReply::WithCode(401));
  EXPECT_EQ(results_.back(), "three:AUTH_ERROR");
  // The token asked for after the reply now finds an empty queue: it sends nothing and clears the
  // in-flight mark.
  WaitForToken();
  EXPECT_EQ(http_.request_count(), 1u);
  EXPECT_FALSE(tellan_->subscription_in_flight());
}

// A reply of 5000 bytes with `code`, in two deliveries; the host ends the
// transfer with `transport`.
HttpReply LongReply(int32_t code, Status transport) {
  HttpReply reply = HttpReply::WithCode(code);
  // 4000 + 2 + 998 bytes. The first delivery stays below the cap of 4096 and the second crosses
  // it, so the cut happens in mid-transfer. The 4000 blanks read until then are not valid JSON, so
  // a SUCCESS shows that a cut body is not parsed.
  reply.deliveries = {{std::string(4000, ' ')}, {"{}", std::string(998, ' ')}};
  reply.transport_status = transport;
  return reply;
}

TEST_F(TellanSubscriptionTest, ReplyRules) {
  struct Case {
    HttpReply reply;
    std::string result;
    std::string line;
  };
  // A reply with code 200 still fails if its body is not JSON. Bodies are logged by length alone:
  // "token SECRET" appears as 12 bytes, the 401 text as 26.
  const std::vector<Case> cases = {
      {HttpReply::Ok("{\"ok\": true}"), "r:SUCCESS", ""},
      {HttpReply::Ok("token SECRET"), "r:INVALID_ARGUMENT",
       "Failed to parse Quadrel subscription json: <12 bytes>"},
      {HttpReply::WithCode(401, "invalid token OAuth SECRET"), "r:AUTH_ERROR",
       "Quadrel subscription failed with error code 401 <26 bytes>"},
      {HttpReply::TransportFailure(vessa::lx::NETWORK_TRANSPORT_ERROR),
       "r:NETWORK_TRANSPORT_ERROR", ""},
      // Over the cap the body is not read on, and the code alone judges:
      // however the host ends the cut transfer, a 200 is a success.
      {LongReply(200, vessa::lx::SUCCESS), "r:SUCCESS", ""},
      {LongReply(200, vessa::lx::CANCELLED), "r:SUCCESS", ""},
      {LongReply(401, vessa::lx::CANCELLED), "r:AUTH_ERROR",
       "Quadrel subscription failed with error code 401 <over 4096 bytes>"},
  };
  for (const Case& c : cases) {
    results_.clear();
    log_->Clear();
    tellan_->Subscribe("a", "s", "t", Record("r"));
    // Advanced twice because a case that failed before this one slows the next grant.
    WaitForToken();
    WaitForToken();
    const size_t request = http_.request_count() - 1;
    http_.Answer(request, c.reply);
    EXPECT_THAT(results_, ElementsAre(c.result));
    // Only the replies from LongReply have two deliveries, so the count marks the bodies over the
    // cap. Those the client cuts short by cancelling the request; shorter ones it must let finish.
    EXPECT_EQ(http_.request(request).cancel_requested(),
              c.reply.deliveries.size() > 1);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
    // Checked for every case, since reply bodies can repeat the caller's credentials.
    EXPECT_FALSE(Logged("SECRET"));
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace orbin
