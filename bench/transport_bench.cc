// Moving bytes across the transport bridge, against plain copies of the same
// bytes in the same run:
// - a 16 MiB response body delivered from Python bytes as 4 KiB chunks into a
//   native delegate that joins them, against one memcpy of 16 MiB;
// - a message serialised into a Buffer, against SerializeToString.

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "benchmark/benchmark.h"
#include "google/protobuf/descriptor.pb.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/transport/buffer.h"
#include "orbin/transport/http_delegate.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace {

// Must stay a multiple of 256: the script builds the body by repeating a 256-byte pattern, and a
// remainder would be dropped and then reported as lost bytes by DeliverBody.
constexpr size_t kBodySize = 16 << 20;
// Cuts the 16 MiB body into 4096 deliveries per iteration.
constexpr size_t kChunkSize = 4 << 10;

// Collects every delivery and joins them once, as a POST delegate does at
// completion.
class JoiningDelegate : public HttpDelegate {
 public:
  // The string is borrowed and must outlive the delegate. DeliverBody passes the same one to each
  // delegate, so later joins can reuse its storage.
  explicit JoiningDelegate(std::string* joined) : joined_(joined) {}

  // There is no request body to send, so both forms answer 0 and leave the buffer untouched; the
  // asynchronous one calls back before it returns.
  uint64_t OnRequestDataRequested(char*, uint64_t) override { return 0; }
  void OnRequestDataRequestedAsync(char*, uint64_t, std::function<void(uint64_t)> callback) override {
    callback(0);
  }
  void OnResponseCodeReceived(int32_t) override {}
  void OnResponseHeaderReceived(std::string, std::string) override {}
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override { body_.Append(std::move(buffer)); }
  // Deliveries go into body_ as they arrive, so nothing is pending and the callback can run at
  // once.
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override { callback(); }
  void OnResponseComplete(vessa::lx::Status) override {
    // Clearing comes first because the string still holds the previous iteration's body. Reserving
    // the full size then spares the appends from regrowing it chunk by chunk.
    joined_->clear();
    joined_->reserve(body_.size());
    for (const Buffer& chunk : body_) joined_->append(chunk.data(), static_cast<size_t>(chunk.size()));
  }
  bool IsOnline() override { return true; }

 private:
  std::string* joined_;
  // Not emptied on completion, so a delegate serves one response only.
  ChunkedBuffer body_;
};

// The chunks are cut when the script is executed, before the timed loop, so only the deliveries
// are measured. BODY_SIZE and CHUNK_SIZE must already be in the scope by then.
constexpr char kDeliver[] = R"(
from orbin.proto.status_proto import Status
from orbin.transport.chunked_buffer import ChunkedBuffer

body = bytes(range(256)) * (BODY_SIZE // 256)
chunks = [body[i:i + CHUNK_SIZE] for i in range(0, len(body), CHUNK_SIZE)]

def deliver_bytes(delegate):
    for chunk in chunks:
        delegate.OnResponseDataChunkReceived(chunk)
    delegate.OnResponseComplete(Status.SUCCESS)

def deliver_chunked_buffers(delegate):
    # What the host's client does: one ChunkedBuffer per piece read.
    for chunk in chunks:
        delegate.OnResponseDataChunkReceived(ChunkedBuffer(chunk))
    delegate.OnResponseComplete(Status.SUCCESS)
)";

void DeliverBody(benchmark::State& state, const char* deliver) {
  // Declared first so that it is destroyed last: the scope and the function are Python objects and
  // need a live interpreter until they are released.
  orbin::testing::EmbeddedPython python;
  py::dict scope;
  // The scope starts empty; this entry gives the script bytes, range and len.
  scope["__builtins__"] = py::module_::import("builtins");
  scope["BODY_SIZE"] = kBodySize;
  scope["CHUNK_SIZE"] = kChunkSize;
  py::exec(kDeliver, scope);
  py::object function = scope[deliver];
  std::string joined;
  for (auto _ : state) {
    // The cast below hands ownership to Python, so each iteration needs a delegate of its own.
    std::unique_ptr<HttpDelegate> delegate = std::make_unique<JoiningDelegate>(&joined);
    function(py::cast(std::move(delegate)));
    benchmark::DoNotOptimize(joined.data());
  }
  // Compares the size left by the last iteration, not the content.
  if (joined.size() != kBodySize) state.SkipWithError("body lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_DeliverBodyFromBytes(benchmark::State& state) { DeliverBody(state, "deliver_bytes"); }
BENCHMARK(BM_DeliverBodyFromBytes)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

void BM_DeliverBodyFromChunkedBuffers(benchmark::State& state) {
  // Differs from the row above by the ChunkedBuffer that Python builds around each chunk, a cost
  // that falls inside the timing.
  DeliverBody(state, "deliver_chunked_buffers");
}
BENCHMARK(BM_DeliverBodyFromChunkedBuffers)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

// Baseline: one copy of the same 16 MiB into storage already touched.
void BM_MemcpyBody(benchmark::State& state) {
  std::string source(kBodySize, 'x');
  std::string target(kBodySize, '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBodySize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_MemcpyBody)->Unit(benchmark::kMillisecond);

// The descriptor of descriptor.proto: about 10 KB of nested messages.
const google::protobuf::FileDescriptorProto& SampleMessage() {
  // Built on first use and never freed, so the returned reference stays valid until the process
  // ends.
  static const auto* message = [] {
    auto* m = new google::protobuf::FileDescriptorProto;
    google::protobuf::FileDescriptorProto::descriptor()->file()->CopyTo(m);
    return m;
  }();
  return *message;
}

void BM_SerializeIntoBuffer(benchmark::State& state) {
  const auto& message = SampleMessage();
  for (auto _ : state) {
    // Starts empty in every iteration, so acquiring storage is timed here just as it is for the
    // new string in BM_SerializeToString.
    Buffer buffer(nullptr, 0);
    // The partial form skips the check for required fields; the string row uses it too, which
    // keeps the two comparable.
    message.SerializePartialToZeroCopyStream(&buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.ByteSizeLong()));
}
BENCHMARK(BM_SerializeIntoBuffer);

void BM_SerializeToString(benchmark::State& state) {
  const auto& message = SampleMessage();
  for (auto _ : state) {
    std::string out;
    message.SerializePartialToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.ByteSizeLong()));
}
BENCHMARK(BM_SerializeToString);

}  // namespace
}  // namespace orbin
