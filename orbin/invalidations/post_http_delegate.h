// The base of the push client's one-shot request delegates: it feeds a
// fixed body to the host's HTTP client, collects the response code and body,
// and on its first completion hands all three to the subclass, which judges
// the reply and calls its own callback once.

#ifndef ORBIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_
#define ORBIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/string_view.h"
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/push_request_delegate.h"
#include "orbin/transport/chunked_buffer.h"

namespace orbin {
namespace invalidations {
namespace internal {

// Replies and stream entries can carry credentials and tokens: log lines
// show only their size, as "<N bytes>".
std::string BytesForLog(absl::string_view bytes);

class PostHttpDelegate : public PushRequestDelegate {
 public:
  // Replies longer than this are not read on: the transfer is cancelled
  // once they pass it, nothing of the body is kept, and the reply is judged
  // by OnOversizedReplyComplete. The push services' replies are a few
  // hundred bytes; a huge one would only cost memory in every copy made of
  // it.
  static constexpr size_t kMaxReplyBytes = 4096;

  // `network_delegate` answers IsOnline; not owned. `report_failure` as
  // PushRequestDelegate's.
  PostHttpDelegate(NetworkDelegate* network_delegate, std::string body,
                   StatusCallback report_failure);
  ~PostHttpDelegate() override;

  // Hands out the body from where the last request stopped; 0 at the end.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  // Answers through `callback` before returning.
  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override;
  // A later code replaces an earlier one.
  void OnResponseCodeReceived(int32_t http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Offline once the owner is gone.
  bool IsOnline() override;

 protected:
  // Joins the body and calls OnPostResponseComplete.
  void OnRequestComplete(vessa::lx::Status transport_status) override;
  // The reply: the transport status, the last response code (0 when none
  // arrived) and the whole body.
  virtual void OnPostResponseComplete(vessa::lx::Status transport_status,
                                      int32_t http_code, std::string body) = 0;
  // A reply over kMaxReplyBytes, of which only the last response code is
  // known (the host's transport status reflects the cancellation). By
  // default it is refused: OnPostResponseComplete with INVALID_ARGUMENT and
  // an empty body. A reply judged by its code alone overrides this.
  virtual void OnOversizedReplyComplete(int32_t http_code);
  // How a log line shows the body of such a reply.
  static std::string OversizedBodyForLog();

 private:
  NetworkDelegate* network_delegate_;
  std::string body_;
  ChunkedBuffer response_;
  uint64_t bytes_sent_ = 0;
  int32_t http_code_ = 0;
  bool reply_too_long_ = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_
