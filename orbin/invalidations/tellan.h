// The push client: a single-threaded state machine over the push services'
// transport. It obtains auth data (Initialize), holds the streaming
// connection (Connect), re-opens a drained connection, tears the connection
// down before anything that needs it gone, purges auth data, acknowledges
// downstream messages one at a time before handing them on as
// notifications, and subscribes to topics, paced by a token bucket.
//
//   kUninitialized --Initialize--> kInitializing --ok--> kInitialized
//   kInitialized --Connect--> kConnecting --first success--> kConnected
//   kConnected --drain--> kDraining --> kConnecting (success not reported)
//   kConnected --drain before the stream proved healthy--> kInitialized,
//     reported as a failure so that the owner retries it with back-off
//   connection state --Initialize/Connect/Purge--> kDisconnecting, and the
//     call waits for the connection to end (normally or not)
//   any other state --PurgeAuthData--> kPurgingAuthData --> kUninitialized
//
// Calls never run side by side. One made while the stream is being stopped,
// while an initialization or purge runs, or while others wait, waits its
// turn, and each starts once the one before has finished. Waiting calls
// collapse to what the last one asks for: a later Connect or Initialize
// replaces a waiting Connect and a waiting Initialize; a purge every
// waiting Initialize and Connect, since it would undo them, and waits
// behind nothing but earlier purges. A replaced Initialize completes with
// CANCELLED.
//
// A registration is the caller's once a stream has used it. Until then a
// later call supersedes it: a purge unregisters it along with the device
// it names (and reports SUCCESS only when every one is gone), and an
// Initialize or Connect for another device has it unregistered first.
//
// Callbacks never run while the client is between states. Every way in (a
// call, or a handler that the transport, the token bucket or the HTTP
// client runs) is a step (steps.h): it holds the owner alive until it has
// ended, settles every change first (state, queues, which call is in
// flight), and the callbacks it owes run once the outermost step has
// finished, in the order owed. A call made from one of them is a step of
// its own and waits its turn like any other; cancelling works on what was
// queued when it began. An acknowledgement goes out only after the
// callbacks owed before it, since it commits the client to delivering its
// message.
// A host object that raises ends nothing: a request whose Execute raised
// has failed with NETWORK_TRANSPORT_ERROR unless the client had completed
// it first, a token grant the executor refused to post fails the request
// that waited for it the same way, and each failure goes on by the
// ordinary rules; the exception reaches whoever ran the step once the step
// has ended.
//
// Every way in runs on the constructing thread: one taken on another thread
// (a call, a handler the host runs) is refused at once with
// WrongThreadError, before it changes anything. A call that starts in a
// state that forbids it is reported and then carried out anyway.
// Handlers that the transport, the token bucket or the HTTP client call
// after the client is gone do nothing, and destroying the client cancels
// its live stream.

#ifndef ORBIN_INVALIDATIONS_TELLAN_H_
#define ORBIN_INVALIDATIONS_TELLAN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "json/value.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/instrumentation/secret_values.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/push_notification_manager_options.h"
#include "orbin/invalidations/tellan_auth_data.h"
#include "orbin/invalidations/tellan_implementation.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "orbin/threading/thread_checker.h"
#include "orbin/transport/http_client.h"
#include "orbin/transport/token_bucket.h"
#include "orbin/util/clock.h"
#include "orbin/util/liveness.h"
#include "orbin/util/steps.h"

namespace orbin {
namespace invalidations {

class Tellan {
 public:
  enum class State : int32_t {
    kUninitialized = 0,
    kInitializing = 1,
    kInitialized = 2,
    kConnecting = 3,
    kDraining = 4,
    kConnected = 5,
    kDisconnecting = 6,
    kPurgingAuthData = 7,
  };

  enum class SubscriptionType : int32_t {
    UNSUBSCRIBE = 0,
    SUBSCRIBE = 1,
  };

  using StatusCallback = std::function<void(vessa::lx::Status)>;
  using AuthDataCallback =
      std::function<void(vessa::lx::Status, const TellanAuthData&)>;
  // A delivered notification: the status of its acknowledgement, its topic
  // and its change number.
  using NotificationCallback = std::function<void(
      vessa::lx::Status, const std::string& topic, int64_t change)>;

  // Talks to the push services through `http_client`. The delegates, the
  // executor, the client and `clock` belong to the caller and must outlive
  // this object; `clock` paces subscriptions.
  Tellan(const PushNotificationManagerOptions& options,
         NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
         TaskExecutor* task_executor, HttpClient* http_client,
         const SteadyClock* clock = RealTimeSteadyClock::GetInstance());
  // The same over a given transport.
  Tellan(const PushNotificationManagerOptions& options,
         std::unique_ptr<internal::TellanImplementation> implementation,
         NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
         TaskExecutor* task_executor, HttpClient* http_client,
         const SteadyClock* clock = RealTimeSteadyClock::GetInstance());
  Tellan(const Tellan&) = delete;
  Tellan& operator=(const Tellan&) = delete;
  ~Tellan();

