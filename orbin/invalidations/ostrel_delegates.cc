/*
 * Turns the replies to four kinds of HTTP request into callbacks. The checkin, register and ack
 * delegates take a complete reply, test the transport status first, then the HTTP code, then any
 * body they need, and call their callback once with a result or an error status. The connect
 * delegate handles a long-lived stream: the response code comes first, then data chunks that are
 * split into frames, entries and messages, and finally the completion, which reads the status and
 * the cut mark left by the earlier steps. Two helpers at the end check checkin credentials and
 * format them for a header.
 */
#include "orbin/invalidations/ostrel_delegates.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/invalidations/parse_json.h"
#include "orbin/transport/http_client.h"
#include "orbin/util/wall_clock.h"
#include "re2/re2.h"
#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"

// A log statement attributed to `function`: reply rules run in helpers and
// closures but report on behalf of the operation the host called.
#define ORBIN_LOG_AS(severity, function)                                  \
  switch (0)                                                              \
  case 0:                                                                 \
  default:                                                                \
    if (!ORBIN_LOG_IS_ON(severity)) {                                     \
    } else                                                                \
      ::orbin::LogStatement(::orbin::LogLevel::severity,                  \
                            ::orbin::Location{function, __FILE_NAME__, __LINE__})

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using varnel::brasmo::ostrel::connection::v1alpha1::ConnectDownstreamResponse;
using vessa::lx::Status;

// The frame's text form with each entry shown by its size: an entry that
// does not parse would otherwise reach the log as raw bytes.
std::string FrameForLog(const varnel::rpc::StreamBody& frame) {
  // Works on a copy because the caller still parses the frame's real entries after logging it.
  varnel::rpc::StreamBody shown = frame;
  for (std::string& entry : *shown.mutable_messages()) entry = BytesForLog(entry);
  return shown.DebugString();
}

// Form replies often end their line; the line end is no part of the token.
absl::string_view WithoutLineEnd(absl::string_view reply) {
  // Takes off at most one line end, and a "\r" only when a "\n" followed it: "token=ab\r\n"
  // becomes "token=ab", while "token=ab\r" stays as it is and is later refused for its control
  // character.
  if (absl::ConsumeSuffix(&reply, "\n")) absl::ConsumeSuffix(&reply, "\r");
  return reply;
}

// A header value allows every control character but the tab.
bool HasControlCharacter(absl::string_view text) {
  return !IsValidHeaderValue(text) || absl::StrContains(text, '\t');
}

// Built on first use and deliberately never deleted, so no destructor runs at exit while a late
// reply might still need it. The dot does not match a newline and the plus needs at least one
// character, so under a full match both "token=" and "token=a\nb" fail.
const RE2& RegisterReplyPattern() {
  static const RE2* const pattern = new RE2("token=(.+)");
  return *pattern;
}

}  // namespace

// ---------------------------------------------------------------------------

CheckinDelegate::CheckinDelegate(NetworkDelegate* network_delegate, std::string body,
                                 CredentialsCallback callback)
    : PostHttpDelegate(network_delegate, std::move(body),
                       [callback](Status status) { callback(status, orbin::TellanCredentials()); }),
      callback_(std::move(callback)) {}

// Each path runs the callback exactly once: SUCCESS comes with credentials that passed
// HasUsableCredentials, and a failure comes with an empty credentials object.
void CheckinDelegate::OnPostResponseComplete(Status transport_status, int32_t http_code,
                                             std::string body) {
  if (transport_status != vessa::lx::SUCCESS) {
    callback_(transport_status, orbin::TellanCredentials());
    return;
  }
  // Other 2xx codes count as failures too: a 204, for example, ends in INVALID_ARGUMENT without
  // its body being parsed.
  if (http_code != 200 && http_code != 201) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "Failed to checkin with error code " << http_code << ": " << BytesForLog(body);
    callback_(vessa::lx::INVALID_ARGUMENT, orbin::TellanCredentials());
    return;
  }
  Json::Value root;
  if (!ParseJson(body, &root)) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "Failed to parse checkin json: " << BytesForLog(body);
    callback_(vessa::lx::INVALID_ARGUMENT, orbin::TellanCredentials());
    return;
  }
  orbin::TellanCredentials credentials;
  credentials.set_client_id(JsonMemberText(root, "corvane_id"));
  credentials.set_security_token(JsonMemberText(root, "security_token"));
  credentials.set_version_info(JsonMemberText(root, "version_info"));
  // Refusing unusable values here keeps them from being handed on as a success and failing only
  // when a later request puts them in a header. The log text speaks of missing members, but a
  // member holding a tab or an unsendable byte also ends up here.
  if (!HasUsableCredentials(credentials)) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "corvane_id, security_token or version_info missing from checkin: "
        << BytesForLog(body);
    callback_(vessa::lx::INVALID_ARGUMENT, orbin::TellanCredentials());
    return;
  }
  callback_(vessa::lx::SUCCESS, credentials);
}

// ---------------------------------------------------------------------------

