// A native HTTP delegate for tests: supplies a request body and records what
// the client reports, in a record that outlives the delegate.

#ifndef ORBIN_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_
#define ORBIN_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/notification.h"
#include "orbin/transport/http_delegate.h"

namespace orbin {
namespace testing {

struct HttpRecord {
  // What the delegate does.
  std::string request_body;   // handed out in order, as much as asked for
  bool online = true;
  bool defer_async_data = false;  // keep the async callback in `pending_data`
  std::optional<uint64_t> claimed_count;  // reported instead of the real count
  std::function<void(int)> on_chunk;      // called with the delivery number

  // What the client did. Written on the transfer's thread; read after
  // `completed` or on the same thread.
  int requests_for_data = 0;
  int http_code = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::vector<std::string>> deliveries;  // chunks of each delivery
  int flushes = 0;
  std::vector<vessa::lx::Status> completions;
  absl::Notification completed;
  std::atomic<bool> destroyed{false};
  std::function<void(uint64_t)> pending_data;
  std::function<void(uint64_t)> pending_callback;  // answers with any count

  std::string Body() const {
    std::string body;
    for (const auto& delivery : deliveries) {
      for (const std::string& chunk : delivery) body += chunk;
    }
    return body;
  }
};

class RecordingHttpDelegate : public HttpDelegate {
 public:
  explicit RecordingHttpDelegate(std::shared_ptr<HttpRecord> record)
      : record_(std::move(record)) {}
  ~RecordingHttpDelegate() override {
    record_->pending_data = nullptr;
    record_->pending_callback = nullptr;
    record_->destroyed = true;
  }

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    ++record_->requests_for_data;
    const uint64_t count = std::min<uint64_t>(size, record_->request_body.size() - sent_);
    std::memcpy(buffer, record_->request_body.data() + sent_, count);
    sent_ += count;
    return record_->claimed_count.value_or(count);
  }

  void OnRequestDataRequestedAsync(char* buffer, uint64_t size,
                                   std::function<void(uint64_t)> callback) override {
    const uint64_t count = OnRequestDataRequested(buffer, size);
    if (record_->defer_async_data) {
      record_->pending_data = [callback, count](uint64_t) { callback(count); };
      record_->pending_callback = callback;
      return;
    }
    callback(count);
  }

  void OnResponseCodeReceived(int32_t http_code) override { record_->http_code = http_code; }

  void OnResponseHeaderReceived(std::string key, std::string value) override {
    record_->headers.emplace_back(std::move(key), std::move(value));
  }

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    std::vector<std::string> chunks;
    for (const Buffer& chunk : buffer) {
      chunks.emplace_back(chunk.data(), static_cast<size_t>(chunk.size()));
    }
    record_->deliveries.push_back(std::move(chunks));
    if (record_->on_chunk) record_->on_chunk(static_cast<int>(record_->deliveries.size()));
  }

  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    ++record_->flushes;
    callback();
  }

  void OnResponseComplete(vessa::lx::Status transport_status) override {
    record_->completions.push_back(transport_status);
    if (!record_->completed.HasBeenNotified()) record_->completed.Notify();
  }

  bool IsOnline() override { return record_->online; }

 private:
  std::shared_ptr<HttpRecord> record_;
  size_t sent_ = 0;
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_
