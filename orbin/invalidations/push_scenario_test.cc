// A long, seeded, reproducible run of the whole push road against a push
// service that misbehaves the way real networks do: drained and dropped
// streams, 5xx and 401 replies, offline periods, replies that arrive late
// or inside the request itself, and bursts of notifications. For a stretch
// of the run the service fails every stream at once (auth errors, instant
// drains, streams cut after their 200, oversized frames, refused
// acknowledgements); for another the host is careless: its callbacks throw,
// and now and then one drops the manager, which the host then replaces; its
// own objects misbehave at random inside the calls the road makes into
// them: the HTTP client's Execute raises (having dropped the request, or
// having completed it), the executor refuses to post, and Execute,
// ScheduleWork and the logging provider's Log let go of the manager. A
// manager the host let go of lives until the road's step in progress has
// ended (the host gives it a keep-alive, as the Python binding does).
// All along, a second thread of the host's, or a second stack of the
// manager's thread (as a host running greenlets switches to another), now
// and then calls into the road while the manager's thread waits inside one
// of those calls (a method of the manager, an operation of a request, a
// posted task, a network report): each such call must be refused at once
// and change nothing (one from the second stack into what a dropped
// manager left does nothing, as any call on the manager's thread then).
// The host restarts and purges at any time, in bursts too, also while
// earlier calls still wait for the stream to end, and it reacts from inside
// its callbacks: every kind of callback (subscription, a cancelled one
// above all, purge, connection, failure, notification) now and then
// restarts, purges, starts again or subscribes, and a cancelled
// subscription is made again.
// After every step the road's invariants must hold: no request storm, no
// callback from a manager after the step it was dropped in, never two
// initializations or purges in flight at once, no step running more than a
// bounded number of callbacks, every operation's callback (subscription or
// purge) at most once, and exactly once by the end unless its manager was
// dropped first, every acknowledged notification delivered once. At the
// calm end the road stands as the host's last call asks, a road that
// reported a failure being started again: one live stream after a start or
// restart; after a purge none, nothing more sent, and no registration left
// with the service that the purge covers (the device purged, or one no
// stream ever used). The sanitizer build runs the same seeds, so a touch of
// a freed manager fails there.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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
#include "orbin/threading/owner_thread.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/clock.h"
#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"

namespace orbin {
namespace invalidations {
namespace {

using orbin::testing::HttpReply;
using orbin::testing::ScriptedHttpClient;
using testing::CheckinReply;
using testing::FakeNetworkDelegate;
using testing::RecordingMetricsDelegate;
using testing::StreamFrame;
using testing::VersionMessage;
using vessa::lx::Status;

using testing::DeviceOf;
using testing::PushRequestKind;

// Registrations and unregistrations share the kind here: both are what an
// initialization or a purge has in flight.
enum class Kind { kCheckin, kRegister, kConnect, kAck, kSubscription };

Kind KindOf(const ScriptedHttpClient::Request& r) {
  switch (testing::KindOf(r)) {
    case PushRequestKind::kCheckin:
      return Kind::kCheckin;
    case PushRequestKind::kRegister:
    case PushRequestKind::kUnregister:
      return Kind::kRegister;
    case PushRequestKind::kConnect:
      return Kind::kConnect;
    case PushRequestKind::kAck:
      return Kind::kAck;
    case PushRequestKind::kSubscription:
      return Kind::kSubscription;
  }
  return Kind::kSubscription;
}

bool IsUnregistration(const ScriptedHttpClient::Request& r) {
  return testing::KindOf(r) == PushRequestKind::kUnregister;
}

std::string AckedMessageId(const ScriptedHttpClient::Request& r) {
  varnel::brasmo::ostrel::connection::v1alpha1::AckRequest ack;
  ack.ParseFromString(r.body);
  return ack.ack().message_id();
}

// A logging provider that keeps nothing and runs `at_log` for each line.
class HookedProvider : public orbin::testing::TestProvider {
 public:
  void Log(LogLevel /*level*/, std::unique_ptr<char[]> /*line*/,
           size_t /*size*/) override {
    if (at_log) at_log();
  }
  std::function<void()> at_log;
};

// A second thread of the host's (a UI thread, a pool worker) that runs the
// calls it is handed while the handing thread waits: the two never run at
// once.
class SecondThread {
 public:
  SecondThread() : thread_([this] { Serve(); }) {}
  ~SecondThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs `call` on the second thread; returns once it has returned.
  void Run(const std::function<void()>& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    call_ = &call;
    changed_.notify_all();
    changed_.wait(lock, [this] { return call_ == nullptr; });
  }
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || call_ != nullptr; });
      if (stopping_) return;
      lock.unlock();
      (*call_)();
      lock.lock();
      call_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* call_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// The stack the manager's thread runs, as a host that switches stacks on
// one thread (greenlets) tells them apart: 0 for the thread's own, 1 while
// the second one runs.
thread_local uintptr_t running_stack = 0;
uintptr_t RunningStack() { return running_stack; }

// Runs `call` on the calling thread's second stack, while the first waits.
void RunOnTheSecondStack(const std::function<void()>& call) {
  struct Switch {
    Switch() { running_stack = 1; }
    ~Switch() { running_stack = 0; }
  } on_the_second_stack;
  call();
}

class PushScenario {
 public:
  explicit PushScenario(uint64_t seed) : random_(seed) {
    PushNotificationManagerOptions options = testing::TestOptions();
    options.exponential_backoff_start = absl::Milliseconds(500);
    options.exponential_backoff_limit = absl::Seconds(30);
    options.exponential_backoff_multiplier = 2;
    options_ = options;
    http_.SetResponder([this](const ScriptedHttpClient::Request& r) {
      return Respond(r);
    });
    executor_.set_refusal([this] { return RefusesToPost(); });
    log_->at_log = [this] { AtHostObjectCall(); };
    Logger::Initialize(log_);
    BeginStep();
    StartManager();
  }
  ~PushScenario() { Logger::Initialize(nullptr); }