RegisterDelegate::RegisterDelegate(NetworkDelegate* network_delegate, std::string body,
                                   TokenCallback callback)
    : PostHttpDelegate(network_delegate, std::move(body),
                       [callback](Status status) { callback(status, orbin::TellanToken()); }),
      callback_(std::move(callback)) {}

// Reports exactly once, like the checkin, but the body is plain text of the form "token=..." and a
// refusal has two meanings: 401 gives AUTH_ERROR, while a 403 or a 500 gives INVALID_ARGUMENT.
void RegisterDelegate::OnPostResponseComplete(Status transport_status, int32_t http_code,
                                              std::string body) {
  if (transport_status != vessa::lx::SUCCESS) {
    callback_(transport_status, orbin::TellanToken());
    return;
  }
  if (http_code != 200 && http_code != 201) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "Failed to get register Tellan token with error code " << http_code << ": "
        << BytesForLog(body);
    // A service that refuses the credentials as unauthorised no longer
    // knows the device (reset or deleted on its side): asking again with
    // them cannot succeed, so it counts as an auth error, which drops them.
    callback_(http_code == 401 ? vessa::lx::AUTH_ERROR : vessa::lx::INVALID_ARGUMENT,
              orbin::TellanToken());
    return;
  }
  std::string value;
  // A view into body, so body must stay unchanged until the match has copied the token into value.
  const absl::string_view reply = WithoutLineEnd(body);
  if (!RE2::FullMatch(re2::StringPiece(reply.data(), reply.size()), RegisterReplyPattern(),
                      &value) ||
      HasControlCharacter(value)) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "Failed to get register Tellan token from response: " << BytesForLog(body);
    callback_(vessa::lx::INVALID_ARGUMENT, orbin::TellanToken());
    return;
  }
  orbin::TellanToken token;
  token.set_value(std::move(value));
  // Stamped from the local clock when the reply is handled, in milliseconds since the Unix epoch;
  // the reply itself supplies no time.
  token.set_creation_time_ms(absl::ToUnixMillis(WallClockNow()));
  callback_(vessa::lx::SUCCESS, token);
}

// ---------------------------------------------------------------------------

AckDelegate::AckDelegate(NetworkDelegate* base_network_delegate, std::string body,
                         NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                         StatusCallback callback)
    : PostHttpDelegate(base_network_delegate, std::move(body), callback),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      callback_(std::move(callback)) {}

// The body serves only the log here; the outcome rests on the transport status and the HTTP code.
void AckDelegate::OnPostResponseComplete(Status transport_status, int32_t http_code,
                                         std::string body) {
  if (transport_status != vessa::lx::SUCCESS) {
    callback_(transport_status);
    return;
  }
  JudgeCode(http_code, BytesForLog(body));
}

// An ack is judged by its code alone, so a reply too large to keep can still succeed; only the
// logged text differs from the normal path.
void AckDelegate::OnOversizedReplyComplete(int32_t http_code) {
  JudgeCode(http_code, OversizedBodyForLog());
}

// Shared end of both reply paths. Mapping the code also records it, so call this once per reply or
// the outcome is counted twice.
void AckDelegate::JudgeCode(int32_t http_code, const std::string& body_for_log) {
  const Status status = GetAndRecordStatusFromBrasmoHttpCode("Ack", http_code,
                                                             network_delegate_, metrics_delegate_);
  if (status != vessa::lx::SUCCESS) {
    ORBIN_LOG_AS(kError, "OnResponseComplete")
        << "Ack failure " << StatusLogName(status) << " " << body_for_log;
  }
  callback_(status);
}

// ---------------------------------------------------------------------------

ConnectDelegate::ConnectDelegate(CancelFlag cancel_flag, NetworkDelegate* network_delegate,
                                 MetricsDelegate* metrics_delegate, StatusCallback on_connected,
                                 MessageCallback on_message, DrainCallback on_drain,
                                 StatusCallback on_error)
    : PushRequestDelegate(std::move(cancel_flag), on_error),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      on_connected_(std::move(on_connected)),
      on_message_(std::move(on_message)),
      on_drain_(std::move(on_drain)),
      on_error_(std::move(on_error)) {}

// Zero bytes written tells the host that there is no body to send.
uint64_t ConnectDelegate::OnRequestDataRequested(char* /*buffer*/, uint64_t /*size*/) {
  return 0;
}

void ConnectDelegate::OnRequestDataRequestedAsync(char* /*buffer*/, uint64_t /*size*/,
                                                  std::function<void(uint64_t)> /*callback*/) {
  // The request declares no body, so the host never waits for this answer.
}

// Keeps the mapped status for OnRequestComplete, since a stream can end cleanly at transport level
// after an HTTP error. on_connected_ runs for failures as well, so its receiver must look at the
// status. Once the owner is gone, nothing is recorded or reported.
void ConnectDelegate::OnResponseCodeReceived(int32_t http_code) {
  if (OwnerGone()) return;
  status_ = GetAndRecordStatusFromBrasmoHttpCode("Connect", http_code, network_delegate_,
                                                 metrics_delegate_);
  on_connected_(status_);
}

