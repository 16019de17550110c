#include "orbin/invalidations/tellan.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/numbers.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/invalidations/ostrel_connection.h"
#include "orbin/invalidations/parse_json.h"
#include "orbin/invalidations/post_http_delegate.h"
#include "orbin/invalidations/push_request_delegate.h"
#include "orbin/invalidations/url_builder.h"

namespace orbin {
namespace invalidations {
namespace {

using internal::StatusLogName;
using vessa::lx::Status;

// The push client's own pacing: about one subscription request every
// nine to eleven seconds.
options::TokenBucketOptions SubscriptionBucketOptions() {
  options::TokenBucketOptions options;
  options.set_min_qps(0.09f);
  options.set_max_qps(0.11f);
  return options;
}

std::unique_ptr<internal::TellanImplementation> CreateImplementation(
    const PushNotificationManagerOptions& options,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client, TaskExecutor* task_executor, Steps* steps) {
  return internal::CreateOstrelConnection(
      options.tellan_web_api_key, options.app_identifier,
      options.tellan_authorized_entity, options.ostrel_connection_base_uri,
      options.device_checkin_base_uri, options.device_registration_base_uri,
      options.tellan_token_ttl, options.ostrel_connection_max_idle,
      network_delegate, metrics_delegate, http_client, task_executor, steps);
}

}  // namespace

Tellan::Tellan(const PushNotificationManagerOptions& options,
               NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client, const SteadyClock* clock)
    : Tellan(options,
             CreateImplementation(options, network_delegate, metrics_delegate,
                                  http_client, task_executor, &steps_),
             network_delegate, metrics_delegate, task_executor, http_client,
             clock) {}

Tellan::Tellan(const PushNotificationManagerOptions& options,
               std::unique_ptr<internal::TellanImplementation> implementation,
               NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client, const SteadyClock* clock)
    : steps_(internal::kPushRoadThreadRule),
      authorized_entity_(options.tellan_authorized_entity),
      quadrel_base_uri_(options.quadrel_base_uri),
      token_bucket_(TokenBucket::Create(task_executor, SubscriptionBucketOptions(), clock,
                                        internal::kPushRoadThreadRule,
                                        [this](Closure grant) -> Closure {
                                          return steps_.WayIn(liveness_.watch(), std::move(grant));
                                        })),
      implementation_(std::move(implementation)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client),
      task_executor_(task_executor),
      clock_(clock),
      healthy_stream_time_(options.exponential_backoff_start) {}

Tellan::~Tellan() {
  // Work still held by the host must find the client gone, and the stream
  // must not outlive the client that would handle its messages.
  liveness_.Invalidate();
  steps_.BeginDestruction();
  if (should_disconnect_) should_disconnect_->store(true);
}

bool Tellan::IsConnectionState() const {
  return state_ == State::kConnecting || state_ == State::kConnected ||
         state_ == State::kDisconnecting;
}

bool Tellan::Busy() const { return IsConnectionState() || call_in_flight_; }

bool Tellan::LiveStreamOpenLongEnough() const {
  return live_stream_connected_at_.has_value() &&
         DurationBetween(clock_->Now(), *live_stream_connected_at_) >=
             healthy_stream_time_;
}

bool Tellan::LiveStreamProvedHealthy() const {
  return live_stream_acked_ || LiveStreamOpenLongEnough();
}

void Tellan::EndLiveStream() {
  if (LiveStreamProvedHealthy()) run_proved_healthy_ = true;
  live_stream_connected_at_.reset();
  live_stream_acked_ = false;
}

bool Tellan::stream_proved_healthy() const {
  return run_proved_healthy_ || LiveStreamProvedHealthy();
}

bool Tellan::CanReuseAuthData(const TellanAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  return implementation_->CanReuseAuthData(auth_data);
}

// ---------------------------------------------------------------------------
// Steps: host callbacks run only once the client has settled.

template <typename Handler>
auto Tellan::StepHandler(Handler handler) {
  return steps_.WayIn(liveness_.watch(), std::move(handler));
}

// ---------------------------------------------------------------------------
// Calls: one at a time, in turn.

void Tellan::Initialize(const TellanAuthData& auth_data,
                        const AuthDataCallback& callback) {
  steps_.Run([&] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    CancelOutstandingSubscriptions();
    Submit({WaitingCall::Kind::kInitialize,
            std::make_shared<const TellanAuthData>(auth_data), callback, {},
            {}});
  });
}

void Tellan::Connect(const TellanAuthData& auth_data,
                     const StatusCallback& callback,
                     const NotificationCallback& notification_callback) {
  steps_.Run([&] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    Submit({WaitingCall::Kind::kConnect,
            std::make_shared<const TellanAuthData>(auth_data), {}, callback,
            notification_callback});
  });
}

