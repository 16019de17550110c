#include "orbin/invalidations/push_notification_manager.h"

#include <memory>
#include <utility>

#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/util/host_call.h"

namespace orbin {
namespace invalidations {
namespace {

using internal::StatusLogName;
using vessa::lx::Status;

constexpr char kMyVessaTopic[] = "Vessa";
constexpr char kTeamVessaTopicPrefix[] = "team-vessa-";

// Whether a SUCCESS starts the flow's delay over. The connection flow's
// does not: there the delay starts over only once a stream has proved
// healthy, so that a service that accepts registrations and then refuses
// or drops every stream is not asked again at the starting rate.
enum class OnSuccess { kResetDelay, kKeepDelay };

// Posts `retry` with the flow's current delay; false when the executor
// refused it (what it raised is kept for the step's runner).
bool PostRetry(Steps* steps, ExponentialBackoffTimer* backoff,
               const Location& location, const Closure& retry) {
  return steps->CallHostObject([&] { backoff->Schedule(location, retry); });
}

// What a status means for a flow: done (`on_success`), give up
// (`on_failure`), or `retry` after the flow's back-off delay or once the
// network is back. Neither AUTH_ERROR nor CANCELLED sets the delay back: a
// refusal keeps it growing, and a cancellation says nothing of the service
// (the road itself cancels the subscriptions waiting for a token at every
// initialization). Nor does waiting for the network: the retry then goes
// as soon as the network is back, but a failure after it still waits
// longer than the one before, or a flapping network would replay the
// schedule's first steps for ever. A retry the executor refuses to post
// gives up.
void HandleStatus(Steps* steps, ExponentialBackoffTimer* backoff,
                  NetworkChangeNotifier* notifier, Status status,
                  OnSuccess on_success_delay, const Closure& on_failure,
                  const Closure& retry, const Closure& on_success) {
  switch (status) {
    case vessa::lx::SUCCESS:
      if (on_success_delay == OnSuccess::kResetDelay) backoff->Reset();
      on_success();
      return;
    case vessa::lx::AUTH_ERROR:
    case vessa::lx::CANCELLED:
      on_failure();
      return;
    case vessa::lx::UNAVAILABLE_WHILE_OFFLINE:
      if (!notifier->IsOnline()) {
        notifier->RunWhenOnline(retry);
        return;
      }
      break;
    default:
      ORBIN_LOG(kError) << "Tellan failed with error " << StatusLogName(status)
                        << ", schedule retry";
      break;
  }
  backoff->AdvanceDelay();
  if (!PostRetry(steps, backoff, ORBIN_HERE, retry)) {
    backoff->Reset();
    on_failure();
  }
}

// The same, counting failures in `*retry_count` and giving up once
// `max_retries` (-1: no limit) retries in a row have failed. Offline
// periods are not counted.
void HandleStatus(Steps* steps, ExponentialBackoffTimer* backoff,
                  NetworkChangeNotifier* notifier, Status status,
                  int64_t& max_retries, int64_t* retry_count,
                  OnSuccess on_success_delay, const Closure& on_failure,
                  const Closure& retry, const Closure& on_success) {
  switch (status) {
    case vessa::lx::SUCCESS:
    case vessa::lx::AUTH_ERROR:
    case vessa::lx::CANCELLED:
      *retry_count = 0;
      break;
    case vessa::lx::UNAVAILABLE_WHILE_OFFLINE:
      break;
    default:
      if (max_retries != -1 && *retry_count >= max_retries) {
        ORBIN_LOG(kError) << "Tellan failed with error "
                          << StatusLogName(status)
                          << " and exceeded maximum number of retries ("
                          << max_retries << "), stop";
        *retry_count = 0;
        backoff->Reset();
        on_failure();
        return;
      }
      ++*retry_count;
      break;
  }
  // A flow that gives up counts from nothing again.
  const Closure give_up = [retry_count, &on_failure] {
    *retry_count = 0;
    on_failure();
  };
  HandleStatus(steps, backoff, notifier, status, on_success_delay, give_up,
               retry, on_success);
}

// One flow's back-off, as the options set it.
ExponentialBackoffTimer FlowBackoff(const PushNotificationManagerOptions& options,
                                    TaskExecutor* task_executor,
                                    const SteadyClock* clock) {
  return ExponentialBackoffTimer(
      options.exponential_backoff_start, options.exponential_backoff_limit,
      options.exponential_backoff_multiplier, task_executor, clock);
}

}  // namespace

PushNotificationManager::PushNotificationManager(
    const PushNotificationManagerOptions& options,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    TaskExecutor* task_executor, HttpClient* http_client,
    const SteadyClock* clock)
    : connection_backoff_(FlowBackoff(options, task_executor, clock)),
      subscription_backoff_(FlowBackoff(options, task_executor, clock)),
      purge_backoff_(FlowBackoff(options, task_executor, clock)),
      metrics_delegate_(metrics_delegate),
      tellan_(options, network_delegate, metrics_delegate, task_executor,
              http_client, clock) {
  ORBIN_ASSERT(metrics_delegate_, 0x7E838D7Bu,
               !options.tellan_authorized_entity.empty());
  ORBIN_ASSERT(metrics_delegate_, 0x9E959BBBu,
               !options.ostrel_stream_base_uri.empty());
  ORBIN_ASSERT(metrics_delegate_, 0x58DAF398u,
               options.exponential_backoff_start != absl::ZeroDuration());
  ORBIN_ASSERT(metrics_delegate_, 0x8FE7DAE5u,
               options.exponential_backoff_limit != absl::ZeroDuration());
  ORBIN_ASSERT(metrics_delegate_, 0x8BCAC493u,
               options.exponential_backoff_multiplier);
  network_change_notifier_.OnNetworkStatusChange(network_delegate->IsOnline());
  // The host may keep calling this after the manager is gone.
  network_delegate->ListenForNetworkStatusChange(
      steps().WayIn(liveness_.watch(), [this](bool online) {
        network_change_notifier_.OnNetworkStatusChange(online);
      }));
}

PushNotificationManager::~PushNotificationManager() {
  // Before any member goes: what their release runs (a host __del__, a
  // collection's end) must find nothing to run on.
  liveness_.Invalidate();
  steps().BeginDestruction();
}

void PushNotificationManager::SetKeepAlive(Steps::KeepAlive keep_alive) {
  steps().SetKeepAlive(std::move(keep_alive));
}

void PushNotificationManager::SetRaiseClassifier(
    const Steps::RaiseClassifier& classifier) {
  steps().SetRaiseClassifier(classifier);
}

void PushNotificationManager::SetStackIdentity(Steps::StackIdentity current_stack) {
  steps().SetStackIdentity(current_stack);
}

Closure PushNotificationManager::WhileAlive(Closure closure) {
  return steps().WayIn(liveness_.watch(), std::move(closure));
}

Closure PushNotificationManager::WhileCurrentFlow(Closure closure) {
  return WhileAlive([this, flow = flow_, closure = std::move(closure)] {
    if (flow == flow_) closure();
  });
}

void PushNotificationManager::ReportFailure(Status status) const {
  CallHost(failure_callback_, status);
}

void PushNotificationManager::Start(const TellanAuthData& auth_data,
                                    int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    StatusCallback failure_callback) {
  steps().RunOrHold([this, auth_data, max_retries,
                     on_connection_callback = std::move(on_connection_callback),
                     notification_callback = std::move(notification_callback),
                     failure_callback = std::move(failure_callback)] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ORBIN_ASSERT(metrics_delegate_, 0x8B78B3CDu, !on_connection_callback_);
    ORBIN_ASSERT(metrics_delegate_, 0xFF88E280u, !notification_callback_);
    ORBIN_ASSERT(metrics_delegate_, 0xDA763B6Fu, on_connection_callback);
    ORBIN_ASSERT(metrics_delegate_, 0x96E17524u, notification_callback);
    max_retries_ = max_retries;
    on_connection_callback_ = on_connection_callback;
    notification_callback_ = notification_callback;
    failure_callback_ = failure_callback;
    BeginFlow();
    // The host starts anew: it goes at once, and the back-off's task finds
    // nothing owed.
    after_backoff_.waiting = false;
    Initialize(auth_data);
  });
}

void PushNotificationManager::Restart() {
  steps().RunOrHold([this] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ORBIN_ASSERT(metrics_delegate_, 0x5C2A87C2u, on_connection_callback_);
    ORBIN_ASSERT(metrics_delegate_, 0x379178C3u, notification_callback_);
    BeginFlow();
    // A failing service is asked no faster than the back-off allows,
    // whatever the host restarts on: a retry the road owes, whatever
    // failure it is owed to, is taken over by the initialization.
    if (!after_backoff_.waiting &&
        connection_backoff_.TimeUntilDue() == absl::ZeroDuration()) {
      Initialize(TellanAuthData());
      return;
    }
    ORBIN_LOG(kInfo) << "Restart waits for the back-off";
    const bool posted = after_backoff_.waiting;
    after_backoff_ = {true, flow_, after_backoff_.task + (posted ? 0 : 1),
                      TellanAuthData(), CheckIn::kAsAsked};
    if (posted) return;
    if (!steps().CallHostObject([&] {
          connection_backoff_.ScheduleWhenDue(
              ORBIN_HERE, WhileAlive([this, task = after_backoff_.task] {
                OnBackoffDue(task);
              }));
        })) {
      after_backoff_.waiting = false;
    }
  });
}