  void Run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      SetHostile(step_ >= steps / 3 && step_ < steps / 2);
      SetCareless(step_ >= steps / 2 && step_ < 3 * steps / 4);
      BeginStep();
      // What the host's own objects raised reaches the host's call that
      // ran the step; the host goes on.
      RunAsHost([this] {
        // A host that dropped its manager makes a new one.
        if (!manager_) StartManager();
        Step();
      });
      CheckInvariants();
      if (::testing::Test::HasFailure()) return;
    }
    SetCareless(false);
    if (!manager_) StartManager();
    SettleOperations();
    if (::testing::Test::HasFatalFailure()) return;
    EndWithManagerGone();
  }

 private:
  // Calls the host makes from its callbacks in one step, at most: a host
  // that reacts, not one that storms.
  static constexpr int kReactionsPerStep = 2;

  // A step may answer every operation owed when it began, and again
  // every one owed when the host makes a call (its own or a reaction),
  // and run a couple of hundred more callbacks besides (the retries that
  // come due while time advances); one that runs more is looping.
  void BeginStep() {
    ++step_serial_;
    step_callbacks_ = 0;
    reactions_ = 0;
    max_step_callbacks_ = 200;
    AllowCallbacksForACall();
  }
  void AllowCallbacksForACall() {
    max_step_callbacks_ += 20 + static_cast<int>(OperationsOwed());
  }

  bool Chance(int percent) { return Pick(100) < percent; }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // A new manager, started from nothing; requests made before it belong
  // to managers the host dropped.
  void StartManager() {
    ++generation_;
    first_request_ = http_.request_count();
    auth_data_ = TellanAuthData();
    manager_ = std::make_shared<PushNotificationManager>(
        options_, &network_, &metrics_, &executor_, &http_, &clock_);
    // The hold lives as long as the outermost step: it tells when one of
    // the current manager's steps is under way.
    manager_->SetKeepAlive([this, generation = generation_,
                            manager = std::weak_ptr<PushNotificationManager>(manager_)] {
      const bool current = generation == generation_;
      if (current) ++steps_under_way_;
      return Steps::OwnerHold{
          Steps::OwnerHold::Fate::kLives,
          std::shared_ptr<const void>(
              manager.lock().get(), [this, current, held = manager.lock()](const void*) {
                if (current) --steps_under_way_;
              })};
    });
    manager_->SetStackIdentity(RunningStack);
    Start(TellanAuthData());
  }

  // The host lets go of its manager; the road's step in progress, if any,
  // keeps it until that step has ended.
  void DropManager() {
    if (!manager_) return;
    dropped_generation_ = generation_;
    dropped_in_step_ = step_serial_;
    manager_.reset();
    ++drops_;
  }
  bool IsCurrent(int generation) const {
    return manager_ && generation == generation_;
  }

  // Start on the current manager (again, when it has started before).
  void Start(const TellanAuthData& auth_data) {
    if (!manager_) return;
    AllowCallbacksForACall();
    NotePiledCall();
    restarts_ = failures_;
    last_call_ = LastCall::kStart;
    const int generation = generation_;
    manager_->Start(
        auth_data, /*max_retries=*/-1,
        [this, generation](Status status, const TellanAuthData& auth_data) {
          if (!Callback(generation)) return;
          if (!IsCurrent(generation)) return;
          if (status == vessa::lx::SUCCESS) auth_data_ = auth_data;
          MaybeReenter();
          MaybeFault();
        },
        [this, generation](const std::string& topic, int64_t) {
          if (!Callback(generation)) return;
          const std::string id = topic.substr(3);  // "/t/<id>"
          ++delivered_[id];
          if (!IsCurrent(generation)) return;
          MaybeReenter();
          MaybeFault();
        },
        [this, generation](Status) {
          if (!Callback(generation)) return;
          if (!IsCurrent(generation)) return;
          ++failures_;
          MaybeReenter();
          MaybeFault();
        });
  }