void Tellan::PurgeAuthData(const TellanAuthData& auth_data,
                           const StatusCallback& callback) {
  steps_.Run([&] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    CancelOutstandingSubscriptions();
    Submit({WaitingCall::Kind::kPurge,
            std::make_shared<const TellanAuthData>(auth_data), {}, callback,
            {}});
  });
}

void Tellan::Submit(WaitingCall call) {
  for (const WaitingCall& initialize : AddWaitingCall(std::move(call))) {
    ORBIN_LOG(kInfo) << "Tellan initialize replaced by a later call";
    Owe([callback = initialize.initialize_callback,
         auth_data = initialize.auth_data] {
      callback(vessa::lx::CANCELLED, *auth_data);
    });
  }
  if (IsConnectionState()) {
    Disconnect();
    return;
  }
  StartWaitingCalls();
}

std::vector<Tellan::WaitingCall> Tellan::AddWaitingCall(WaitingCall call) {
  using Kind = WaitingCall::Kind;
  // The last Initialize or Connect decides what the client connects with,
  // and a purge would undo every one before it; purges themselves stay,
  // each owed its result.
  const auto is_replaced = [](const WaitingCall& waiting) {
    return waiting.kind != Kind::kPurge;
  };
  std::vector<WaitingCall> replaced;
  for (WaitingCall& waiting : waiting_calls_) {
    if (waiting.kind == Kind::kInitialize) replaced.push_back(std::move(waiting));
  }
  waiting_calls_.erase(std::remove_if(waiting_calls_.begin(),
                                      waiting_calls_.end(), is_replaced),
                       waiting_calls_.end());
  waiting_calls_.push_back(std::move(call));
  return replaced;
}

void Tellan::StartWaitingCalls() {
  while (!waiting_calls_.empty() && !Busy()) {
    WaitingCall& next = waiting_calls_.front();
    if (next.kind != WaitingCall::Kind::kPurge && !next.superseded_purged) {
      // What initializations registered for other devices is left behind
      // by this call: unregistered first, and the call then waits for that.
      next.superseded_purged = true;
      std::vector<SharedAuthData> superseded = UnusedRegistrationsBesides(
          next.auth_data->credentials.client_id());
      if (!superseded.empty()) {
        ORBIN_LOG(kInfo) << "Tellan purging " << superseded.size()
                         << " registration(s) a later call superseded";
        StartPurge(std::move(superseded), {});
        continue;
      }
    }
    WaitingCall call = std::move(waiting_calls_.front());
    waiting_calls_.pop_front();
    Start(std::move(call));
  }
}

void Tellan::Start(WaitingCall call) {
  switch (call.kind) {
    case WaitingCall::Kind::kInitialize:
      StartInitialize(call);
      return;
    case WaitingCall::Kind::kConnect:
      StartConnect(std::move(call.auth_data), call.callback,
                   call.notification_callback);
      return;
    case WaitingCall::Kind::kPurge: {
      CancelOutstandingSubscriptions();  // those queued while it waited
      // The registrations no stream used go with the device it names.
      std::vector<SharedAuthData> registrations = UnusedRegistrationsBesides(
          call.auth_data->credentials.client_id());
      registrations.push_back(std::move(call.auth_data));
      StartPurge(std::move(registrations), call.callback);
      return;
    }
  }
}