  // Calls `callback` once with the status and the auth data obtained, or
  // with CANCELLED and `auth_data` when a later call replaces it first.
  void Initialize(const TellanAuthData& auth_data,
                  const AuthDataCallback& callback);
  // `callback` gets the connection's first success and its end by error;
  // `notification_callback` every notification once acknowledged.
  void Connect(const TellanAuthData& auth_data, const StatusCallback& callback,
               const NotificationCallback& notification_callback);
  void PurgeAuthData(const TellanAuthData& auth_data,
                     const StatusCallback& callback);
  bool CanReuseAuthData(const TellanAuthData& auth_data);

  // Adds `topic` to (or removes it from) the per-user topics of the device
  // that `subscriber_token` names. `callback` gets the request's status, or
  // CANCELLED when the client re-initialises or purges first.
  void Subscribe(const std::string& access_token,
                 const std::string& subscriber_token, const std::string& topic,
                 const StatusCallback& callback);
  void Unsubscribe(const std::string& access_token,
                   const std::string& subscriber_token,
                   const std::string& topic, const StatusCallback& callback);

  // Whether the current run of streams (a connection and the streams that
  // replaced it after drains) has proved healthy: an acknowledgement of a
  // notification of one of its streams succeeded while that stream was
  // live, or one of its streams stayed open at least the back-off start
  // since its response code. A delivered message proves nothing by itself.
  // Its owner starts the back-off over only then, so a service that
  // accepts streams and drops them is retried ever more slowly.
  bool stream_proved_healthy() const;

  // The steps the client runs. Its owner runs its own ways in as steps of
  // these, and gives them the keep-alive (steps.h), so that one hold
  // covers the whole road and the callbacks owed run once every change has
  // settled.
  Steps& steps() { return steps_; }

  // For tests and invariant checks.
  State state() const { return state_; }
  bool ack_in_flight() const { return ack_in_flight_; }
  size_t pending_ack_count() const { return pending_acks_.size(); }
  bool subscription_in_flight() const { return subscription_in_flight_; }
  size_t pending_subscription_count() const {
    return pending_subscriptions_.size();
  }
  // Whether a cancellation flag is held, and the one held.
  const HttpDelegate::CancelFlag& connection_cancel_flag() const {
    return should_disconnect_;
  }

 private:
  // One stream's auth data, held once by all its handlers and every
  // acknowledgement queued behind it: stored auth data can be large.
  using SharedAuthData = std::shared_ptr<const TellanAuthData>;

  // `handler` wrapped so that it runs as a step, only on the client's
  // thread and only while the client lives.
  template <typename Handler>
  auto StepHandler(Handler handler);
  // `callback` runs once the outermost step has settled.
  void Owe(Closure callback) { steps_.Owe(std::move(callback)); }

  // A call of Initialize, Connect or PurgeAuthData, kept while it waits.
  struct WaitingCall {
    enum class Kind { kInitialize, kConnect, kPurge };
    Kind kind;
    SharedAuthData auth_data;
    AuthDataCallback initialize_callback;        // kInitialize
    StatusCallback callback;                     // kConnect, kPurge
    NotificationCallback notification_callback;  // kConnect
    // kInitialize, kConnect: the registrations it supersedes have been
    // purged before it (once, whatever came of it).
    bool superseded_purged = false;
  };
  // One purge: the registrations it unregisters, in turn, and its status
  // so far (the first failure).
  struct PurgeRun {
    std::vector<SharedAuthData> registrations;
    size_t next = 0;
    vessa::lx::Status status = vessa::lx::SUCCESS;
    StatusCallback callback;  // empty for one the client adds
  };
  // Queues `call` behind the calls waiting, asks the live stream to stop,
  // and starts what is due.
  void Submit(WaitingCall call);
  // Adds `call` to the waiting calls, dropping those it replaces; returns
  // the replaced Initialize calls, still owed their callback.
  std::vector<WaitingCall> AddWaitingCall(WaitingCall call);
  // Starts waiting calls, one at a time, while nothing else runs.
  void StartWaitingCalls();
  // A stream, or an initialization or purge, is under way.
  bool Busy() const;
  void Start(WaitingCall call);
  // Makes an initialization or purge the call in flight, in `state`.
  void BeginCall(State state);
  // Ends the call in flight: it owes `report` (when set), and the next
  // waiting call starts.
  void EndCall(Closure report);
  void StartInitialize(const WaitingCall& call);
  void OnInitializeComplete(vessa::lx::Status status,
                            const TellanAuthData& produced,
                            const AuthDataCallback& callback);
  void StartConnect(SharedAuthData auth_data, const StatusCallback& callback,
                    const NotificationCallback& notification_callback);
  // A purge of `registrations`, in turn; `callback` (when set) gets
  // SUCCESS once every one is gone, else the first failure.
  void StartPurge(std::vector<SharedAuthData> registrations,
                  StatusCallback callback);
  void PurgeNext(const std::shared_ptr<PurgeRun>& run);
  void EndPurge(const PurgeRun& run);