  // Whether a callback of the manager of `generation` may run now: the
  // current manager's, or one the host let go of during this very step
  // (it lives until the road's step has ended); false (and a failure) when
  // not, or when the step has run too many.
  bool Callback(int generation) {
    const bool ending = !IsCurrent(generation) &&
                        generation == dropped_generation_ &&
                        dropped_in_step_ == step_serial_;
    EXPECT_TRUE(IsCurrent(generation) || ending)
        << "a callback of a manager dropped before this step";
    if (++step_callbacks_ == max_step_callbacks_ + 1) {
      ADD_FAILURE() << "step " << step_ << " runs callbacks without end";
    }
    return (IsCurrent(generation) || ending) &&
           step_callbacks_ <= max_step_callbacks_;
  }

  // What a host does in reaction, now and then, from inside any callback:
  // a call of its own, which must wait its turn. While the service fails
  // every stream the host leaves the road alone, as in its own steps.
  void MaybeReenter() {
    if (!reacting_host_ || !manager_ || reactions_ == kReactionsPerStep ||
        !Chance(4)) {
      return;
    }
    ++reactions_;
    const int roll = Pick(100);
    if (roll < 15) {
      Subscribe();
    } else if (hostile_) {
      return;
    } else if (roll < 45) {
      Restart();
    } else if (roll < 60) {
      Purge();
    } else if (roll < 85) {
      Start(auth_data_);  // the stored auth data
    } else {
      Start(TellanAuthData());
    }
  }

  // What a careless host does in its callbacks: throw, or now and then
  // drop the manager.
  void MaybeFault() {
    if (!careless_host_) return;
    const int roll = Pick(1000);
    if (roll < 30) {
      DropManager();
    } else if (roll < 180) {
      throw std::runtime_error("host fault");
    }
  }

  // What a careless host's own objects do when the road calls them
  // (Execute, ScheduleWork, Log): now and then let go of the manager.
  void AtHostObjectCall() {
    if (second_thread_.IsCurrent() || running_stack != 0) return;
    MaybeCallFromTheSecondThread();
    if (careless_host_ && Pick(1000) < 15) {
      DropManager();
      ++drops_in_host_objects_;
    }
  }

  // Now and then, while the manager's thread waits inside a call the road
  // made into the host, the host's second thread, or the second stack of
  // the manager's thread, calls into the road. Every such call is refused at
  // once, before it changes anything.
  void MaybeCallFromTheSecondThread() {
    if (!Chance(3)) return;
    bool into_the_current_road = false;
    const std::function<void()> call = PickCallIntoTheRoad(&into_the_current_road);
    if (!call) return;
    std::string outcome = "it ran";
    const std::function<void()> refused_call = [&] {
      try {
        call();
      } catch (const WrongThreadError&) {
        outcome.clear();
      } catch (const std::exception& raised) {
        outcome = raised.what();
      }
    };
    if (!Chance(50)) {
      second_thread_.Run(refused_call);
      EXPECT_EQ(outcome, "") << "a call from the second thread was not refused";
      ++refused_calls_;
      return;
    }
    RunOnTheSecondStack(refused_call);
    if (into_the_current_road && steps_under_way_ > 0) {
      EXPECT_EQ(outcome, "") << "a call from the second stack was not refused";
      ++refused_calls_from_the_second_stack_;
    } else {
      // On the manager's thread, what a dropped manager left does nothing,
      // and with no step of the current one under way (the first stack is in
      // a call of a dropped one's), a way in runs as a step of its own.
      EXPECT_TRUE(outcome.empty() || outcome == "it ran") << outcome;
    }
  }

  // A call into the road as the second thread would make it, or none when
  // the road offers no such way in now; `*into_the_current_road` tells
  // whether it reaches the current manager (not one the host dropped).
  // Made up here, on the manager's thread; a refused call never calls back.
  std::function<void()> PickCallIntoTheRoad(bool* into_the_current_road) {
    const auto never_called = [](Status) { ADD_FAILURE() << "a refused call called back"; };
    switch (Pick(4)) {
      case 0: {
        if (!manager_) return nullptr;
        *into_the_current_road = true;
        PushNotificationManager* const manager = manager_.get();
        const TellanAuthData auth_data = auth_data_;
        switch (Pick(3)) {
          case 0:
            return [manager] { manager->Restart(); };
          case 1:
            return [manager, never_called] {
              manager->SubscribeToMyVessa("access", "subscriber", never_called);
            };
          default:
            return [manager, auth_data, never_called] {
              manager->PurgeAuthData(auth_data, /*max_retries=*/-1, never_called);
            };
        }
      }
      case 1: {
        const std::vector<size_t> pending = http_.PendingRequests();
        if (pending.empty()) return nullptr;
        const size_t request = pending[Pick(static_cast<int>(pending.size()))];
        *into_the_current_road = manager_ && request >= first_request_;
        HttpDelegate* const delegate = http_.delegate(request);
        const std::string frame = NextFrame();
        switch (Pick(4)) {
          case 0:
            return [delegate] { delegate->OnResponseCodeReceived(200); };
          case 1:
            return [delegate, frame] {
              ChunkedBuffer chunk;
              chunk.Append(Buffer(frame.data(), static_cast<int64_t>(frame.size())));
              delegate->OnResponseDataChunkReceived(std::move(chunk));
            };
          case 2:
            return [delegate] { delegate->OnResponseComplete(vessa::lx::SUCCESS); };
          default:
            return [delegate] { delegate->IsOnline(); };
        }
      }
      case 2:
        if (executor_.idle()) return nullptr;
        // Only while the host has dropped no manager are all tasks the current one's.
        *into_the_current_road = manager_ && drops_ == 0;
        return executor_.pending(Pick(static_cast<int>(executor_.pending_count()))).closure;
      default:
        if (!network_.listener) return nullptr;
        *into_the_current_road = manager_ != nullptr;
        return [listener = network_.listener, online = Chance(50)] { listener(online); };
    }
  }
  // Whether the executor refuses the posting the road asks for now.
  bool RefusesToPost() {
    AtHostObjectCall();
    return careless_host_ && Chance(8);
  }
  // Runs a call of the host's (its own step, or one into the manager):
  // what the host's objects raised inside reaches it there, and it goes on.
  template <typename Call>
  void RunAsHost(const Call& call) {
    try {
      call();
    } catch (const std::runtime_error& raised) {
      const std::string what = raised.what();
      ASSERT_TRUE(what == "the host client raised" ||
                  what == "the executor refused the task")
          << what;
      ++raises_reached_the_host_;
    }
  }