void Tellan::BeginCall(State state) {
  state_ = state;
  call_in_flight_ = true;
}

void Tellan::EndCall(Closure report) {
  call_in_flight_ = false;
  if (report) Owe(std::move(report));
  StartWaitingCalls();
}

std::vector<Tellan::SharedAuthData> Tellan::UnusedRegistrationsBesides(
    const std::string& device) const {
  std::vector<SharedAuthData> found;
  for (const SharedAuthData& registration : unused_registrations_) {
    if (registration->credentials.client_id() != device) {
      found.push_back(registration);
    }
  }
  return found;
}

void Tellan::ForgetRegistration(const std::string& device) {
  unused_registrations_.erase(
      std::remove_if(unused_registrations_.begin(),
                     unused_registrations_.end(),
                     [&device](const SharedAuthData& registration) {
                       return registration->credentials.client_id() == device;
                     }),
      unused_registrations_.end());
}

void Tellan::StartInitialize(const WaitingCall& call) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0x343E781Au,
               state_ != State::kInitializing);
  ORBIN_ASSERT(metrics_delegate_, 0xC26596Bu, state_ != State::kDraining);
  ORBIN_ASSERT(metrics_delegate_, 0x3C5F5267u,
               state_ != State::kPurgingAuthData);
  // Subscriptions queued while the call waited are cancelled as well.
  CancelOutstandingSubscriptions();
  BeginCall(State::kInitializing);
  // A request the host client raised on has failed by the time this
  // returns, unless the client completed it first.
  steps_.CallHostObject([&] {
    implementation_->Initialize(
        *call.auth_data,
        StepHandler([this, callback = call.initialize_callback](
                        Status status, const TellanAuthData& produced) {
          OnInitializeComplete(status, produced, callback);
        }));
  });
}

void Tellan::OnInitializeComplete(Status status,
                                  const TellanAuthData& produced,
                                  const AuthDataCallback& callback) {
  if (status == vessa::lx::SUCCESS) {
    state_ = State::kInitialized;
    ORBIN_LOG(kInfo) << "Tellan successfully initiated.";
    KeepUnusedRegistration(produced);
  } else {
    state_ = State::kUninitialized;
    ORBIN_LOG(kError) << "Tellan initialize failure: " << StatusLogName(status);
  }
  EndCall([callback, status, produced] { callback(status, produced); });
}

void Tellan::KeepUnusedRegistration(const TellanAuthData& produced) {
  // Unused until a stream uses it: a later call that comes first (the host
  // signing out, or starting anew) must not leave it behind.
  if (produced.credentials.client_id().empty()) return;
  ForgetRegistration(produced.credentials.client_id());
  unused_registrations_.push_back(
      std::make_shared<const TellanAuthData>(produced));
}

