/*
 * Feeds a fixed request body out through a running offset and gathers the reply until the transfer
 * completes. Completion takes one of two routes: a reply within the cap is joined into one string
 * and handed to the subclass, while one that passed the cap goes by its last code alone. The
 * too-long flag, once set, stays set and picks the route.
 */
#include "orbin/invalidations/post_http_delegate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "orbin/instrumentation/logging.h"

namespace orbin {
namespace invalidations {
namespace internal {

std::string BytesForLog(absl::string_view bytes) {
  return absl::StrCat("<", bytes.size(), " bytes>");
}

PostHttpDelegate::PostHttpDelegate(NetworkDelegate* network_delegate, std::string body,
                                   StatusCallback report_failure)
    : PushRequestDelegate(std::move(report_failure)),
      network_delegate_(network_delegate),
      body_(std::move(body)) {}

PostHttpDelegate::~PostHttpDelegate() = default;

uint64_t PostHttpDelegate::OnRequestDataRequested(char* buffer, uint64_t size) {
  // Since the offset never passes the body's end, the subtraction cannot wrap: 7 bytes read 3 at a
  // time give 3, 3, 1, then 0.
  const uint64_t count = std::min<uint64_t>(size, body_.size() - bytes_sent_);
  if (count > 0) std::memcpy(buffer, body_.data() + bytes_sent_, count);
  bytes_sent_ += count;
  return count;
}

void PostHttpDelegate::OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                                   std::function<void(uint64_t)> callback) {
  callback(OnRequestDataRequested(buffer, size));
}

void PostHttpDelegate::OnResponseCodeReceived(int32_t http_code) { http_code_ = http_code; }

void PostHttpDelegate::OnResponseHeaderReceived(std::string /*key*/, std::string /*value*/) {}

void PostHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  if (reply_too_long_) return;
  // Checked before appending, so exactly 4096 bytes pass and one more byte drops everything
  // gathered.
  if (response_.size() + buffer.size() > kMaxReplyBytes) {
    reply_too_long_ = true;
    response_ = ChunkedBuffer();
    // Asks for the transfer to stop; chunks that still arrive are ignored by the check above.
    cancel_flag()->store(true);
    return;
  }
  response_.Append(std::move(buffer));
}

void PostHttpDelegate::FlushReceivedDataChunksAsync(std::function<void()> callback) {
  callback();
}

void PostHttpDelegate::OnRequestComplete(vessa::lx::Status transport_status) {
  if (reply_too_long_) {
    OnOversizedReplyComplete(http_code_);
    return;
  }
  std::string body;
  body.reserve(response_.size());
  for (const Buffer& chunk : response_) {
    body.append(chunk.data(), static_cast<size_t>(chunk.size()));
  }
  OnPostResponseComplete(transport_status, http_code_, std::move(body));
}

void PostHttpDelegate::OnOversizedReplyComplete(int32_t http_code) {
  ORBIN_LOG(kError) << "Reply longer than " << kMaxReplyBytes << " bytes refused";
  OnPostResponseComplete(vessa::lx::INVALID_ARGUMENT, http_code, std::string());
}

std::string PostHttpDelegate::OversizedBodyForLog() {
  return absl::StrCat("<over ", kMaxReplyBytes, " bytes>");
}

// The owner is checked first, so the network delegate is not touched once the owner is gone.
bool PostHttpDelegate::IsOnline() { return !OwnerGone() && network_delegate_->IsOnline(); }

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
