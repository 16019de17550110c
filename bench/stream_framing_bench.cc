// Cutting a streaming response body into frames, against memcpy of the same
// bytes in the same run:
// - one frame of 100 B, 1 KB and 10 KB delivered whole and one byte per
//   delivery (the cost per frame should grow linearly with its size);
// - 1000 frames of 50 B in one delivery;
// - the literal trial-parse framing, one byte per delivery, for comparison.

#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "orbin/invalidations/stream_frame_reader.h"
#include "orbin/invalidations/testing/literal_frame_reader.h"
#include "varnel/rpc/stream_body.pb.h"

namespace orbin {
namespace invalidations {
namespace {

// One StreamBody of exactly `size` bytes holding one messages entry.
std::string FrameOfSize(size_t size) {
  for (size_t payload = size; payload > 0; --payload) {
    varnel::rpc::StreamBody frame;
    frame.add_messages(std::string(payload, 'm'));
    std::string bytes = frame.SerializePartialAsString();
    if (bytes.size() == size) return bytes;
  }
  return std::string();
}

void BM_FramingWhole(benchmark::State& state) {
  const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  internal::StreamFrameReader reader;
  size_t frames = 0;
  const internal::StreamFrameReader::FrameCallback count = [&](const varnel::rpc::StreamBody&) {
    ++frames;
  };
  for (auto _ : state) reader.Append(frame, count);
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FramingWhole)->Arg(100)->Arg(1000)->Arg(10000);

void BM_FramingOneBytePerChunk(benchmark::State& state) {
  const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  internal::StreamFrameReader reader;
  size_t frames = 0;
  const internal::StreamFrameReader::FrameCallback count = [&](const varnel::rpc::StreamBody&) {
    ++frames;
  };
  for (auto _ : state) {
    for (char byte : frame) reader.Append(absl::string_view(&byte, 1), count);
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FramingOneBytePerChunk)->Arg(100)->Arg(1000)->Arg(10000);

void BM_LiteralFramingOneBytePerChunk(benchmark::State& state) {
  const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  testing::LiteralFrameReader reader;
  std::vector<std::string> frames;
  for (auto _ : state) {
    for (char byte : frame) reader.Append(std::string(1, byte), &frames);
    frames.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_LiteralFramingOneBytePerChunk)->Arg(100)->Arg(1000)->Arg(10000);

void BM_FramingThousandSmallFrames(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += FrameOfSize(50);
  internal::StreamFrameReader reader;
  size_t frames = 0;
  const internal::StreamFrameReader::FrameCallback count = [&](const varnel::rpc::StreamBody&) {
    ++frames;
  };
  for (auto _ : state) reader.Append(body, count);
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FramingThousandSmallFrames);

// The baseline: copying the same number of bytes.
void BM_FramingBaselineMemcpy(benchmark::State& state) {
  const std::string source(static_cast<size_t>(state.range(0)), 'm');
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_FramingBaselineMemcpy)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000);

}  // namespace
}  // namespace invalidations
}  // namespace orbin
