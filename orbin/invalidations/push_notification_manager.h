// The host-facing front of the push road. It runs one push client through
// initialization (checkin and registration, or reuse of stored auth data),
// the streaming connection with its notifications, topic subscriptions and
// the purge of auth data, and turns every status the client reports into
// one outcome: done, give up, retry after an exponential back-off delay, or
// retry as soon as the network is back.
//
// Example:
//   PushNotificationManager manager(options, &network, &metrics, &executor,
//                                   &http_client);
//   manager.Start(stored_auth_data, /*max_retries=*/-1,
//                 [](Status s, const TellanAuthData& d) { Store(d); },
//                 [](const std::string& topic, int64_t change) { ... },
//                 [](Status s) { GiveUp(s); });
//
// Everything runs on the constructing thread: the host runs posted
// retries, completes HTTP requests and reports network changes there. A way
// in taken on another thread (a call, a request's operation, a task, a
// network report) is refused at once with WrongThreadError, and changes
// nothing.
//
// The road ends as the host's last call (Start, Restart, PurgeAuthData)
// asks: retries and results of the calls before it do nothing when they
// come due, and a purge retry reports its last status instead. One failed
// connection posts one retry, whatever failed with it.
// Retries, network reports and requests that reach a manager the host has
// destroyed, or is destroying, do nothing; destroying the manager cancels
// its live stream.
// Every way in runs as a step of the push client (steps.h): a host that
// lets go of the manager inside any of its calls (Execute, ScheduleWork, a
// log line, a callback) needs to give the manager a keep-alive, and the
// manager is then destroyed once the step has ended. A retry the executor
// refuses to post gives its flow up, reported as a failure that is not
// retried; what the executor raised reaches whoever ran the step (of two
// raises, one that stops the host wins; the other is logged).

#ifndef ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_change_notifier.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/push_notification_manager_options.h"
#include "orbin/invalidations/tellan.h"
#include "orbin/invalidations/tellan_auth_data.h"
#include "orbin/threading/task_executor.h"
#include "orbin/threading/thread_checker.h"
#include "orbin/transport/http_client.h"
#include "orbin/util/clock.h"
#include "orbin/util/liveness.h"
#include "orbin/util/steps.h"
#include "orbin/util/timer.h"

namespace orbin {
namespace invalidations {

class PushNotificationManager {
 public:
  using ConnectionCallback =
      std::function<void(vessa::lx::Status, const TellanAuthData&)>;
  using NotificationCallback =
      std::function<void(const std::string& topic, int64_t change)>;
  using StatusCallback = std::function<void(vessa::lx::Status)>;

  // Asks `network_delegate` for the current status and listens to its
  // changes. The delegates, the executor, the client and `clock` belong
  // to the host and must outlive the manager; `clock` times back-off
  // steps and subscription pacing.
  PushNotificationManager(
      const PushNotificationManagerOptions& options,
      NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
      TaskExecutor* task_executor, HttpClient* http_client,
      const SteadyClock* clock = RealTimeSteadyClock::GetInstance());
  PushNotificationManager(const PushNotificationManager&) = delete;
  PushNotificationManager& operator=(const PushNotificationManager&) = delete;
  ~PushNotificationManager();

  // What holds the manager's owner from the start of each step to its end
  // (steps.h). Without one, the owner lets go of the manager only outside
  // the manager's calls into the host.
  void SetKeepAlive(Steps::KeepAlive keep_alive);
  // Runs the calls held while the owner's fate was in doubt (steps.h), once
  // it is known to live on; what one raised is raised here. Off the
  // manager's thread, or while still in doubt, they stay held.
  void RunHeldCalls() { steps().RunHeldCalls(); }
  bool has_held_calls() { return steps().has_held_calls(); }
  // How its steps tell which raise of the host's stops the host (steps.h);
  // by default none does.
  void SetRaiseClassifier(const Steps::RaiseClassifier& classifier);
  // How its steps tell apart the stacks the host runs on its thread
  // (steps.h); by default there is one.
  void SetStackIdentity(Steps::StackIdentity current_stack);

  // Keeps the limit (-1: none) and the callbacks, then initializes with
  // `auth_data`, reusing it when it is still good. It goes at once, also
  // during a back-off; it is meant to be the first call only: a second one
  // records assertions 0x8B78B3CD and 0xFF88E280 (and still goes at once).
  void Start(const TellanAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback,
             NotificationCallback notification_callback,
             StatusCallback failure_callback);
  // Initializes again from nothing, forcing a new token. While the road
  // owes a retry a back-off delay, whatever failure it is owed to, the
  // initialization takes it over and starts once it is due (a host that
  // restarts on every failure it hears would otherwise ask the service at
  // once, each time); on a healthy road it starts at once.
  void Restart();

  // Subscriptions are retried until they succeed, fail for good
  // (AUTH_ERROR, CANCELLED) or wait for the network; `callback` gets the
  // final status. An access token that no request header can carry fails at
  // once with INVALID_ARGUMENT. Every initialization cancels the
  // subscriptions still waiting for their pacing token. Subscriptions keep
  // a back-off delay of their own: what comes of them never changes the
  // road's.
  void SubscribeToMyVessa(const std::string& access_token,
                          const std::string& subscriber_token,
                          const StatusCallback& callback);
  void SubscribeToTeamVessa(const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& team_vessa_id,
                            const StatusCallback& callback);
  void UnsubscribeFromTeamVessa(const std::string& access_token,
                                const std::string& subscriber_token,
                                const std::string& team_vessa_id,
                                const StatusCallback& callback);