void PushNotificationManager::Initialize(const TellanAuthData& auth_data,
                                         CheckIn check_in) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  if (tellan_.CanReuseAuthData(auth_data)) {
    ORBIN_LOG(kInfo) << "Reusing Tellan auth_data";
    Connect(auth_data);
    return;
  }
  tellan_.Initialize(auth_data, [this, flow = flow_, check_in](
                                    Status status,
                                    const TellanAuthData& produced) {
    OnInitialize(flow, check_in, status, produced);
  });
}

bool PushNotificationManager::InitializeAfterBackoff(
    const TellanAuthData& auth_data, CheckIn check_in) {
  connection_backoff_.AdvanceDelay();
  after_backoff_ = {true, flow_, after_backoff_.task + 1, auth_data, check_in};
  if (PostRetry(&steps(), &connection_backoff_, ORBIN_HERE,
                WhileAlive([this, task = after_backoff_.task] {
                  OnBackoffDue(task);
                }))) {
    return true;
  }
  after_backoff_.waiting = false;
  connection_backoff_.Reset();
  return false;
}

void PushNotificationManager::OnBackoffDue(uint64_t task) {
  if (!after_backoff_.waiting || after_backoff_.task != task) return;
  after_backoff_.waiting = false;
  // A purge since, not followed by a Restart, decides what happens next.
  if (after_backoff_.flow != flow_) return;
  const TellanAuthData auth_data = after_backoff_.auth_data;
  Initialize(auth_data, after_backoff_.check_in);
}