  void SetCareless(bool careless) {
    careless_host_ = careless;
    // Lines go to the provider, which may let go of the manager, only
    // while the host is careless: formatting them costs time.
    Logger::SetLogLevel("*", careless ? LogLevel::kInfo : LogLevel::kNone);
  }

  // While hostile, the service fails every stream at once, and the host
  // leaves the road alone: every stream opened then must come from a
  // retry the road posted, never straight from the end of the last one.
  void SetHostile(bool hostile) {
    if (hostile && !hostile_) {
      hostile_connects_ = 0;
      hostile_postings_ = executor_.delays().size();
    }
    hostile_ = hostile;
  }

  // The ways a failing service ends a stream; each delivers the 200 and the
  // end together, so that no stream proves healthy.
  HttpReply HostileStreamReply() {
    HttpReply reply = HttpReply::Ok();
    switch (Pick(7)) {
      case 0:
        return HttpReply::WithCode(401);
      case 1:
        return HttpReply::WithCode(403);
      case 2:
        return HttpReply::WithCode(404);
      case 3:
        return reply;  // drained at once
      case 4:
        reply.transport_status = vessa::lx::NETWORK_TRANSPORT_ERROR;
        return reply;  // cut after its 200
      case 5:
        reply.deliveries.push_back({std::string(10001, '\xff')});
        reply.transport_status = vessa::lx::CANCELLED;  // as the host ends it
        return reply;
      default:
        reply.deliveries.push_back({NextFrame()});  // its acks are refused
        return reply;
    }
  }

  // Operations (subscriptions and purges) made during the run: how often
  // each one's callback ran, and which manager it was made on.
  struct Operation {
    int generation;
    int callbacks = 0;
  };
  // `subscription`: a subscription's, which the host makes again when
  // it is cancelled.
  PushNotificationManager::StatusCallback CountedOperation(
      bool subscription = false) {
    const size_t id = operations_.size();
    operations_.push_back({generation_});
    return [this, id, subscription](Status status) {
      if (!Callback(operations_[id].generation)) return;
      ++operations_[id].callbacks;
      if (!IsCurrent(operations_[id].generation)) return;
      if (subscription && status == vessa::lx::CANCELLED) Subscribe();
      MaybeReenter();
      MaybeFault();
    };
  }

  void Subscribe() {
    if (!manager_) return;
    manager_->SubscribeToMyVessa("access", "subscriber",
                                 CountedOperation(/*subscription=*/true));
  }

  // Replies inside Execute, or later (nullopt), as the dice say. A reply
  // inside Execute may start the next request; the depth bounds how far
  // such chains go, as a real host's stack would.
  // A careless host's Execute now and then raises instead, having dropped
  // the request or having answered it.
  std::optional<HttpReply> Respond(const ScriptedHttpClient::Request& r) {
    AtHostObjectCall();
    if (!careless_host_ || !Chance(8)) return Reply(r, /*now=*/false);
    ++raises_;
    if (Chance(50)) {
      // An acknowledgement that fails still hands its message on.
      if (KindOf(r) == Kind::kAck) NoteAcked(AckedMessageId(r));
      return HttpReply::DroppedThenRaised();
    }
    std::optional<HttpReply> reply = Reply(r, /*now=*/true);
    reply->raises = true;
    return reply;
  }