void Tellan::StartConnect(SharedAuthData auth_data,
                          const StatusCallback& callback,
                          const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0xCF10D848u,
               state_ != State::kInitializing);
  ORBIN_ASSERT(metrics_delegate_, 0x73B8ADECu,
               state_ != State::kPurgingAuthData);
  const bool replaces_drained = state_ == State::kDraining;
  state_ = State::kConnecting;
  if (!replaces_drained) run_proved_healthy_ = false;
  EndLiveStream();
  if (!CanReuseAuthData(*auth_data)) {
    ORBIN_LOG(kError) << "Tellan connect failure: auth data is not valid";
    OnConnectError(callback, vessa::lx::AUTH_ERROR);
    return;
  }
  // The registration is the caller's now.
  ForgetRegistration(auth_data->credentials.client_id());

  const uint64_t connection = ++last_connection_;
  live_connection_ = connection;
  // Each handler acts only while its request is the live one.
  auto is_live = [this, connection] { return live_connection_ == connection; };
  auto on_connected = StepHandler([this, is_live, auth_data, replaces_drained,
                                   callback](Status status) {
    if (!is_live() || state_ == State::kDisconnecting) return;
    if (status != vessa::lx::SUCCESS) {
      ORBIN_LOG(kError) << "Tellan connect failure: " << StatusLogName(status);
      return;
    }
    // A host that hands the code over twice connected the stream once.
    if (state_ == State::kConnected) return;
    state_ = State::kConnected;
    live_stream_connected_at_ = clock_->Now();
    ORBIN_LOG(kInfo) << "Tellan successfully connected.";
    // The token is a credential: only its length goes to the log.
    ORBIN_LOG(kFine) << "Tellan token = <Redacted> ("
                     << auth_data->token.value().size() << " bytes)";
    if (!replaces_drained) {
      Owe([callback] { callback(vessa::lx::SUCCESS); });
    }
  });
  auto on_message = StepHandler([this, is_live, connection, auth_data,
                                 notification_callback](
                                    const std::string& message_id,
                                    const std::string& topic,
                                    const Json::Value& data) {
    if (!is_live()) return;
    OnNotification(connection, auth_data, message_id, topic, data,
                   notification_callback);
  });
  auto on_drain = StepHandler(
      [this, is_live, auth_data, callback, notification_callback] {
        if (!is_live()) return;
        OnConnectDrain(auth_data, callback, notification_callback);
      });
  auto on_error = StepHandler([this, is_live, callback](Status status) {
    if (!is_live()) return;
    OnConnectError(callback, status);
  });
  HttpDelegate::CancelFlag flag;
  // A stream the host client raised on has failed by the time this
  // returns, and is no longer the live one.
  steps_.CallHostObject([&] {
    flag = implementation_->Connect(*auth_data, on_connected, on_message,
                                    on_drain, on_error);
  });
  if (live_connection_ == connection) {
    should_disconnect_ = std::move(flag);
  } else if (flag) {
    // The request ended, or was given up, before its flag came back: a
    // request still running in the host is stopped, and its flag is not
    // kept in place of a newer one.
    flag->store(true);
  }
}

void Tellan::Disconnect() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0x3FC7FC2Bu,
               state_ == State::kConnecting || state_ == State::kConnected ||
                   state_ == State::kDisconnecting);
  ORBIN_LOG(kInfo) << "Signaling Tellan connection to disconnect";
  state_ = State::kDisconnecting;
  if (should_disconnect_) {
    should_disconnect_->exchange(true);
    return;
  }
  ORBIN_LOG(kError) << "Tellan::should_disconnect_ is null on state "
                    << static_cast<int32_t>(state_);
  ORBIN_ASSERT(metrics_delegate_, 0x557A2673u, false);
  OnConnectError([](Status) {}, vessa::lx::UNKNOWN_STATUS);
}

void Tellan::OnConnectError(const StatusCallback& callback, Status status) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0xC4A89B2Bu,
               state_ == State::kConnecting || state_ == State::kConnected ||
                   state_ == State::kDisconnecting);
  pending_acks_.clear();
  live_connection_ = 0;
  EndLiveStream();
  if (status == vessa::lx::TIMEOUT_EXCEEDED) {
    steps_.CallHostObject(
        [this] { network_delegate_->RecordBrasmoConnectionTimeout(); });
  }
  if (state_ == State::kDisconnecting) {
    ORBIN_LOG(kInfo)
        << "Tellan connection successfully disconnected, running callback";
    state_ = State::kInitialized;
    should_disconnect_.reset();
    StartWaitingCalls();
    return;
  }
  ORBIN_ASSERT(metrics_delegate_, 0x4AD5CB6Cu, waiting_calls_.empty());
  ORBIN_LOG(kError) << "Tellan connection error: " << StatusLogName(status);
  state_ = State::kInitialized;
  should_disconnect_.reset();
  Owe([callback, status] { callback(status); });
  // Calls still waiting are owed their run all the same.
  StartWaitingCalls();
}

