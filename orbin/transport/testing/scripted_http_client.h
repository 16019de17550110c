// An HttpClient for tests that records every request and answers it the way
// the test says: at once inside Execute (from queued replies or a
// responder), or later, step by step or all at once, by request index. A
// reply inside Execute may make Execute raise after it (HttpReply::raises).
//
// Example:
//   ScriptedHttpClient client;
//   client.QueueReply(HttpReply::Ok("token=abc"));     // answered in Execute
//   ...code under test calls client.Execute(...)...
//   EXPECT_EQ(client.request(0).body, "&device=...");
//
//   // Deferred: nothing queued, so the request waits.
//   ...code under test calls client.Execute(...)...
//   client.SendCode(1, 200);
//   client.SendChunks(1, {"ab", "cd"});
//   client.Complete(1, vessa::lx::SUCCESS);           // destroys the delegate
//   client.Drop(2);                                   // ... without completion
//
// The request body is read from the delegate inside Execute, through the
// asynchronous reader when the request declares one. Delegates may call
// Execute again from their callbacks; indexes stay stable.

#ifndef ORBIN_TRANSPORT_TESTING_SCRIPTED_HTTP_CLIENT_H_
#define ORBIN_TRANSPORT_TESTING_SCRIPTED_HTTP_CLIENT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/transport/buffer.h"
#include "orbin/transport/chunked_buffer.h"
#include "orbin/transport/http_client.h"
#include "orbin/transport/http_delegate.h"

namespace orbin {
namespace testing {

// A whole answer: the code (none when unset), the body in deliveries (each
// inner list one OnResponseDataChunkReceived call, each string one chunk),
// then completion with the transport status.
struct HttpReply {
  std::optional<int32_t> http_code = 200;
  std::vector<std::vector<std::string>> deliveries;
  vessa::lx::Status transport_status = vessa::lx::SUCCESS;
  // How often the host completes the request before it destroys the
  // delegate: a careless host completes twice, or drops it (0).
  int completions = 1;
  // A careless host's Execute raises (std::runtime_error) once it has
  // answered inside it.
  bool raises = false;

  // `code` with `body` in one delivery of one chunk (none when empty).
  static HttpReply WithCode(int32_t code, std::string body = "") {
    HttpReply reply;
    reply.http_code = code;
    if (!body.empty()) reply.deliveries.push_back({std::move(body)});
    return reply;
  }
  static HttpReply Ok(std::string body = "") { return WithCode(200, std::move(body)); }
  // No code and no body; the transport fails with `status`.
  static HttpReply TransportFailure(vessa::lx::Status status) {
    HttpReply reply;
    reply.http_code.reset();
    reply.transport_status = status;
    return reply;
  }
  // Execute raises, having dropped the request unanswered.
  static HttpReply DroppedThenRaised() {
    HttpReply reply;
    reply.http_code.reset();
    reply.completions = 0;
    reply.raises = true;
    return reply;
  }
};

class ScriptedHttpClient : public HttpClient {
 public:
  struct Request {
    RequestContext context;
    std::string body;  // as read from the delegate in Execute
    HttpDelegate::CancelFlag cancel_flag;
    std::unique_ptr<HttpDelegate> delegate;  // null once completed or dropped
    std::vector<vessa::lx::Status> completions;

    bool completed() const { return delegate == nullptr; }
    bool cancel_requested() const { return cancel_flag->load(); }
    // The value of the first header named `name`, or nullopt.
    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [key, value] : context.headers) {
        if (key == name) return value;
      }
      return std::nullopt;
    }
  };

  // Decides the answer of a request inside Execute; nullopt leaves it
  // pending. Consulted when no queued reply is left.
  using Responder = std::function<std::optional<HttpReply>(const Request& request)>;

  ~ScriptedHttpClient() override {
    // Delegates still held are dropped without completion, as a host that
    // shuts down would.
    for (auto& request : requests_) request->delegate.reset();
  }

  // The next request without a reply gets `reply`, inside Execute.
  void QueueReply(HttpReply reply) { queued_.push_back(std::move(reply)); }
  void ClearQueuedReplies() { queued_.clear(); }
  void SetResponder(Responder responder) { responder_ = std::move(responder); }
  // Bytes asked for per body request (so a body can arrive in pieces).
  void set_body_read_size(uint64_t size) { body_read_size_ = size; }

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    auto request = std::make_unique<Request>();
    request->context = std::move(request_context);
    request->cancel_flag = delegate->cancel_flag();
    request->delegate = std::move(delegate);
    if (request->context.has_body_data_sender) ReadBody(request.get());
    requests_.push_back(std::move(request));
    const size_t index = requests_.size() - 1;

