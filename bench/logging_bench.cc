// Cost of log statements: one filtered out by its level against a bare
// relaxed atomic load, delivered lines (prefix, redaction, hand-over) of
// growing size, whose bytes/second should stay flat, with and without the
// secret values a push road holds, and a line written to standard error
// against one fwrite of the same bytes to the same file.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bench/scratch_stderr.h"
#include "benchmark/benchmark.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/secret_values.h"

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

// The same while a road holds its API key, a device's id and security
// token, a registration token and a subscription's access token.
void BM_DeliveredLogLineWithHeldSecrets(benchmark::State& state) {
  HeldSecrets held;
  for (const char* secret :
       {"AIzaSyD-web-api-key-0123456789abcdef", "3141590000000000001", "5f0e3c2b9a7d4e61",
        "dQw4w9WgXcQ:APA91bHun4MxP5egoKMwt2KZFBaFUH-1RYqx", "ya29.a0AfH6SMBx-access-token"}) {
    held.Hold(secret);
  }
  BM_DeliveredLogLine(state);
}
BENCHMARK(BM_DeliveredLogLineWithHeldSecrets)->Arg(100)->Arg(64 << 10);


void LogWrittenLine() { ORBIN_LOG(kInfo) << "written line " << 12345; }

// The bytes LogWrittenLine writes, newline included.
std::string WrittenLine() {
  ScratchStderr scratch;
  LogWrittenLine();
  std::string line(static_cast<size_t>(std::ftell(scratch.file())), '\0');
  std::rewind(scratch.file());
  const size_t read = std::fread(line.data(), 1, line.size(), scratch.file());
  line.resize(read);
  return line;
}

// The logger flushes each line it writes, as writes to an unbuffered
// standard error go out at once: so does the baseline.
void BM_FwriteSameLineBaseline(benchmark::State& state) {
  Logger::Initialize(nullptr);
  const std::string line = WrittenLine();
  ScratchStderr scratch;
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_FwriteSameLineBaseline);

void BM_WrittenLogLine(benchmark::State& state) {
  Logger::Initialize(nullptr);
  const size_t size = WrittenLine().size();
  ScratchStderr scratch;
  for (auto _ : state) {
    LogWrittenLine();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WrittenLogLine);

}  // namespace
}  // namespace orbin