void Tellan::OnConnectDrain(const SharedAuthData& auth_data,
                            const StatusCallback& callback,
                            const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  if (state_ == State::kDisconnecting) {
    // The stream ended on its own just as the client stopped it: that ends
    // the disconnection, and the calls waiting for it run.
    OnConnectError(callback, vessa::lx::SUCCESS);
    return;
  }
  ORBIN_ASSERT(metrics_delegate_, 0x382580F4u, state_ == State::kConnected);
  // A stream that ends before it proved healthy is a failure: re-opened at
  // once, it would make a service that drains every stream at once spin.
  // A message it delivered proves nothing until its acknowledgement
  // succeeded.
  if (!LiveStreamProvedHealthy()) {
    ORBIN_LOG(kError) << "Tellan connection drained before it proved healthy";
    OnConnectError(callback, vessa::lx::TEMPORARILY_UNAVAILABLE);
    return;
  }
  ORBIN_LOG(kInfo) << "Tellan connection drained, re-connecting";
  EndLiveStream();
  state_ = State::kDraining;
  should_disconnect_.reset();
  live_connection_ = 0;
  StartConnect(auth_data, callback, notification_callback);
}

void Tellan::StartPurge(std::vector<SharedAuthData> registrations,
                        StatusCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0xE7919C65u,
               state_ != State::kInitializing);
  ORBIN_ASSERT(metrics_delegate_, 0xF50157C5u, state_ != State::kDraining);
  ORBIN_ASSERT(metrics_delegate_, 0x81EF8A8Du,
               state_ != State::kPurgingAuthData);
  auto run = std::make_shared<PurgeRun>();
  BeginCall(State::kPurgingAuthData);
  run->registrations = std::move(registrations);
  run->callback = std::move(callback);
  PurgeNext(run);
}

void Tellan::PurgeNext(const std::shared_ptr<PurgeRun>& run) {
  if (run->next == run->registrations.size()) {
    EndPurge(*run);
    return;
  }
  const SharedAuthData registration = run->registrations[run->next++];
  // A request the host client raised on has failed, and the purge gone on,
  // by the time this returns, unless the client completed it first.
  steps_.CallHostObject([&] {
    implementation_->PurgeAuthData(
        *registration, StepHandler([this, run, registration](Status status) {
          if (status == vessa::lx::SUCCESS) {
            ForgetRegistration(registration->credentials.client_id());
          }
          if (status != vessa::lx::SUCCESS &&
              run->status == vessa::lx::SUCCESS) {
            run->status = status;
          }
          PurgeNext(run);
        }));
  });
}

void Tellan::EndPurge(const PurgeRun& run) {
  // As for initialization: a connection opened meanwhile stands.
  if (state_ == State::kPurgingAuthData) state_ = State::kUninitialized;
  const Status status = run.status;
  if (status == vessa::lx::SUCCESS) {
    ORBIN_LOG(kInfo) << "Tellan auth data successfully purged.";
  } else {
    ORBIN_LOG(kError) << "Tellan auth data purging failure: "
                      << StatusLogName(status);
  }
  Closure report;
  if (run.callback) report = [callback = run.callback, status] { callback(status); };
  EndCall(std::move(report));
}

// ---------------------------------------------------------------------------
// Delivery: every downstream message is acknowledged, one at a time, and
// handed on once its acknowledgement has completed.

namespace {

constexpr char kComplianceTopic[] = "/topics/private/compliance";

// The change number that follows the message's "version"; false when there
// is none: missing, unparsable, or the largest value, which has no
// successor.
bool NextChange(const Json::Value& data, int64_t* change) {
  const std::string text = internal::JsonMemberText(data, "version");
  int64_t version = 0;
  if (text.empty() || !absl::SimpleAtoi(text, &version) ||
      version == std::numeric_limits<int64_t>::max()) {
    return false;
  }
  *change = version + 1;
  return true;
}

bool IsComplianceMessage(const Json::Value& data) {
  if (!data.isObject()) return false;
  static constexpr char kTitle[] = "title";
  const Json::Value* title = data.find(kTitle, kTitle + sizeof(kTitle) - 1);
  return title != nullptr && *title == Json::Value("SYNC_WITH_EMM");
}

}  // namespace