    std::optional<HttpReply> reply;
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    } else if (responder_) {
      reply = responder_(*requests_[index]);
    }
    if (!reply) return;
    const bool raises = reply->raises;
    Answer(index, std::move(*reply));
    if (raises) throw std::runtime_error("the host client raised");
  }

  size_t request_count() const { return requests_.size(); }
  const Request& request(size_t index) const { return *requests_.at(index); }
  const Request& last_request() const { return *requests_.back(); }
  // The live delegate of a request that has not completed.
  HttpDelegate* delegate(size_t index) const { return requests_.at(index)->delegate.get(); }
  // Indexes of requests not yet completed, oldest first.
  std::vector<size_t> PendingRequests() const {
    std::vector<size_t> pending;
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (!requests_[i]->completed()) pending.push_back(i);
    }
    return pending;
  }

  // Deferred answers, step by step. REQUIRES: the request has not completed.
  void SendCode(size_t index, int32_t code) { Live(index)->OnResponseCodeReceived(code); }
  void SendHeader(size_t index, std::string key, std::string value) {
    Live(index)->OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  // One delivery whose chunks are `chunks`.
  void SendChunks(size_t index, const std::vector<std::string>& chunks) {
    ChunkedBuffer buffer;
    for (const std::string& chunk : chunks) {
      buffer.Append(Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
    }
    Live(index)->OnResponseDataChunkReceived(std::move(buffer));
  }
  void SendChunk(size_t index, const std::string& chunk) { SendChunks(index, {chunk}); }
  // Completes the request `times` times, then destroys its delegate; 0
  // times drops it without completion.
  void Complete(size_t index, vessa::lx::Status transport_status, int times = 1) {
    Request& request = *requests_.at(index);
    // Taken out first: completion may call Execute, or look at the request.
    std::unique_ptr<HttpDelegate> delegate = std::move(request.delegate);
    for (int i = 0; i < times; ++i) {
      request.completions.push_back(transport_status);
      delegate->OnResponseComplete(transport_status);
    }
  }
  // Destroys the delegate of a request that has not completed, without
  // completing it.
  void Drop(size_t index) { Complete(index, vessa::lx::SUCCESS, 0); }
  // The whole reply at once.
  void Answer(size_t index, HttpReply reply) {
    if (reply.http_code) SendCode(index, *reply.http_code);
    for (const auto& delivery : reply.deliveries) SendChunks(index, delivery);
    Complete(index, reply.transport_status, reply.completions);
  }
  // Completes every pending request whose cancellation flag is set, the way
  // a host ends a cancelled transfer; returns how many.
  int CompleteCancelledRequests(vessa::lx::Status status = vessa::lx::CANCELLED) {
    int count = 0;
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (!requests_[i]->completed() && requests_[i]->cancel_requested()) {
        Complete(i, status);
        ++count;
      }
    }
    return count;
  }

 private:
  HttpDelegate* Live(size_t index) {
    HttpDelegate* delegate = requests_.at(index)->delegate.get();
    if (delegate == nullptr) throw std::logic_error("request already completed");
    return delegate;
  }

  void ReadBody(Request* request) const {
    std::string chunk(body_read_size_, '\0');
    for (;;) {
      uint64_t count = 0;
      if (request->context.has_async_data_reader) {
        bool answered = false;
        request->delegate->OnRequestDataRequestedAsync(
            chunk.data(), chunk.size(), [&](uint64_t n) {
              count = n;
              answered = true;
            });
        if (!answered) break;  // a deferred reader: the test drives it
      } else {
        count = request->delegate->OnRequestDataRequested(chunk.data(), chunk.size());
      }
      if (count == 0) break;
      request->body.append(chunk.data(), count);
    }
  }

  std::vector<std::unique_ptr<Request>> requests_;
  std::deque<HttpReply> queued_;
  Responder responder_;
  uint64_t body_read_size_ = 4096;
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_TRANSPORT_TESTING_SCRIPTED_HTTP_CLIENT_H_