  // Unregisters `auth_data` with the push servers, disconnecting first;
  // the road stays down until the next Start or Restart.
  void PurgeAuthData(const TellanAuthData& auth_data, int64_t max_retries,
                     StatusCallback callback);

  // For tests and invariant checks.
  const Tellan& tellan() const { return tellan_; }
  bool network_online() const { return network_change_notifier_.IsOnline(); }
  // The back-off delay of the road itself (initialization and connection),
  // and that of subscriptions.
  absl::Duration current_backoff_delay() const {
    return connection_backoff_.current_delay();
  }
  absl::Duration subscription_backoff_delay() const {
    return subscription_backoff_.current_delay();
  }

 private:
  // What one Connect's streams report: the connection flow it belongs to,
  // and whether one of its results already failed (the retry is posted).
  struct ConnectionRun {
    uint64_t flow;
    bool failed = false;
  };

  // Why an initialization runs: as the host or a retry asked, or as the
  // checkin anew after the service refused a registration as unauthorised
  // (it forgot the device). Such a checkin starts from nothing: a refusal
  // at its end gives the flow up.
  enum class CheckIn { kAsAsked, kAnewAfterRefusal };
  // An initialization put off until the back-off is due, by an
  // authentication failure or by a Restart while a retry was owed; a
  // Restart asked meanwhile takes it over.
  struct InitializationAfterBackoff {
    // The back-off is owed: its task has not run. A purge leaves it owed
    // (a host that purges and restarts on every refusal would otherwise
    // ask the service at once, each time); only a Start ends it.
    bool waiting = false;
    // The flow whose initialization waits for it; a later host call drops
    // that initialization, not the back-off.
    uint64_t flow = 0;
    // Tells the task posted for it from those posted for earlier ones.
    uint64_t task = 0;
    TellanAuthData auth_data;
    CheckIn check_in = CheckIn::kAsAsked;
  };

  Steps& steps() { return tellan_.steps(); }
  void Initialize(const TellanAuthData& auth_data,
                  CheckIn check_in = CheckIn::kAsAsked);
  // Initializes again once the back-off delay, advanced by one step, has
  // passed: what an auth error leads to. False when the executor refused
  // the retry.
  bool InitializeAfterBackoff(const TellanAuthData& auth_data, CheckIn check_in);
  // The back-off an initialization waits for is due for `task`.
  void OnBackoffDue(uint64_t task);
  void OnInitialize(uint64_t flow, CheckIn check_in, vessa::lx::Status status,
                    const TellanAuthData& auth_data);
  void Connect(const TellanAuthData& auth_data);
  // Judges a result of the connection flow; returns the failure report
  // owed to the host when the flow gives up.
  Closure HandleConnectStatus(const TellanAuthData& auth_data,
                              vessa::lx::Status status, ConnectionRun* run);
  void Purge(const TellanAuthData& auth_data, int64_t max_retries,
             StatusCallback callback, uint64_t flow);
  // A host call that decides anew where the road goes.
  void BeginFlow() { ++flow_; }
  // The result handler of one subscription call: `callback` with the
  // final status, or `retry` (the same call again) per the status rules.
  Tellan::StatusCallback SubscriptionResultHandler(StatusCallback callback,
                                                   Closure retry);
  void ReportFailure(vessa::lx::Status status) const;
  // Completes `callback` with INVALID_ARGUMENT, and returns true, when
  // `access_token` cannot go into a request header.
  bool RefuseUnsendableAccessToken(const std::string& access_token,
                                   const StatusCallback& callback) const;
  // `closure` to run later, as a step, only on the manager's thread and
  // only while this manager lives.
  Closure WhileAlive(Closure closure);
  // The same, and only while no later host call has begun a new flow.
  Closure WhileCurrentFlow(Closure closure);

  ThreadChecker thread_checker_;
  // Each flow backs off on its own: a success ends only the pacing of its
  // own flow, never a delay another flow owes to its failures (a
  // subscription granted while the stream service fails, a purge after a
  // refusal).
  ExponentialBackoffTimer connection_backoff_;
  ExponentialBackoffTimer subscription_backoff_;
  ExponentialBackoffTimer purge_backoff_;
  ConnectionCallback on_connection_callback_;
  NotificationCallback notification_callback_;
  StatusCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* metrics_delegate_;
  // No limit is known before Start: a failure then gives up at once.
  int64_t max_retries_ = 0;
  int64_t connection_retry_count_ = 0;
  int64_t purge_retry_count_ = 0;
  // Counts the host's Start, Restart and PurgeAuthData calls.
  uint64_t flow_ = 0;
  InitializationAfterBackoff after_backoff_;
  // Destroyed before the members its handlers reach: letting go of a host
  // callback may run host code (a __del__) that completes a request or runs
  // a task, which must find the road gone.
  Tellan tellan_;
  // Declared last: destroyed first.
  LivenessToken liveness_;
};

}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