  // The service's answer inside Execute (always, when `now`).
  std::optional<HttpReply> Reply(const ScriptedHttpClient::Request& r, bool now) {
    if (!now && (depth_ > 3 || Chance(40))) return std::nullopt;
    ++depth_;
    struct Depth {
      int* d;
      ~Depth() { --*d; }
    } restore{&depth_};
    if (KindOf(r) == Kind::kConnect && hostile_) ++hostile_connects_;
    switch (KindOf(r)) {
      case Kind::kCheckin:
        return Chance(85) ? NewDeviceReply() : HttpReply::WithCode(503);
      case Kind::kRegister: {
        HttpReply reply = Chance(85) ? HttpReply::Ok("token=tok")
                                     : HttpReply::TransportFailure(
                                           vessa::lx::NETWORK_TRANSPORT_ERROR);
        NoteRegistration(r, reply);
        return reply;
      }
      case Kind::kConnect:
        if (hostile_) return HostileStreamReply();
        if (!now && !Chance(20)) return std::nullopt;
        {
          // Connected, a few messages and a drain, all at once.
          HttpReply reply = HttpReply::Ok();
          reply.deliveries.push_back({NextFrame()});
          return reply;
        }
      case Kind::kAck:
        NoteAcked(AckedMessageId(r));
        return AckReply();
      case Kind::kSubscription:
        return HttpReply::Ok("{}");
    }
    return std::nullopt;
  }

  // Each checkin makes a new device.
  HttpReply NewDeviceReply() {
    return HttpReply::Ok(CheckinReply(absl::StrCat("d", ++devices_)));
  }

  // What the service holds once it answers a registration or an
  // unregistration with `reply`.
  void NoteRegistration(const ScriptedHttpClient::Request& r,
                        const HttpReply& reply) {
    if (KindOf(r) != Kind::kRegister || reply.http_code != 200 ||
        reply.transport_status != vessa::lx::SUCCESS) {
      return;
    }
    if (IsUnregistration(r)) {
      registered_.erase(DeviceOf(r));
    } else {
      registered_.insert(DeviceOf(r));
    }
  }

  HttpReply AckReply() {
    if (hostile_) return HttpReply::WithCode(401);
    const int roll = Pick(100);
    if (roll < 80) return HttpReply::Ok();
    if (roll < 90) return HttpReply::WithCode(503);
    if (roll < 95) return HttpReply::WithCode(401);
    return HttpReply::TransportFailure(vessa::lx::NETWORK_TRANSPORT_ERROR);
  }

  std::string NextFrame() {
    std::vector<testing::PushMessage> messages;
    const int count = 1 + Pick(3);
    for (int i = 0; i < count; ++i) {
      const std::string id = absl::StrCat("m", next_message_++);
      messages.push_back(VersionMessage(id, "/t/" + id, absl::StrCat(Pick(1000))));
    }
    return StreamFrame(messages);
  }

  // Pending requests of `kind`; with `current_only`, only the current
  // manager's.
  std::vector<size_t> Pending(Kind kind, bool current_only = false) const {
    std::vector<size_t> found;
    for (size_t i : http_.PendingRequests()) {
      if (current_only && i < first_request_) continue;
      if (KindOf(http_.request(i)) == kind) found.push_back(i);
    }
    return found;
  }

  // A reply to an acknowledgement counts as acknowledged only when a live
  // manager sent it: a dropped manager's late replies reach nobody.
  void NoteAcked(const std::string& id) { acked_.emplace(id, generation_); }
  void NoteAck(size_t i) {
    if (manager_ && i >= first_request_) {
      NoteAcked(AckedMessageId(http_.request(i)));
    }
  }

  std::optional<size_t> AnyPending(Kind kind) {
    const std::vector<size_t> found = Pending(kind);
    if (found.empty()) return std::nullopt;
    return found[Pick(static_cast<int>(found.size()))];
  }

  void Complete(size_t i, Status status) {
    if (KindOf(http_.request(i)) == Kind::kAck) NoteAck(i);
    http_.Complete(i, status);
  }

  void Answer(size_t i, HttpReply reply) {
    if (KindOf(http_.request(i)) == Kind::kAck) NoteAck(i);
    NoteRegistration(http_.request(i), reply);
    http_.Answer(i, std::move(reply));
  }

  void DriveStream(size_t s) {
    if (hostile_) return Answer(s, HostileStreamReply());
    const int roll = Pick(100);
    if (roll < 30) {
      http_.SendCode(s, 200);
    } else if (roll < 60) {
      // A frame, cut into random pieces.
      const std::string frame = NextFrame();
      std::vector<std::string> pieces;
      size_t at = 0;
      while (at < frame.size()) {
        const size_t n = 1 + Pick(static_cast<int>(frame.size() - at));
        pieces.push_back(frame.substr(at, n));
        at += n;
      }
      http_.SendChunks(s, pieces);
    } else if (roll < 70) {
      Complete(s, vessa::lx::SUCCESS);  // drain, or the mapped code
    } else if (roll < 78) {
      Complete(s, Chance(50) ? vessa::lx::NETWORK_TRANSPORT_ERROR
                             : vessa::lx::TIMEOUT_EXCEEDED);
    } else if (roll < 86) {
      http_.SendCode(s, Chance(50) ? 500 + Pick(4) : 401);
      Complete(s, vessa::lx::SUCCESS);
    } else {
      http_.SendCode(s, 200);
      http_.SendChunk(s, NextFrame());
    }
  }