void PushNotificationManager::OnInitialize(uint64_t flow, CheckIn check_in,
                                           Status status,
                                           const TellanAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // A later host call decides what happens next (also the CANCELLED of an
  // initialization it replaced).
  if (flow != flow_) return;
  HandleStatus(
      &steps(), &connection_backoff_, &network_change_notifier_, status,
      max_retries_, &connection_retry_count_, OnSuccess::kKeepDelay,
      /*on_failure=*/
      [this, auth_data, status, check_in] {
        // A refusal of the checkin anew ends it: that started from nothing.
        if (status != vessa::lx::AUTH_ERROR || auth_data == TellanAuthData() ||
            check_in == CheckIn::kAnewAfterRefusal) {
          ReportFailure(status);
          return;
        }
        // The service refused the credentials (a registration answered
        // as unauthorised: it forgot the device): the road checks in anew
        // once the back-off has passed, and the host, which may have
        // stored them, hears of each such refusal, with the auth data the
        // road goes on from.
        const uint64_t flow = flow_;
        const LivenessToken::Watch alive = liveness_.watch();
        const bool checks_in_again =
            InitializeAfterBackoff(TellanAuthData(), CheckIn::kAnewAfterRefusal);
        CallHost(on_connection_callback_, status, TellanAuthData());
        if (alive && !checks_in_again && flow == flow_) ReportFailure(status);
      },
      /*retry=*/
      WhileCurrentFlow([this, auth_data, check_in] {
        ORBIN_ASSERT(metrics_delegate_, 0xDC752A77u,
                     !tellan_.CanReuseAuthData(auth_data));
        Initialize(auth_data, check_in);
      }),
      /*on_success=*/
      [this, auth_data] {
        ORBIN_LOG(kInfo) << "Successfully initialized PushNotificationManager.";
        Connect(auth_data);
      });
}

