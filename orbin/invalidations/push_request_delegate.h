// The base of every request delegate of the push road, and how the road
// hands a request to the host's HTTP client.
//
// The host is meant to complete each request exactly once. The road does
// not rely on it:
//   - only the first completion counts; a later one is logged and ignored,
//     so no reply is judged, and no continuation run, twice;
//   - a request the host took and then destroyed without completing it
//     fails with NETWORK_TRANSPORT_ERROR, so the road goes on by its retry
//     rules instead of waiting for ever. The host may drop a request on any
//     thread, inside any of its calls, while the road is between two
//     states: that failure is posted to the owner's task executor, never
//     reported from the destructor itself;
//   - a request whose Execute raised fails with the same status, at once
//     (the road is at a point where a completion inside Execute is
//     expected), unless the host had completed it first; a completion
//     that comes after is ignored.
// Once the owner the delegate watches is gone, a request reports nothing
// and leaves the host objects alone.
// A request belongs to the thread that sent it, the road's: an operation
// the host calls on another thread (all but reading the cancellation flag,
// and letting go of the request), and a failure task it runs there, is
// refused at once with WrongThreadError, and the request stays as it was.

#ifndef ORBIN_INVALIDATIONS_PUSH_REQUEST_DELEGATE_H_
#define ORBIN_INVALIDATIONS_PUSH_REQUEST_DELEGATE_H_

#include <functional>
#include <memory>
#include <optional>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/threading/owner_thread.h"
#include "orbin/threading/task_executor.h"
#include "orbin/transport/http_client.h"
#include "orbin/transport/http_delegate.h"
#include "orbin/util/liveness.h"
#include "orbin/util/steps.h"

namespace orbin {
namespace invalidations {
namespace internal {

// What a call into the push road on another thread breaks.
inline constexpr char kPushRoadThreadRule[] =
    "the push road runs on the thread that built its manager";

class PushRequestDelegate : public HttpDelegate {
 public:
  using StatusCallback = std::function<void(vessa::lx::Status)>;

  // `report_failure` passes a transport failure on to the request's
  // callback, the way its reply rules pass one on; a dropped request
  // reports through it.
  explicit PushRequestDelegate(StatusCallback report_failure);
  PushRequestDelegate(CancelFlag cancel_flag, StatusCallback report_failure);
  ~PushRequestDelegate() override;

  // The first completion goes to OnRequestComplete while the owner lives.
  void OnResponseComplete(vessa::lx::Status transport_status) final;

  // Ties the request to the object that sent it, on the calling thread,
  // whose executor runs the failure of a dropped request there. The host
  // may still hold the request after that object, and the host objects it
  // was given, are gone. A request never tied reports nothing when dropped.
  // `raises` describes what the executor raises, for the log; `steps`
  // (when given) are the owner's, as which the failure runs.
  void WatchOwner(LivenessToken::Watch owner, TaskExecutor* task_executor,
                  const Steps::RaiseClassifier& raises = Steps::kNativeRaises,
                  Steps* steps = nullptr);

 protected:
  virtual void OnRequestComplete(vessa::lx::Status transport_status) = 0;
  // Whether the owner watched is gone; false while none is watched.
  bool OwnerGone() const { return owner_.has_value() && !*owner_; }

 private:
  struct Handover;
  friend void SendRequest(HttpClient* http_client, RequestContext request,
                          std::unique_ptr<PushRequestDelegate> delegate,
                          LivenessToken::Watch owner, TaskExecutor* task_executor,
                          const Steps::RaiseClassifier& raises, Steps* steps);

  // What reports the request's failure, with `line` logged first, while
  // the owner lives and unless the request has had its result.
  Closure Failure(const char* line) const;

  StatusCallback report_failure_;
  std::optional<LivenessToken::Watch> owner_;  // unset: no owner to outlive
  OwnerThread owner_thread_{kPushRoadThreadRule};
  TaskExecutor* task_executor_ = nullptr;
  Steps* steps_ = nullptr;  // the owner's, valid while it lives
  Steps::RaiseClassifier raises_ = Steps::kNativeRaises;
  // Whether the request has had its result, shared with SendRequest.
  const std::shared_ptr<Handover> handover_;
};

// Hands `delegate` to `http_client`, tied to `owner` (WatchOwner) and to
// the calling thread: the host gets a delegate that refuses operations on
// other threads. A delegate the host drops before Execute returns reports
// its failure once Execute has returned. When Execute throws, or the
// executor refuses to post the failure of a request dropped inside it, the
// request fails at once (its cancellation flag set, should the host still
// run it) unless it had completed, and the exception then passes on.
// `raises` describes what the host raises (steps.h) where it is logged;
// `steps`, when given, are the owner's: the delegate hands each operation
// on as one of them, refused from another of the thread's stacks while one
// is under way.
void SendRequest(HttpClient* http_client, RequestContext request,
                 std::unique_ptr<PushRequestDelegate> delegate, LivenessToken::Watch owner,
                 TaskExecutor* task_executor,
                 const Steps::RaiseClassifier& raises = Steps::kNativeRaises,
                 Steps* steps = nullptr);

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_PUSH_REQUEST_DELEGATE_H_
