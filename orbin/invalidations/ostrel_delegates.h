// The request delegates of the push services' transport and the rules that
// judge their replies: checkin (JSON credentials), registration (a
// "token=" form reply), acknowledgement (mapped HTTP code) and the streaming
// connection, whose body is cut into frames of downstream messages.

#ifndef ORBIN_INVALIDATIONS_OSTREL_DELEGATES_H_
#define ORBIN_INVALIDATIONS_OSTREL_DELEGATES_H_

#include <cstdint>
#include <functional>
#include <string>

#include "apps/vessa/orbin/proto/invalidations.pb.h"
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/post_http_delegate.h"
#include "orbin/invalidations/push_request_delegate.h"
#include "orbin/invalidations/stream_frame_reader.h"
#include "orbin/invalidations/tellan_implementation.h"

namespace orbin {
namespace invalidations {
namespace internal {

using CredentialsCallback =
    std::function<void(vessa::lx::Status, const orbin::TellanCredentials&)>;
using TokenCallback = std::function<void(vessa::lx::Status, const orbin::TellanToken&)>;

// Accepts code 200 or 201 with a JSON object whose "corvane_id",
// "security_token" and "version_info" read as non-empty text; anything else
// is INVALID_ARGUMENT with empty credentials. A transport failure passes on.
class CheckinDelegate : public PostHttpDelegate {
 public:
  CheckinDelegate(NetworkDelegate* network_delegate, std::string body,
                  CredentialsCallback callback);

 protected:
  void OnPostResponseComplete(vessa::lx::Status transport_status, int32_t http_code,
                              std::string body) override;

 private:
  CredentialsCallback callback_;
};

// Accepts code 200 or 201 with a body that is exactly "token=" and one or
// more further bytes, none of them a control character, optionally ended
// by one line end (LF or CR LF) that is not part of the token; the token is
// created now on the wall clock. Anything else is INVALID_ARGUMENT with an
// empty token. A transport failure passes on.
class RegisterDelegate : public PostHttpDelegate {
 public:
  RegisterDelegate(NetworkDelegate* network_delegate, std::string body,
                   TokenCallback callback);

 protected:
  void OnPostResponseComplete(vessa::lx::Status transport_status, int32_t http_code,
                              std::string body) override;

 private:
  TokenCallback callback_;
};

// Maps the reply code with the request name "Ack"; a transport failure
// passes on unmapped. The body is never read, so a reply over the cap is
// judged by its code too.
class AckDelegate : public PostHttpDelegate {
 public:
  AckDelegate(NetworkDelegate* base_network_delegate, std::string body,
              NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
              StatusCallback callback);

 protected:
  void OnPostResponseComplete(vessa::lx::Status transport_status, int32_t http_code,
                              std::string body) override;
  void OnOversizedReplyComplete(int32_t http_code) override;

 private:
  // `body_for_log` shows the body in the failure line.
  void JudgeCode(int32_t http_code, const std::string& body_for_log);

  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  StatusCallback callback_;
};

// The streaming connection's delegate. Each response code is mapped (request
// name "Connect") and reported through on_connected; each downstream
// message of the body goes to on_message as its frame completes; completion
// ends in on_drain when both the transport and the last code succeeded, else
// in on_error. Too many pending bytes (an oversized or malformed frame) set
// the cancellation flag, and the stream then ends in on_error with
// RESPONSE_TOO_LARGE_ERROR, a failure to retry, whatever the host reports.
// Once the owner it watches is gone, the delegate also cancels the stream.
class ConnectDelegate : public PushRequestDelegate {
 public:
  ConnectDelegate(CancelFlag cancel_flag, NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate, StatusCallback on_connected,
                  MessageCallback on_message, DrainCallback on_drain,
                  StatusCallback on_error);

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override;
  void OnResponseCodeReceived(int32_t http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  bool IsOnline() override;

 protected:
  void OnRequestComplete(vessa::lx::Status transport_status) override;

 private:
  void OnFrame(const varnel::rpc::StreamBody& frame);
  void ProcessMessage(const std::string& entry);

  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  StatusCallback on_connected_;
  MessageCallback on_message_;
  DrainCallback on_drain_;
  StatusCallback on_error_;
  vessa::lx::Status status_ = vessa::lx::UNKNOWN_STATUS;
  StreamFrameReader frames_;
  bool stream_cut_ = false;  // for its bytes, by this delegate
};

// Whether all three credentials are non-empty and can go into the request
// headers that carry them. Stored credentials that fail are never sent: a
// new checkin replaces them.
bool HasUsableCredentials(const orbin::TellanCredentials& credentials);

// The "Authorization" value of the connect and ack requests:
// "checkin " client_id ":" security_token " " version_info.
std::string CheckinAuthorization(const orbin::TellanCredentials& credentials);

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_OSTREL_DELEGATES_H_
