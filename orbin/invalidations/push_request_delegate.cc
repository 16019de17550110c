#include "orbin/invalidations/push_request_delegate.h"

#include <exception>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/threading/closure.h"

namespace orbin {
namespace invalidations {
namespace internal {

using vessa::lx::Status;

// What the road and a request share while the host's Execute runs: until
// Execute has returned, nobody knows whether the host took the request, so
// the failure of a delegate dropped meanwhile waits here. The host may drop
// it on another thread.
struct PushRequestDelegate::Handover {
  absl::Mutex mutex;
  bool execute_returned ABSL_GUARDED_BY(mutex) = false;
  Closure post_dropped ABSL_GUARDED_BY(mutex);
};

PushRequestDelegate::PushRequestDelegate(StatusCallback report_failure)
    : report_failure_(std::move(report_failure)) {}

PushRequestDelegate::PushRequestDelegate(CancelFlag cancel_flag, StatusCallback report_failure)
    : HttpDelegate(std::move(cancel_flag)), report_failure_(std::move(report_failure)) {}

PushRequestDelegate::~PushRequestDelegate() {
  if (completed_ || !owner_.has_value() || OwnerGone()) return;
  Closure post_dropped = [task_executor = task_executor_, owner = *owner_,
                          report_failure = std::move(report_failure_)] {
    PostDropped(task_executor, owner, report_failure);
  };
  if (handover_) {
    absl::MutexLock lock(&handover_->mutex);
    if (!handover_->execute_returned) {
      handover_->post_dropped = std::move(post_dropped);
      return;
    }
  }
  post_dropped();
}

void PushRequestDelegate::OnResponseComplete(Status transport_status) {
  if (completed_) {
    ORBIN_LOG(kError) << "Request completed again with " << StatusLogName(transport_status)
                      << "; only its first completion counts";
    return;
  }
  completed_ = true;
  if (OwnerGone()) return;
  OnRequestComplete(transport_status);
}

void PushRequestDelegate::WatchOwner(LivenessToken::Watch owner, TaskExecutor* task_executor) {
  owner_ = std::move(owner);
  task_executor_ = task_executor;
}

void PushRequestDelegate::PostDropped(TaskExecutor* task_executor, LivenessToken::Watch owner,
                                      StatusCallback report_failure) {
  constexpr Status kDropped = vessa::lx::NETWORK_TRANSPORT_ERROR;
  Closure fail = IfAlive(std::move(owner), [report_failure = std::move(report_failure)] {
    ORBIN_LOG(kError) << "Request ended without completion: failed with "
                      << StatusLogName(kDropped);
    report_failure(kDropped);
  });
  // Called from a destructor too, which nothing may leave by an exception;
  // the line is logged after the handler, as it may go to a provider in
  // Python.
  std::string failure;
  try {
    task_executor->ScheduleWork(absl::ZeroDuration(), ORBIN_HERE,
                                task_executor->WrapTask(ORBIN_HERE, std::move(fail)));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) {
    ORBIN_LOG(kError) << "The failure of a request ended without completion could not be "
                         "posted: "
                      << failure;
  }
}

void SendRequest(HttpClient* http_client, RequestContext request,
                 std::unique_ptr<PushRequestDelegate> delegate, LivenessToken::Watch owner,
                 TaskExecutor* task_executor) {
  delegate->WatchOwner(std::move(owner), task_executor);
  const auto handover = std::make_shared<PushRequestDelegate::Handover>();
  delegate->handover_ = handover;
  http_client->Execute(std::move(request), std::move(delegate));
  Closure post_dropped;
  {
    absl::MutexLock lock(&handover->mutex);
    handover->execute_returned = true;
    post_dropped = std::move(handover->post_dropped);
  }
  if (post_dropped) post_dropped();
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
