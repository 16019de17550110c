#include "orbin/invalidations/push_request_delegate.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/threading/closure.h"
#include "orbin/util/liveness.h"

namespace orbin {
namespace invalidations {
namespace internal {

using vessa::lx::Status;

namespace {

constexpr Status kFailure = vessa::lx::NETWORK_TRANSPORT_ERROR;

// The delegate the host gets: each operation is handed on to the request on
// the thread that sent it, and refused on any other before the request sees
// it. It shares the request's cancellation flag, which any thread may read.
class OwnerThreadDelegate final : public HttpDelegate {
 public:
  // `steps` (when set) are the owner's, whose stack check the delegate
  // makes too while the owner lives.
  OwnerThreadDelegate(std::unique_ptr<PushRequestDelegate> request,
                      LivenessToken::Watch owner, Steps* steps)
      : HttpDelegate(request->cancel_flag()),
        owner_thread_(kPushRoadThreadRule),
        owner_(std::move(owner)),
        steps_(steps),
        request_(std::move(request)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    uint64_t written = 0;
    Hand([&](PushRequestDelegate& request) {
      written = request.OnRequestDataRequested(buffer, size);
    });
    return written;
  }
  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override {
    Hand([&](PushRequestDelegate& request) {
      request.OnRequestDataRequestedAsync(buffer, size, std::move(callback));
    });
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    HandOrHold([&](PushRequestDelegate& request) { request.OnResponseCodeReceived(http_code); },
               [&] {
                 return [http_code](PushRequestDelegate& request) {
                   request.OnResponseCodeReceived(http_code);
                 };
               });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    HandOrHold(
        [&](PushRequestDelegate& request) {
          request.OnResponseHeaderReceived(std::move(key), std::move(value));
        },
        [&] {
          return [key, value](PushRequestDelegate& request) {
            request.OnResponseHeaderReceived(key, value);
          };
        });
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    HandOrHold(
        [&](PushRequestDelegate& request) {
          request.OnResponseDataChunkReceived(std::move(buffer));
        },
        [&] {
          auto kept = std::make_shared<ChunkedBuffer>(std::move(buffer));
          return [kept](PushRequestDelegate& request) {
            request.OnResponseDataChunkReceived(std::move(*kept));
          };
        });
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    Hand([&](PushRequestDelegate& request) {
      request.FlushReceivedDataChunksAsync(std::move(callback));
    });
  }
  void OnResponseComplete(Status transport_status) override {
    HandOrHold(
        [&](PushRequestDelegate& request) { request.OnResponseComplete(transport_status); },
        [&] {
          return [transport_status](PushRequestDelegate& request) {
            request.OnResponseComplete(transport_status);
          };
        });
  }
  bool IsOnline() override {
    bool online = false;
    Hand([&](PushRequestDelegate& request) { online = request.IsOnline(); });
    return online;
  }
  void RefuseOperationsHere() const override {
    owner_thread_.RefuseOtherThreads();
    if (steps_ != nullptr && owner_) steps_->RefuseOtherStacks();
  }

 private:
  // Hands an operation on to the request, as a step of the owner's while
  // it lives: the host calls the operation makes (Log, ScheduleWork, a
  // callback) are then made inside a step, and another stack of the
  // thread that calls in meanwhile is refused, as it is during any step.
  template <typename Operation>
  void Hand(const Operation& operation) {
    RefuseOperationsHere();
    if (steps_ == nullptr || !owner_) {
      operation(*request_);
      return;
    }
    steps_->Run([&] { operation(*request_); });
  }
  // The same, for an operation that may wait while the owner is in doubt
  // (a collection decides whether it is freed): `make_held()` gives the
  // operation to hold, which keeps what it needs, the request included.
  template <typename Operation, typename MakeHeld>
  void HandOrHold(const Operation& operation, const MakeHeld& make_held) {
    RefuseOperationsHere();
    if (steps_ == nullptr || !owner_) {
      operation(*request_);
      return;
    }
    steps_->RunOrHold([&] { operation(*request_); },
                      [&]() -> Closure {
                        return [request = request_, held = make_held()] { held(*request); };
                      });
  }

  const OwnerThread owner_thread_;
  const LivenessToken::Watch owner_;
  Steps* const steps_;
  // Shared with the operations held while the owner is in doubt.
  const std::shared_ptr<PushRequestDelegate> request_;
};

}  // namespace

// What the road and a request share: whether the request has had its one
// result, and, while the host's Execute runs, the failure of a delegate
// dropped meanwhile (until Execute has returned, nobody knows whether the
// host took the request). The host may drop a request on another thread.
struct PushRequestDelegate::Handover {
  enum class Result { kNone, kCompleted, kFailed };

  // Settles the request with `result`; returns the result it had before
  // (kNone when this one counts).
  Result Settle(Result result) {
    absl::MutexLock lock(&mutex);
    const Result before = settled;
    if (before == Result::kNone) settled = result;
    return before;
  }