  void NotePiledCall() {
    const Tellan::State state = manager_->tellan().state();
    if (state == Tellan::State::kDisconnecting ||
        state == Tellan::State::kInitializing ||
        state == Tellan::State::kPurgingAuthData) {
      ++piled_calls_;
    }
  }

  void Restart() {
    if (!manager_) return;
    AllowCallbacksForACall();
    NotePiledCall();
    restarts_ = failures_;
    last_call_ = LastCall::kRestart;
    manager_->Restart();
  }

  void Purge() {
    if (!manager_) return;
    AllowCallbacksForACall();
    NotePiledCall();
    last_call_ = LastCall::kPurge;
    purged_device_ = auth_data_.credentials.client_id();
    last_purge_status_.reset();
    const int purge = ++purges_;
    manager_->PurgeAuthData(
        auth_data_, /*max_retries=*/-1,
        [this, purge, counted = CountedOperation()](Status status) {
          if (purge == purges_) last_purge_status_ = status;
          counted(status);
        });
  }

  // Streams of the current manager that are open and not asked to stop.
  size_t LiveStreams() const {
    size_t live = 0;
    for (size_t s : Pending(Kind::kConnect, /*current_only=*/true)) {
      if (!http_.request(s).cancel_requested()) ++live;
    }
    return live;
  }

  bool EndStateReached() const {
    return LiveStreams() == (last_call_ == LastCall::kPurge ? 0u : 1u);
  }

  void Step() {
    const int pick = Pick(12);
    // The host leaves the road alone while the service fails.
    if (hostile_ && (pick == 8 || pick == 9 || pick == 10 || pick == 11)) {
      return;
    }
    switch (pick) {
      case 0:
      case 1:
        executor_.AdvanceAndRunDue(absl::Milliseconds(Pick(3000)));
        break;
      case 2:
      case 3:
      case 4:
        if (auto s = AnyPending(Kind::kConnect)) {
          if (http_.request(*s).cancel_requested()) {
            // A cancelled stream may still deliver a little before it ends.
            if (Chance(30)) http_.SendChunk(*s, NextFrame());
            Complete(*s, vessa::lx::CANCELLED);
          } else {
            DriveStream(*s);
          }
        }
        break;
      case 5:
      case 6:
        if (auto a = AnyPending(Kind::kAck)) Answer(*a, AckReply());
        break;
      case 7:
        for (Kind kind : {Kind::kCheckin, Kind::kRegister, Kind::kSubscription}) {
          if (auto r = AnyPending(kind)) {
            Answer(*r, kind == Kind::kCheckin    ? NewDeviceReply()
                       : kind == Kind::kRegister ? HttpReply::Ok("token=tok")
                                                 : HttpReply::Ok("{}"));
          }
        }
        break;
      case 8:
        network_.SetOnline(!network_.online() || Chance(30));
        break;
      case 9:
        if (Chance(20)) Subscribe();
        break;
      case 10: {
        // Restarts and purges, now and then several in a row, whatever
        // waits already. A purged road is started again after a while.
        const bool burst = Chance(25);
        const int calls = burst ? 2 + Pick(4) : 1;
        for (int i = 0; i < calls; ++i) {
          if (Chance(burst ? 15 : 4)) {
            Purge();
          } else if (burst || Chance(10) || failures_ > restarts_ ||
                     (last_call_ == LastCall::kPurge && Chance(30))) {
            Restart();
          }
        }
        break;
      }
      case 11:
        if (auto r = AnyPending(Kind::kRegister)) {
          Complete(*r, vessa::lx::UNAVAILABLE_WHILE_OFFLINE);
        } else if (auto c = AnyPending(Kind::kCheckin)) {
          Complete(*c, vessa::lx::NETWORK_TRANSPORT_ERROR);
        }
        break;
    }
  }

  void CheckInvariants() {
    SCOPED_TRACE(absl::StrCat("step ", step_));
    int live_streams = 0;
    for (size_t s : Pending(Kind::kConnect)) {
      if (!http_.request(s).cancel_requested()) ++live_streams;
    }
    ASSERT_LE(live_streams, 1);
    const size_t acks = Pending(Kind::kAck, /*current_only=*/true).size();
    ASSERT_LE(acks, 1u);
    if (manager_) {
      ASSERT_EQ(manager_->tellan().ack_in_flight(), acks == 1);
    }
    // Every acknowledged message reached the host exactly once, and only
    // acknowledged ones did.
    for (const auto& [id, count] : delivered_) {
      ASSERT_EQ(count, 1) << id;
      ASSERT_EQ(acked_.count(id), 1u) << id;
    }
    // One acknowledged and not delivered was the current manager's only
    // while its step runs: a manager dropped first delivers nothing more.
    for (const auto& [id, generation] : acked_) {
      if (delivered_.count(id) == 0) {
        ASSERT_FALSE(IsCurrent(generation)) << id;
      }
    }
    for (const Operation& operation : operations_) {
      ASSERT_LE(operation.callbacks, 1);
    }
    // One initialization or purge at a time: its checkin, registration or
    // unregistration is the only one in flight.
    ASSERT_LE(Pending(Kind::kCheckin, /*current_only=*/true).size() +
                  Pending(Kind::kRegister, /*current_only=*/true).size(),
              1u);
    ASSERT_LE(step_callbacks_, max_step_callbacks_);
    if (hostile_) {
      // One stream per retry the road posted, at most: a stream re-opened
      // straight from the end of the last would show as more.
      const size_t postings = executor_.delays().size() - hostile_postings_;
      ASSERT_LE(hostile_connects_, postings + 2);
    }
  }