void ConnectDelegate::OnResponseHeaderReceived(std::string /*key*/, std::string /*value*/) {}

// Feeds the chunks to frames_ in arrival order. The reader is a member because chunk borders need
// not match frame borders, so a frame may begin in one call and end in a later one.
void ConnectDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  if (OwnerGone()) {
    cancel_flag()->store(true);  // no one left to read the stream
    return;
  }
  // Runs for a frame that the reader has put together. The log macro evaluates its operands only
  // when the level is on, so the copy made by FrameForLog costs nothing otherwise.
  const StreamFrameReader::FrameCallback on_frame = [this](const varnel::rpc::StreamBody& frame) {
    ORBIN_LOG_AS(kFine, "OnResponseDataChunkReceived")
        << "Got stream body: " << FrameForLog(frame);
    for (const std::string& entry : frame.messages()) ProcessMessage(entry);
  };
  for (const Buffer& chunk : buffer) {
    const absl::string_view bytes(chunk.data(), static_cast<size_t>(chunk.size()));
    // A refused append ends the stream: the remaining chunks are dropped and the host is asked to
    // cancel. stream_cut_ is what later tells this cancellation apart from one requested
    // elsewhere, so it must be set along with the flag, and before it.
    if (!frames_.Append(bytes, on_frame)) {
      ORBIN_LOG(kError) << "Message size too big, cancel connection request";
      stream_cut_ = true;
      cancel_flag()->store(true);
      return;
    }
  }
}

// Handles one entry by itself: one that does not parse or holds no message is logged and skipped,
// and the entries after it are still delivered.
void ConnectDelegate::ProcessMessage(const std::string& entry) {
  ConnectDownstreamResponse response;
  if (!response.ParseFromString(entry)) {
    ORBIN_LOG(kError) << "Wrong message format, ignoring: " << BytesForLog(entry);
    return;
  }
  if (!response.has_message()) {
    ORBIN_LOG(kFine) << "Got empty message, ignoring: " << response.DebugString();
    return;
  }
  ORBIN_LOG(kFine) << "Got message: " << response.DebugString();
  const auto& message = response.message();
  Json::Value data;  // null unless the message carries data
  // The first assignment turns the null value into a JSON object, and values are stored as
  // strings: an entry n with value 5 yields {"n":"5"}. With no entries the receiver gets null, not
  // an empty object.
  for (const auto& [key, value] : message.data()) data[key] = Json::Value(value);
  on_message_(message.message_id(), message.topic(), data);
}

// Chunks are fully processed before OnResponseDataChunkReceived returns, so nothing is left to
// wait for and the callback can run at once.
void ConnectDelegate::FlushReceivedDataChunksAsync(std::function<void()> callback) {
  callback();
}

// Ends the stream with exactly one of on_drain_ or on_error_. The cut is tested first because it
// must override whatever status the host reports.
void ConnectDelegate::OnRequestComplete(Status transport_status) {
  if (stream_cut_) {
    // However the host ends a stream cut for its bytes, that stream failed:
    // the host's CANCELLED would read as a final cancellation.
    on_error_(vessa::lx::RESPONSE_TOO_LARGE_ERROR);
    return;
  }
  // Both must succeed: a 503 whose body arrives without trouble has a transport SUCCESS but a
  // failed status_, and must not pass for a drain.
  if (transport_status == vessa::lx::SUCCESS && status_ == vessa::lx::SUCCESS) {
    ORBIN_LOG(kFine) << "Got successful response, draining connection.";
    on_drain_();
    return;
  }
  // A transport failure takes precedence; the status from the HTTP code is reported only when the
  // transport itself succeeded.
  on_error_(transport_status != vessa::lx::SUCCESS ? transport_status : status_);
}

// The owner is tested first so that network_delegate_ is not touched after the owner has gone.
bool ConnectDelegate::IsOnline() { return !OwnerGone() && network_delegate_->IsOnline(); }

bool HasUsableCredentials(const orbin::TellanCredentials& credentials) {
  // They go into Authorization headers: what no request can carry (a
  // control byte, text that is not UTF-8) is no credential, and neither is
  // a tab, which would end it inside the header.
  for (const std::string* text : {&credentials.client_id(), &credentials.security_token(),
                                  &credentials.version_info()}) {
    // Emptiness needs its own test, since an empty string contains no bad byte; a single failing
    // field rejects the whole set.
    if (text->empty() || text->find('\t') != std::string::npos ||
        !IsSendableHeaderValue(*text)) {
      return false;
    }
  }
  return true;
}

// Client id 12, token 34 and version v give "checkin 12:34 v". Nothing is validated here, so pass
// only credentials that HasUsableCredentials accepts; an empty field would leave a malformed
// value.
std::string CheckinAuthorization(const orbin::TellanCredentials& credentials) {
  return absl::StrCat("checkin ", credentials.client_id(), ":", credentials.security_token(),
                      " ", credentials.version_info());
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