void PushNotificationManager::Connect(const TellanAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  const LivenessToken::Watch alive = liveness_.watch();
  // One copy for both handlers, which every queued acknowledgement holds.
  const auto shared = std::make_shared<const TellanAuthData>(auth_data);
  const auto run = std::make_shared<ConnectionRun>(ConnectionRun{flow_});
  // The result is judged first (counts, back-off, the retry posted); the
  // host hears of it after, and of the flow giving up last, unless it has
  // started anew from its callback meanwhile.
  const auto report = [this, alive, run](const Closure& tell_host,
                                         const Closure& give_up) {
    tell_host();
    if (alive && give_up && run->flow == flow_) give_up();
  };
  tellan_.Connect(
      auth_data,
      [this, shared, run, report](Status status) {
        report(
            [&] { CallHost(on_connection_callback_, status, *shared); },
            HandleConnectStatus(*shared, status, run.get()));
      },
      [this, shared, run, report](Status status, const std::string& topic,
                                  int64_t change) {
        report([&] { CallHost(notification_callback_, topic, change); },
               HandleConnectStatus(*shared, status, run.get()));
      });
}

Closure PushNotificationManager::HandleConnectStatus(
    const TellanAuthData& auth_data, Status status, ConnectionRun* run) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  // Once one result of the run failed, its retry (or its report) stands
  // for the run: an acknowledgement that fails with the stream, or the
  // stream's end after a failed acknowledgement, posts nothing more.
  if (run->flow != flow_ || run->failed) return {};
  if (status != vessa::lx::SUCCESS) run->failed = true;
  // A stream that proved healthy starts the delay over, but not for a
  // refusal: a stream the service kept open only to refuse what it carried
  // proved nothing of the credentials, and the delay keeps growing while
  // such refusals repeat. (An acknowledgement that succeeded has started
  // the delay over already, as its result came.)
  if (status != vessa::lx::AUTH_ERROR && tellan_.stream_proved_healthy()) {
    connection_backoff_.Reset();
  }
  Closure give_up;
  HandleStatus(
      &steps(), &connection_backoff_, &network_change_notifier_, status,
      max_retries_, &connection_retry_count_, OnSuccess::kKeepDelay,
      /*on_failure=*/
      [this, auth_data, status, &give_up] {
        if (status == vessa::lx::AUTH_ERROR) {
          TellanAuthData without_token;
          without_token.credentials = auth_data.credentials;
          if (InitializeAfterBackoff(without_token, CheckIn::kAsAsked)) return;
        }
        give_up = [this, status] { ReportFailure(status); };
      },
      /*retry=*/WhileCurrentFlow([this, auth_data] { Connect(auth_data); }),
      /*on_success=*/[] {});
  return give_up;
}

Tellan::StatusCallback PushNotificationManager::SubscriptionResultHandler(
    StatusCallback callback, Closure retry) {
  return [this, callback = std::move(callback),
          retry = WhileAlive(std::move(retry))](Status status) {
    const Closure report = [&callback, status] { CallHost(callback, status); };
    HandleStatus(&steps(), &subscription_backoff_, &network_change_notifier_,
                 status, OnSuccess::kResetDelay, report, retry, report);
  };
}

bool PushNotificationManager::RefuseUnsendableAccessToken(
    const std::string& access_token, const StatusCallback& callback) const {
  if (IsSendableHeaderValue(access_token)) return false;
  // It goes into the Authorization header: no request could carry it, and
  // a retry would fail the same way for ever.
  ORBIN_LOG(kError) << "Access token refused: not fit for a header ("
                    << access_token.size() << " bytes)";
  if (callback) callback(vessa::lx::INVALID_ARGUMENT);
  return true;
}