  // Operations still owed their callback: those of the current manager.
  size_t OperationsOwed() const {
    return std::count_if(operations_.begin(), operations_.end(),
                         [this](const Operation& operation) {
                           return operation.generation == generation_ &&
                                  operation.callbacks == 0;
                         });
  }

  // A calm end: the network is up and every request is answered, until
  // every operation of the current manager has had its callback, exactly
  // once.
  void SettleOperations() {
    network_.SetOnline(true);
    reacting_host_ = false;
    for (int round = 0; round < 1000; ++round) {
      BeginStep();
      // A road that gave up is restarted, as during the run.
      if (last_call_ != LastCall::kPurge && failures_ > restarts_) Restart();
      if (OperationsOwed() == 0 && EndStateReached()) break;
      for (size_t i : http_.PendingRequests()) {
        const Kind kind = KindOf(http_.request(i));
        if (kind == Kind::kConnect) {
          // The host ends what it was asked to stop: a purge waits for it.
          if (http_.request(i).cancel_requested()) {
            Complete(i, vessa::lx::CANCELLED);
          }
          continue;
        }
        Answer(i, kind == Kind::kCheckin    ? NewDeviceReply()
                  : kind == Kind::kRegister ? HttpReply::Ok("token=tok")
                  : kind == Kind::kAck      ? HttpReply::Ok()
                                            : HttpReply::Ok("{}"));
      }
      executor_.AdvanceAndRunDue(absl::Seconds(5));
    }
    ASSERT_EQ(OperationsOwed(), 0u);
    for (const Operation& operation : operations_) {
      if (operation.generation == generation_) {
        ASSERT_EQ(operation.callbacks, 1);
      }
    }
    EXPECT_GT(operations_.size(), 10u);
    // The careless host did drop managers, also inside its objects' calls,
    // and those raised and refused.
    EXPECT_GT(drops_, 0);
    EXPECT_GT(drops_in_host_objects_, 0);
    EXPECT_GT(raises_, 0);
    EXPECT_GT(executor_.refusals(), 0);
    EXPECT_GT(raises_reached_the_host_, 0);
    EXPECT_GT(refused_calls_, 0);
    EXPECT_GT(refused_calls_from_the_second_stack_, 0);
    EXPECT_GT(piled_calls_, 10) << "piled";
    ASSERT_TRUE(EndStateReached())
        << "last call: " << static_cast<int>(last_call_)
        << ", live streams: " << LiveStreams();
    if (last_call_ == LastCall::kPurge) {
      ExpectRoadStaysDown();
      if (last_purge_status_ == vessa::lx::SUCCESS) {
        EXPECT_THAT(RegistrationsLeftByThePurge(), ::testing::IsEmpty());
      }
    }
  }

  // Registrations the current manager made that the service still holds
  // although a purge that succeeded covered them: the device purged, and
  // those no stream ever used (an initialization that a later call
  // superseded).
  std::set<std::string> RegistrationsLeftByThePurge() const {
    std::set<std::string> registered_here;
    std::set<std::string> streamed;
    for (size_t i = first_request_; i < http_.request_count(); ++i) {
      const ScriptedHttpClient::Request& r = http_.request(i);
      if (KindOf(r) == Kind::kConnect) streamed.insert(DeviceOf(r));
      if (KindOf(r) == Kind::kRegister && !IsUnregistration(r)) {
        registered_here.insert(DeviceOf(r));
      }
    }
    std::set<std::string> left;
    for (const std::string& device : registered_here) {
      if (registered_.count(device) == 0) continue;
      if (device == purged_device_ || streamed.count(device) == 0) {
        left.insert(device);
      }
    }
    return left;
  }

  // After a purge nothing that waited before it, and no retry posted
  // before it, brings the road back.
  void ExpectRoadStaysDown() {
    const size_t before = http_.request_count();
    for (int round = 0; round < 20; ++round) {
      BeginStep();
      for (size_t i : http_.PendingRequests()) {
        if (KindOf(http_.request(i)) != Kind::kConnect) {
          Answer(i, HttpReply::Ok("{}"));
        } else if (http_.request(i).cancel_requested()) {
          Complete(i, vessa::lx::CANCELLED);
        }
      }
      executor_.AdvanceAndRunDue(absl::Seconds(30));
    }
    for (size_t i = before; i < http_.request_count(); ++i) {
      const Kind kind = KindOf(http_.request(i));
      EXPECT_TRUE(kind != Kind::kCheckin && kind != Kind::kRegister &&
                  kind != Kind::kConnect)
          << "request " << i << " after the purge";
    }
    EXPECT_EQ(LiveStreams(), 0u);
  }

