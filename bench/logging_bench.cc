// Cost of log statements: one filtered out by its level against a bare
// relaxed atomic load, and delivered lines (prefix, redaction, hand-over)
// of growing size, whose bytes/second should stay flat.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "benchmark/benchmark.h"
#include "orbin/instrumentation/logging.h"

namespace {

// Counts heap allocations so the filtered statement can show it makes none.
std::atomic<int64_t> g_allocations{0};

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace orbin {
namespace {

class DiscardingProvider : public InstrumentationProvider {
 public:
  void Log(LogLevel, std::unique_ptr<char[]> line, size_t /*size*/) override {
    benchmark::DoNotOptimize(line.get());
  }
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
};

void BM_RelaxedAtomicLoad(benchmark::State& state) {
  std::atomic<int32_t> cell{1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(cell.load(std::memory_order_relaxed));
  }
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_FilteredLogStatement(benchmark::State& state) {
  Logger::SetGlobalLogLevel(LogLevel::kInfo);
  int64_t i = 0;
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    ORBIN_LOG(kFine) << "never built " << i;
    benchmark::ClobberMemory();
    ++i;
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_FilteredLogStatement);

void BM_DeliveredLogLine(benchmark::State& state) {
  auto provider = std::make_shared<DiscardingProvider>();
  Logger::Initialize(provider);
  std::string message = "GET /files?access_token=abc123&page=2 ";
  while (message.size() < static_cast<size_t>(state.range(0))) {
    message += "field=value&other=thing ";
  }
  message.resize(state.range(0));
  for (auto _ : state) {
    ORBIN_LOG(kInfo) << message;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Logger::Initialize(nullptr);
}
BENCHMARK(BM_DeliveredLogLine)->Arg(100)->Arg(64 << 10);

}  // namespace
}  // namespace orbin