void PushNotificationManager::SubscribeToMyVessa(
    const std::string& access_token, const std::string& subscriber_token,
    const StatusCallback& callback) {
  steps().RunOrHold([this, access_token, subscriber_token, callback] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ORBIN_ASSERT(metrics_delegate_, 0xE6F941D2u, !access_token.empty());
    ORBIN_ASSERT(metrics_delegate_, 0x3E63406Cu, !subscriber_token.empty());
    if (RefuseUnsendableAccessToken(access_token, callback)) return;
    tellan_.Subscribe(
        access_token, subscriber_token, kMyVessaTopic,
        SubscriptionResultHandler(
            callback, [this, access_token, subscriber_token, callback] {
              SubscribeToMyVessa(access_token, subscriber_token, callback);
            }));
  });
}

void PushNotificationManager::SubscribeToTeamVessa(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_vessa_id, const StatusCallback& callback) {
  steps().RunOrHold([this, access_token, subscriber_token, team_vessa_id, callback] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ORBIN_ASSERT(metrics_delegate_, 0xA4B4B456u, !access_token.empty());
    ORBIN_ASSERT(metrics_delegate_, 0x4BF34E23u, !subscriber_token.empty());
    ORBIN_ASSERT(metrics_delegate_, 0x5B29CD9Cu, !team_vessa_id.empty());
    if (RefuseUnsendableAccessToken(access_token, callback)) return;
    tellan_.Subscribe(
        access_token, subscriber_token, kTeamVessaTopicPrefix + team_vessa_id,
        SubscriptionResultHandler(callback, [this, access_token,
                                             subscriber_token, team_vessa_id,
                                             callback] {
          SubscribeToTeamVessa(access_token, subscriber_token, team_vessa_id,
                               callback);
        }));
  });
}

void PushNotificationManager::UnsubscribeFromTeamVessa(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_vessa_id, const StatusCallback& callback) {
  steps().RunOrHold([this, access_token, subscriber_token, team_vessa_id, callback] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ORBIN_ASSERT(metrics_delegate_, 0x64A92120u, !access_token.empty());
    ORBIN_ASSERT(metrics_delegate_, 0xFB176458u, !subscriber_token.empty());
    ORBIN_ASSERT(metrics_delegate_, 0x336E5C04u, !team_vessa_id.empty());
    if (RefuseUnsendableAccessToken(access_token, callback)) return;
    tellan_.Unsubscribe(
        access_token, subscriber_token, kTeamVessaTopicPrefix + team_vessa_id,
        SubscriptionResultHandler(callback, [this, access_token,
                                             subscriber_token, team_vessa_id,
                                             callback] {
          UnsubscribeFromTeamVessa(access_token, subscriber_token,
                                   team_vessa_id, callback);
        }));
  });
}

void PushNotificationManager::PurgeAuthData(const TellanAuthData& auth_data,
                                            int64_t max_retries,
                                            StatusCallback callback) {
  steps().RunOrHold([this, auth_data, max_retries, callback = std::move(callback)] {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    BeginFlow();
    Purge(auth_data, max_retries, callback, flow_);
  });
}

void PushNotificationManager::Purge(const TellanAuthData& auth_data,
                                    int64_t max_retries,
                                    StatusCallback callback, uint64_t flow) {
  thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
  tellan_.PurgeAuthData(auth_data, [this, callback, max_retries, auth_data,
                                    flow](Status status) mutable {
    const Closure report = [&callback, status] { CallHost(callback, status); };
    if (status == vessa::lx::UNAVAILABLE_WHILE_OFFLINE) {
      report();
      return;
    }
    HandleStatus(&steps(), &purge_backoff_, &network_change_notifier_, status,
                 max_retries, &purge_retry_count_, OnSuccess::kResetDelay,
                 report,
                 WhileAlive([this, auth_data, max_retries, callback, flow,
                             status] {
                   // The host started the road again, or purged anew, since:
                   // retrying would undo its later call.
                   if (flow != flow_) {
                     CallHost(callback, status);
                     return;
                   }
                   Purge(auth_data, max_retries, callback, flow);
                 }),
                 report);
  });
}

}  // namespace invalidations
}  // namespace orbin
