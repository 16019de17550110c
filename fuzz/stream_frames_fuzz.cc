// The streaming connection's body reader over arbitrary bytes in arbitrary
// chunkings. The first bytes choose the chunk sizes, the rest is the body.
// The incremental frame reader must cut exactly where the literal
// trial-parse reader cuts, and the connect delegate must take every frame
// (downstream messages, JSON data, log lines) without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/ostrel_delegates.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/literal_frame_reader.h"
#include "orbin/transport/buffer.h"
#include "orbin/transport/chunked_buffer.h"

namespace {

using orbin::invalidations::testing::RunIncrementalFraming;
using orbin::invalidations::testing::RunLiteralFraming;

// Swallows log lines so that the formatting paths run without output.
class NullProvider : public orbin::InstrumentationProvider {
 public:
  void Log(orbin::LogLevel, std::unique_ptr<char[]>, size_t) override {}
  void RecordTraceEvent(const orbin::TraceEvent&) override {}
  void BeginFieldEvent(orbin::FieldEvent, uint64_t) override {}
  void EndFieldEvent(orbin::FieldEvent, bool, uint64_t) override {}
};

// Chunk sizes: each of the first `count` bytes gives one size (0 means "the
// rest"); the sizes repeat until the body is used up.
std::vector<std::string> Chunk(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const size_t count = 1 + data[0] % 8;
  const size_t header = count + 1 < size ? count + 1 : size;
  const std::string body(reinterpret_cast<const char*>(data) + header, size - header);
  std::vector<std::string> chunks;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    const size_t pick = header > 1 ? data[1 + i % (header - 1)] : 0;
    const size_t n = pick == 0 ? body.size() - at : pick;
    chunks.push_back(body.substr(at, n));
    at += n;
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static auto* provider = new std::shared_ptr<NullProvider>(std::make_shared<NullProvider>());
  orbin::Logger::Initialize(*provider);
  orbin::Logger::SetGlobalLogLevel(orbin::LogLevel::kFine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> chunks = Chunk(data, size);
  if (!(RunIncrementalFraming(chunks) == RunLiteralFraming(chunks))) std::abort();

  orbin::invalidations::testing::FakeNetworkDelegate network;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  size_t messages = 0;
  orbin::invalidations::internal::ConnectDelegate delegate(
      cancel, &network, nullptr, [](vessa::lx::Status) {},
      [&](const std::string&, const std::string&, const Json::Value& value) {
        messages += value.isNull() ? 1 : value.size();
      },
      [] {}, [](vessa::lx::Status) {});
  delegate.OnResponseCodeReceived(200);
  for (const std::string& chunk : chunks) {
    orbin::ChunkedBuffer buffer;
    buffer.Append(orbin::Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
    delegate.OnResponseDataChunkReceived(std::move(buffer));
  }
  delegate.OnResponseComplete(vessa::lx::SUCCESS);
  return 0;
}
