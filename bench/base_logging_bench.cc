// Cost of the base log statements against baselines measured in the same
// run: a disabled VLOG site against a bare relaxed atomic load, a LOG below
// --minloglevel, and a written INFO line against one fwrite of the same
// bytes to the same file.
#include <atomic>
#include <cstdio>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logging.h"
#include "bench/scratch_stderr.h"
#include "benchmark/benchmark.h"

namespace {

using orbin::ScratchStderr;

std::atomic<int32_t> verbose_level{0};

void BM_RelaxedAtomicLoadBaseline(benchmark::State& state) {
  for (auto _ : state) {
    bool on = verbose_level.load(std::memory_order_relaxed) >= 5;
    benchmark::DoNotOptimize(on);
    if (on) std::abort();
  }
}
BENCHMARK(BM_RelaxedAtomicLoadBaseline);

void BM_DisabledVlogSite(benchmark::State& state) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_v, 0);
  absl::SetFlag(&FLAGS_vmodule, "");
  int i = 0;
  for (auto _ : state) {
    VLOG(5) << "never written " << i;
    benchmark::ClobberMemory();
    ++i;
  }
}
BENCHMARK(BM_DisabledVlogSite);

void BM_LogBelowMinLogLevel(benchmark::State& state) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_minloglevel, base_logging::WARNING);
  int i = 0;
  for (auto _ : state) {
    LOG(INFO) << "dropped at flush " << i++;
  }
}
BENCHMARK(BM_LogBelowMinLogLevel);


// The line the written benchmark produces, prefix and newline included.
const std::string& SampleLine() {
  static const std::string line =
      "I1214 19:05:03.000042   12345 base_logging_bench.cc:99] written line 12345\n";
  return line;
}

void BM_FwriteSameBytesBaseline(benchmark::State& state) {
  ScratchStderr scratch;
  const std::string& line = SampleLine();
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_FwriteSameBytesBaseline);

void BM_WrittenInfoLine(benchmark::State& state) {
  ScratchStderr scratch;
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_logtostderr, true);
  for (auto _ : state) {
    LOG(INFO) << "written line " << 12345;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SampleLine().size()));
}
BENCHMARK(BM_WrittenInfoLine);

}  // namespace