void Tellan::OnNotification(uint64_t connection,
                            const SharedAuthData& auth_data,
                            const std::string& message_id, std::string topic,
                            const Json::Value& data,
                            NotificationCallback notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ORBIN_ASSERT(metrics_delegate_, 0x9EBEAE0Fu, !message_id.empty());
  ORBIN_ASSERT(metrics_delegate_, 0x46B8AAF1u, !data.empty());
  if (IsComplianceMessage(data)) topic = kComplianceTopic;
  ORBIN_ASSERT(metrics_delegate_, 0x170C4563u, !topic.empty());
  int64_t change = 0;
  if (!NextChange(data, &change)) {
    change = 0;
    ORBIN_LOG(kError) << "Notification didn't contain change log, using 0";
  }
  if (ack_in_flight_) {
    pending_acks_.push_back([this, connection, auth_data, message_id, topic,
                             change, notification_callback] {
      AckChange(connection, auth_data, message_id, topic, change,
                notification_callback);
    });
    return;
  }
  // An acknowledgement commits the client to delivering the message: it
  // goes out once the callbacks owed before it have run, so that a host
  // that drops the client from one of them leaves nothing acknowledged and
  // never delivered. Until then it counts as in flight.
  ack_in_flight_ = true;
  Owe(StepHandler([this, connection, auth_data, message_id, topic, change,
                   notification_callback] {
    AckChange(connection, auth_data, message_id, topic, change,
              notification_callback);
  }));
}

void Tellan::AckChange(uint64_t connection, SharedAuthData auth_data,
                       const std::string& message_id, const std::string& topic,
                       int64_t change,
                       const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  ack_in_flight_ = true;
  if (!CanReuseAuthData(*auth_data)) {
    ORBIN_LOG(kError) << "Tellan ack failure: auth data is not valid";
    OnAckComplete(connection, vessa::lx::AUTH_ERROR, topic, change,
                  notification_callback);
    return;
  }
  // An acknowledgement the host client raised on has failed, and its
  // notification been handed on, by the time this returns, unless the
  // client completed it first.
  steps_.CallHostObject([&] {
    implementation_->Ack(
        *auth_data, message_id,
        StepHandler([this, connection, topic, change,
                     notification_callback](Status status) {
          OnAckComplete(connection, status, topic, change,
                        notification_callback);
        }));
  });
}

void Tellan::OnAckComplete(uint64_t connection, Status status,
                           const std::string& topic, int64_t change,
                           const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // Proof for the stream the message came on, while it lasts; the owner
  // reads it from the callback.
  if (status == vessa::lx::SUCCESS && connection == live_connection_) {
    live_stream_acked_ = true;
  }
  ack_in_flight_ = false;
  // After a failure the queue is dropped.
  if (status != vessa::lx::SUCCESS) pending_acks_.clear();
  Owe([notification_callback, status, topic, change] {
    notification_callback(status, topic, change);
  });
  // The next acknowledgement goes out once the host has had this
  // notification, for the same reason.
  Owe(StepHandler([this] { AckNextQueued(); }));
}

void Tellan::AckNextQueued() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  if (ack_in_flight_ || pending_acks_.empty()) return;
  // Served newest first.
  Closure next = std::move(pending_acks_.back());
  pending_acks_.pop_back();
  next();
}

// ---------------------------------------------------------------------------
// Topic subscriptions: one request prepared or running at a time, each
// paced by the token bucket, queued requests served newest first.