  absl::Mutex mutex;
  Result settled ABSL_GUARDED_BY(mutex) = Result::kNone;
  bool execute_returned ABSL_GUARDED_BY(mutex) = true;
  Closure post_dropped ABSL_GUARDED_BY(mutex);
};

PushRequestDelegate::PushRequestDelegate(StatusCallback report_failure)
    : report_failure_(std::move(report_failure)), handover_(std::make_shared<Handover>()) {}

PushRequestDelegate::PushRequestDelegate(CancelFlag cancel_flag, StatusCallback report_failure)
    : HttpDelegate(std::move(cancel_flag)),
      report_failure_(std::move(report_failure)),
      handover_(std::make_shared<Handover>()) {}

PushRequestDelegate::~PushRequestDelegate() {
  if (!owner_.has_value() || OwnerGone()) return;
  Closure post_dropped = [task_executor = task_executor_,
                          fail = Failure("Request ended without completion")] {
    task_executor->ScheduleWork(absl::ZeroDuration(), ORBIN_HERE,
                                task_executor->WrapTask(ORBIN_HERE, fail));
  };
  {
    absl::MutexLock lock(&handover_->mutex);
    if (handover_->settled != Handover::Result::kNone) return;
    if (!handover_->execute_returned) {
      handover_->post_dropped = std::move(post_dropped);
      return;
    }
  }
  // Nothing may leave a destructor by an exception. What the executor
  // raised is described and logged after the handler: either may call into
  // the host, which is never done from inside one.
  std::exception_ptr refusal;
  try {
    post_dropped();
  } catch (const std::exception&) {
    refusal = std::current_exception();
  } catch (...) {
    refusal = std::make_exception_ptr(std::runtime_error("unknown error"));
  }
  if (refusal) {
    ORBIN_LOG(kError) << "The failure of a request ended without completion could not be "
                         "posted: "
                      << Steps::DescribeForLog(raises_, refusal);
  }
}

void PushRequestDelegate::OnResponseComplete(Status transport_status) {
  switch (handover_->Settle(Handover::Result::kCompleted)) {
    case Handover::Result::kNone:
      break;
    case Handover::Result::kCompleted:
      ORBIN_LOG(kError) << "Request completed again with " << StatusLogName(transport_status)
                        << "; only its first completion counts";
      return;
    case Handover::Result::kFailed:
      ORBIN_LOG(kError) << "Request completed with " << StatusLogName(transport_status)
                        << " after its client raised; it failed then";
      return;
  }
  if (OwnerGone()) return;
  OnRequestComplete(transport_status);
}

void PushRequestDelegate::WatchOwner(LivenessToken::Watch owner, TaskExecutor* task_executor,
                                     const Steps::RaiseClassifier& raises, Steps* steps) {
  owner_ = std::move(owner);
  steps_ = steps;
  owner_thread_ = OwnerThread(kPushRoadThreadRule);
  task_executor_ = task_executor;
  raises_ = raises;
}

Closure PushRequestDelegate::Failure(const char* line) const {
  return [owner_thread = owner_thread_, owner = *owner_, steps = steps_, handover = handover_,
          report_failure = report_failure_, line] {
    owner_thread.RefuseOtherThreads();
    if (!owner) return;
    const auto fail = [&] {
      if (handover->Settle(Handover::Result::kFailed) != Handover::Result::kNone) return;
      ORBIN_LOG(kError) << line << ": failed with " << StatusLogName(kFailure);
      report_failure(kFailure);
    };
    // A step of the owner's: refused from another stack of the thread
    // while one is under way, before the request is marked failed.
    if (steps == nullptr) {
      fail();
    } else {
      steps->Run(fail);
    }
  };
}

void SendRequest(HttpClient* http_client, RequestContext request,
                 std::unique_ptr<PushRequestDelegate> delegate, LivenessToken::Watch owner,
                 TaskExecutor* task_executor, const Steps::RaiseClassifier& raises,
                 Steps* steps) {
  delegate->WatchOwner(owner, task_executor, raises, steps);
  const std::shared_ptr<PushRequestDelegate::Handover> handover = delegate->handover_;
  const Closure fail_at_once = delegate->Failure("Request's client raised before completing it");
  const HttpDelegate::CancelFlag cancel_flag = delegate->cancel_flag();
  {
    absl::MutexLock lock(&handover->mutex);
    handover->execute_returned = false;
  }
  // Taken out of the handlers: what they hold is handled after them.
  std::exception_ptr raised;
  try {
    http_client->Execute(std::move(request),
                         std::make_unique<OwnerThreadDelegate>(std::move(delegate),
                                                               std::move(owner), steps));
  } catch (const std::exception&) {
    raised = std::current_exception();
  }
  Closure post_dropped;
  {
    absl::MutexLock lock(&handover->mutex);
    handover->execute_returned = true;
    post_dropped = std::move(handover->post_dropped);
  }
  if (post_dropped && !raised) {
    try {
      post_dropped();
    } catch (const std::exception&) {
      raised = std::current_exception();
    }
  }
  if (!raised) return;
  // The request failed here, and a host that still runs it is told to
  // stop; one that was completed first keeps its result.
  cancel_flag->store(true);
  fail_at_once();
  std::rethrow_exception(raised);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