  void EndWithManagerGone() {
    const size_t delivered = delivered_.size();
    const size_t requests = http_.request_count();
    size_t streams = 0;
    for (size_t i = 0; i < http_.request_count(); ++i) {
      if (KindOf(http_.request(i)) == Kind::kConnect) ++streams;
    }
    // The run must have exercised the road, not idled through it. (Fewer
    // streams than notifications: through the failing stretch and the
    // offline periods the back-off keeps growing, and a restart the host
    // asks meanwhile waits for it.)
    EXPECT_GT(delivered, 60u);
    EXPECT_GT(streams, 60u);
    manager_.reset();
    // The host keeps going for a while: late replies, retries, reports.
    for (size_t i : http_.PendingRequests()) {
      if (KindOf(http_.request(i)) == Kind::kConnect) {
        ASSERT_TRUE(http_.request(i).cancel_requested());
        if (Chance(50)) http_.SendChunk(i, NextFrame());
      }
      Complete(i, Chance(50) ? vessa::lx::SUCCESS : vessa::lx::CANCELLED);
    }
    if (network_.listener) {
      network_.SetOnline(false);
      network_.SetOnline(true);
    }
    executor_.AdvanceAndRunDue(absl::Minutes(10));
    EXPECT_EQ(delivered_.size(), delivered);
    EXPECT_EQ(http_.request_count(), requests);  // nothing new was sent
    EXPECT_TRUE(http_.PendingRequests().empty());
  }

  std::mt19937_64 random_;
  ManualSteadyClock clock_;
  orbin::testing::ManualExecutor executor_{&clock_};
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  ScriptedHttpClient http_;
  PushNotificationManagerOptions options_;
  std::shared_ptr<HookedProvider> log_ = std::make_shared<HookedProvider>();
  std::shared_ptr<PushNotificationManager> manager_;
  int generation_ = 0;
  // Counts the steps begun; the last manager dropped, and in which step.
  int step_serial_ = 0;
  int dropped_generation_ = 0;
  int dropped_in_step_ = 0;
  // The first request of the current manager.
  size_t first_request_ = 0;
  // The last auth data the current manager connected with: what a purge
  // unregisters.
  TellanAuthData auth_data_;
  enum class LastCall { kStart, kRestart, kPurge };
  // The current manager's last Start, Restart or PurgeAuthData.
  LastCall last_call_ = LastCall::kStart;
  // Restarts and purges made while an earlier call waited or ran.
  int piled_calls_ = 0;
  bool careless_host_ = false;
  // Reacts from inside its callbacks (until the calm end).
  bool reacting_host_ = true;
  // Callbacks run by the step in progress, the most it may run, and the
  // calls the host made from them.
  int step_callbacks_ = 0;
  int max_step_callbacks_ = 0;
  int reactions_ = 0;
  // The service: the devices it registered and still holds.
  int devices_ = 0;
  std::set<std::string> registered_;
  // The device the last purge named, and what it reported.
  std::string purged_device_;
  int purges_ = 0;
  std::optional<Status> last_purge_status_;
  int drops_ = 0;
  // Drops inside a call of a host object, raises from Execute, and raises
  // that reached the host's own calls.
  int drops_in_host_objects_ = 0;
  int raises_ = 0;
  int raises_reached_the_host_ = 0;
  // Calls into the road from the second thread or stack, each refused.
  int refused_calls_ = 0;
  int refused_calls_from_the_second_stack_ = 0;
  int steps_under_way_ = 0;  // outermost steps of the current manager
  SecondThread second_thread_;
  int step_ = 0;
  int depth_ = 0;
  int next_message_ = 0;
  int failures_ = 0;
  int restarts_ = 0;
  bool hostile_ = false;
  size_t hostile_connects_ = 0;
  size_t hostile_postings_ = 0;
  std::vector<Operation> operations_;
  std::map<std::string, int> delivered_;
  // Acknowledged messages, by the manager that sent their acknowledgement.
  std::map<std::string, int> acked_;
};

class PushScenarioTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  // The run is noisy at every level; only the outcome matters here.
  void SetUp() override { Logger::SetLogLevel("*", LogLevel::kNone); }
  void TearDown() override { Logger::ClearLogLevel("*"); }
};

TEST_P(PushScenarioTest, InvariantsHoldThroughALongRun) {
  PushScenario scenario(GetParam());
  scenario.Run(4000);
}

// Enough runs that a host reacting from its callbacks meets every kind of
// callback in every state of the road; each takes a few tens of
// milliseconds.
std::vector<uint64_t> Seeds() {
  std::vector<uint64_t> seeds = {20261214u};
  for (uint64_t seed = 1; seed <= 32; ++seed) seeds.push_back(seed);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PushScenarioTest, ::testing::ValuesIn(Seeds()));

}  // namespace
}  // namespace invalidations
}  // namespace orbin