namespace {

constexpr char kMyVessaTopic[] = "Vessa";

// The reply lines name the transport's completion, where they start.
constexpr Location kCompletionSite{"OnResponseComplete", __FILE_NAME__,
                                   __LINE__};

// For the single-quoted JSON body of a subscription: backslash, quote and
// control characters escaped, every other byte kept.
std::string EscapeForSingleQuotedJson(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += "\\u00";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The HTTP delegate of one subscription request.
class QuadrelSubscriptionDelegate : public internal::PostHttpDelegate {
 public:
  QuadrelSubscriptionDelegate(NetworkDelegate* network_delegate,
                              std::string body,
                              MetricsDelegate* metrics_delegate,
                              Tellan::StatusCallback completion)
      : PostHttpDelegate(network_delegate, std::move(body), completion),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        completion_(std::move(completion)) {}

 protected:
  void OnPostResponseComplete(Status transport_status, int32_t http_code,
                              std::string body) override {
    if (transport_status != vessa::lx::SUCCESS) {
      completion_(transport_status);
      return;
    }
    const Status status = JudgeCode(http_code, internal::BytesForLog(body));
    if (status != vessa::lx::SUCCESS) {
      completion_(status);
      return;
    }
    Json::Value parsed;
    if (!internal::ParseJson(body, &parsed)) {
      if (ORBIN_LOG_IS_ON(kError)) {
        LogStatement(LogLevel::kError, kCompletionSite)
            << "Failed to parse Quadrel subscription json: "
            << internal::BytesForLog(body);
      }
      completion_(vessa::lx::INVALID_ARGUMENT);
      return;
    }
    completion_(vessa::lx::SUCCESS);
  }

  // The body of a success is only parsed, never used: its code tells it.
  void OnOversizedReplyComplete(int32_t http_code) override {
    completion_(JudgeCode(http_code, OversizedBodyForLog()));
  }

 private:
  // The code's status; a failure is logged with `body_for_log`.
  Status JudgeCode(int32_t http_code, const std::string& body_for_log) {
    const Status status = internal::GetAndRecordStatusFromBrasmoHttpCode(
        "QuadrelSubscriptionDelegate", http_code, network_delegate_,
        metrics_delegate_);
    if (status != vessa::lx::SUCCESS && ORBIN_LOG_IS_ON(kError)) {
      LogStatement(LogLevel::kError, kCompletionSite)
          << "Quadrel subscription failed with error code " << http_code
          << " " << body_for_log;
    }
    return status;
  }

  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  Tellan::StatusCallback completion_;
};

}  // namespace

void Tellan::Subscribe(const std::string& access_token,
                       const std::string& subscriber_token,
                       const std::string& topic,
                       const StatusCallback& callback) {
  steps_.Run([&] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    QueueSubscription(SubscriptionType::SUBSCRIBE, access_token,
                      subscriber_token, topic, callback);
  });
}

void Tellan::Unsubscribe(const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback) {
  steps_.Run([&] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    QueueSubscription(SubscriptionType::UNSUBSCRIBE, access_token,
                      subscriber_token, topic, callback);
  });
}

void Tellan::QueueSubscription(SubscriptionType type,
                               const std::string& access_token,
                               const std::string& subscriber_token,
                               const std::string& topic,
                               const StatusCallback& callback) {
  // The subscription request carries both: masked in every log line while
  // the client lives.
  secrets_.Hold(access_token);
  secrets_.Hold(subscriber_token);
  const bool token_requested = subscription_in_flight_;
  subscription_in_flight_ = true;
  pending_subscriptions_.push_back(
      [this, type, access_token, subscriber_token, topic,
       callback](Status grant) {
        SubscribeInternal(grant, type, access_token, subscriber_token, topic,
                          callback);
      });
  // Otherwise the request waits for the token already asked for, or for
  // the running request to complete.
  if (!token_requested) RequestSubscriptionToken();
}

void Tellan::RequestSubscriptionToken() {
  steps_.CallHostObject([this] {
    token_bucket_->GetToken(
        StepHandler([this] { OnSubscriptionToken(); }),
        StepHandler([this] { OnSubscriptionTokenRefused(); }));
  });
}

