// The receiving end of one HTTP request. Native code creates a delegate,
// keeps its cancellation flag, and hands the delegate to the HTTP client as
// its sole owner; the client (the host's Python code) then asks it for
// request-body bytes and reports the response code, headers, body chunks and
// completion. Storing true into the flag asks the client to stop.

#ifndef ORBIN_TRANSPORT_HTTP_DELEGATE_H_
#define ORBIN_TRANSPORT_HTTP_DELEGATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/transport/chunked_buffer.h"

namespace orbin {

class HttpDelegate {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  // A new flag holding false.
  HttpDelegate() : cancel_flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Shares an existing flag: a cancellation through either handle is seen by
  // every holder.
  explicit HttpDelegate(CancelFlag cancel_flag) : cancel_flag_(std::move(cancel_flag)) {}
  virtual ~HttpDelegate() = default;

  HttpDelegate(const HttpDelegate&) = delete;
  HttpDelegate& operator=(const HttpDelegate&) = delete;

  // Creators take the flag before giving the delegate away.
  CancelFlag cancel_flag() const { return cancel_flag_; }
  bool ShouldCancelRequest() const { return cancel_flag_->load(); }

  // Writes at most `size` bytes of request body into `buffer`; returns how
  // many, 0 when there is no more.
  virtual uint64_t OnRequestDataRequested(char* buffer, uint64_t size) = 0;
  // Like OnRequestDataRequested, but reports the count through `callback`,
  // at once or later. `buffer` stays valid until the callback runs.
  virtual void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                           std::function<void(uint64_t)> callback) = 0;
  virtual void OnResponseCodeReceived(int32_t http_code) = 0;
  virtual void OnResponseHeaderReceived(std::string key, std::string value) = 0;
  virtual void OnResponseDataChunkReceived(ChunkedBuffer buffer) = 0;
  // Throws when the delegate would refuse an operation taken where it is
  // called from (another thread than its own); returns otherwise. A caller
  // that must give up data to make the call (a buffer moved into it) asks
  // first, so that a refusal leaves the data with it.
  virtual void RefuseOperationsHere() const {}
  // Calls `callback` once the chunks received so far are flushed.
  virtual void FlushReceivedDataChunksAsync(std::function<void()> callback) = 0;
  virtual void OnResponseComplete(vessa::lx::Status transport_status) = 0;
  virtual bool IsOnline() = 0;

 private:
  CancelFlag cancel_flag_;
};

namespace internal {

// Wraps a callable so that, over all copies of the wrapper, it runs at most
// once; later calls do nothing. Copies share one state. The callable is
// destroyed once it has run (so what it owns goes at once), or uncalled when
// the last copy goes. Calls of one wrapper are expected on one thread at a
// time.
template <typename F>
class CallAtMostOnceWrapper {
 public:
  explicit CallAtMostOnceWrapper(F callable)
      : state_(std::make_shared<State>(std::move(callable))) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    if (state_->called) return;
    state_->called = true;
    F callable = std::move(*state_->callable);
    state_->callable.reset();
    callable(std::forward<Args>(args)...);
  }

  bool called() const { return state_->called; }

 private:
  struct State {
    explicit State(F c) : callable(std::move(c)) {}
    std::optional<F> callable;
    bool called = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace internal
}  // namespace orbin

#endif  // ORBIN_TRANSPORT_HTTP_DELEGATE_H_