  // The registrations no stream has used yet, of devices other than
  // `device`; and forgetting those of `device` (used, or unregistered).
  std::vector<SharedAuthData> UnusedRegistrationsBesides(
      const std::string& device) const;
  void ForgetRegistration(const std::string& device);
  // Keeps what an initialization registered among those no stream has used.
  void KeepUnusedRegistration(const TellanAuthData& produced);

  void Disconnect();
  void OnConnectError(const StatusCallback& callback, vessa::lx::Status status);
  void OnConnectDrain(const SharedAuthData& auth_data,
                      const StatusCallback& callback,
                      const NotificationCallback& notification_callback);
  bool IsConnectionState() const;
  // The live stream has been open at least healthy_stream_time_.
  bool LiveStreamOpenLongEnough() const;
  bool LiveStreamProvedHealthy() const;
  // Forgets the live stream's health, first adding what it proved to the
  // run's.
  void EndLiveStream();

  // Delivery.
  // `connection` numbers the stream the message came on.
  void OnNotification(uint64_t connection, const SharedAuthData& auth_data,
                      const std::string& message_id, std::string topic,
                      const Json::Value& data,
                      NotificationCallback notification_callback);
  void AckChange(uint64_t connection, SharedAuthData auth_data,
                 const std::string& message_id, const std::string& topic,
                 int64_t change,
                 const NotificationCallback& notification_callback);
  void OnAckComplete(uint64_t connection, vessa::lx::Status status,
                     const std::string& topic, int64_t change,
                     const NotificationCallback& notification_callback);
  // Starts the newest queued acknowledgement, unless one is in flight.
  void AckNextQueued();

  // Subscriptions. A queued one, run with SUCCESS once its token is
  // granted, sends its request; run with any other status, it completes
  // with that status unsent (CANCELLED when cancelled).
  using PendingSubscription = std::function<void(vessa::lx::Status)>;
  void QueueSubscription(SubscriptionType type, const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback);
  void SubscribeInternal(vessa::lx::Status grant, SubscriptionType type,
                         const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback);
  void RequestSubscriptionToken();
  void OnSubscriptionToken();
  void OnSubscriptionTokenRefused();
  void OnSubscribeComplete(vessa::lx::Status status,
                           const StatusCallback& callback);
  void CancelOutstandingSubscriptions();

  ThreadChecker thread_checker_;
  Steps steps_;
  std::string authorized_entity_;
  std::string quadrel_base_uri_;
  State state_ = State::kUninitialized;
  HttpDelegate::CancelFlag should_disconnect_;
  // Calls waiting their turn, oldest first.
  std::deque<WaitingCall> waiting_calls_;
  // An initialization or purge has started and has not ended.
  bool call_in_flight_ = false;
  // Registrations made by initializations that no stream has used yet,
  // one per device: the caller may never claim them.
  std::vector<SharedAuthData> unused_registrations_;
  bool ack_in_flight_ = false;
  std::deque<Closure> pending_acks_;
  bool subscription_in_flight_ = false;
  std::deque<PendingSubscription> pending_subscriptions_;
  std::unique_ptr<TokenBucket> token_bucket_;
  // The subscriptions' tokens taken in.
  HeldSecrets secrets_;
  std::unique_ptr<internal::TellanImplementation> implementation_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;
  TaskExecutor* task_executor_;
  const SteadyClock* clock_;
  // How long a stream must stay open to count as healthy.
  const absl::Duration healthy_stream_time_;
  // When the live stream got its successful response code; unset while
  // there is none.
  std::optional<SteadyClock::TimePoint> live_stream_connected_at_;
  // An acknowledgement of one of the live stream's messages succeeded.
  bool live_stream_acked_ = false;
  bool run_proved_healthy_ = false;
  // Numbers the streaming requests. Handlers of a request that is no
  // longer the live one do nothing, so a request that ends inside the
  // transport's Connect (a host that answers synchronously) cannot leave
  // its spent cancellation flag in place of the live one.
  uint64_t last_connection_ = 0;
  uint64_t live_connection_ = 0;  // 0: no request in flight
  // Declared last: destroyed first, before the members that handlers use.
  LivenessToken liveness_;
};

}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TELLAN_H_