void Tellan::OnSubscriptionTokenRefused() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // The executor refused to post the token's wait: the request it was for
  // fails unsent, and those queued behind it ask again, as after a failure.
  subscription_in_flight_ = false;
  if (pending_subscriptions_.empty()) return;
  const PendingSubscription newest = std::move(pending_subscriptions_.back());
  pending_subscriptions_.pop_back();
  newest(vessa::lx::NETWORK_TRANSPORT_ERROR);
  if (!pending_subscriptions_.empty()) {
    subscription_in_flight_ = true;
    RequestSubscriptionToken();
  }
}

void Tellan::OnSubscriptionToken() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  subscription_in_flight_ = false;
  if (pending_subscriptions_.empty()) return;
  const PendingSubscription newest = std::move(pending_subscriptions_.back());
  pending_subscriptions_.pop_back();
  subscription_in_flight_ = true;
  newest(vessa::lx::SUCCESS);
}

void Tellan::SubscribeInternal(Status grant, SubscriptionType type,
                               const std::string& access_token,
                               const std::string& subscriber_token,
                               const std::string& topic,
                               const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  if (grant != vessa::lx::SUCCESS) {
    Owe([callback, grant] { callback(grant); });
    return;
  }
  ORBIN_ASSERT(metrics_delegate_, 0xB4CF5F4Fu,
               type == SubscriptionType::SUBSCRIBE ||
                   type == SubscriptionType::UNSUBSCRIBE);
  const bool subscribe = type == SubscriptionType::SUBSCRIBE;
  const bool my_vessa = topic == kMyVessaTopic;

  RequestContext request;
  request.http_method = subscribe ? HttpMethod::POST : HttpMethod::DELETE;
  UrlBuilder url(quadrel_base_uri_);
  url.AppendPath("v1/perusertopics")
      .AppendPathSegment(authorized_entity_)
      .AppendPath("rel/topics");
  if (!subscribe) {
    url.AppendPathSegment(topic);
    if (!my_vessa) url.AddQueryParameter("subscription.is_public", "true");
  }
  url.AddQueryParameter("subscriber_token", subscriber_token);
  request.url = std::move(url).url();

  std::string body;
  if (subscribe) {
    // Team topics carry ids from outside: escaped so that none can end the
    // string and rewrite the body. Plain topics keep their bytes.
    body = "{'public_topic_name': '" + EscapeForSingleQuotedJson(topic) + "'" +
           (my_vessa ? "}" : ", 'is_public': true}");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
  }
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "OAuth " + access_token}};

  auto delegate = std::make_unique<QuadrelSubscriptionDelegate>(
      network_delegate_, std::move(body), metrics_delegate_,
      StepHandler([this, callback](Status status) {
        OnSubscribeComplete(status, callback);
      }));
  // A request the host client raised on has failed by the time this
  // returns, unless the client completed it first.
  steps_.CallHostObject([&] {
    internal::SendRequest(http_client_, std::move(request),
                          std::move(delegate), liveness_.watch(),
                          task_executor_, steps_.raise_classifier(), &steps_);
  });
}

void Tellan::OnSubscribeComplete(Status status,
                                 const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  Owe([callback, status] { callback(status); });
  if (status == vessa::lx::SUCCESS) {
    token_bucket_->IncreaseCapacity();
    // Still in flight until that token arrives.
    RequestSubscriptionToken();
    return;
  }
  subscription_in_flight_ = false;
  token_bucket_->DecreaseCapacity();
  // The requests queued beside the failed one are still owed their result,
  // and a failure that is not retried brings no further request to ask for
  // their token: ask for it here, at the lowered pace.
  if (!pending_subscriptions_.empty()) {
    subscription_in_flight_ = true;
    RequestSubscriptionToken();
  }
}

void Tellan::CancelOutstandingSubscriptions() {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // Only those queued now, newest first: a subscription made from one of
  // their callbacks is kept and served like any later one.
  std::deque<PendingSubscription> queued;
  queued.swap(pending_subscriptions_);
  for (auto request = queued.rbegin(); request != queued.rend(); ++request) {
    (*request)(vessa::lx::CANCELLED);
  }
}

}  // namespace invalidations
}  // namespace orbin
