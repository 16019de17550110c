// Reading and setting a V1 flag by name against a direct Abseil GetFlag,
// with 10 and then 1,000 extra V1 flags registered: the per-call cost should
// not grow with the number of flags.
#include <cstdint>
#include <deque>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/internal/registry.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "benchmark/benchmark.h"

ABSL_FLAG(int32_t, bench_absl_flag, 3, "Read directly by the baseline");

namespace {

// V1 flags made for the benchmark; registration is for the process, so the
// count only grows.
struct BenchFlag {
  std::string name;
  int32_t current = 0;
  int32_t default_value = 0;
};
std::deque<BenchFlag>& BenchFlags() {
  static auto* flags = new std::deque<BenchFlag>();
  return *flags;
}

void RegisterBenchFlags(size_t count) {
  std::deque<BenchFlag>& flags = BenchFlags();
  while (flags.size() < count) {
    flags.push_back(BenchFlag{absl::StrCat("bench_v1_flag_", flags.size())});
    BenchFlag& flag = flags.back();
    base::RegisterV1Flag(flag.name.c_str(), "int32", "", "bench/flags", &flag.current,
                         &flag.default_value);
  }
}

void CountFlags(benchmark::State& state) {
  int total = 0;
  absl::flags_internal::ForEachFlag([&total](absl::CommandLineFlag&) { ++total; });
  state.counters["registered_flags"] = total;
}

void BM_AbslGetFlagBaseline(benchmark::State& state) {
  RegisterBenchFlags(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(absl::GetFlag(FLAGS_bench_absl_flag));
  CountFlags(state);
}

void BM_GetFlagValueByName(benchmark::State& state) {
  RegisterBenchFlags(static_cast<size_t>(state.range(0)));
  const std::string name = BenchFlags()[BenchFlags().size() / 2].name;
  std::string value;
  for (auto _ : state) benchmark::DoNotOptimize(GetFlagValueByName(name, &value));
  CountFlags(state);
}

void BM_SetFlagValue(benchmark::State& state) {
  RegisterBenchFlags(static_cast<size_t>(state.range(0)));
  const std::string name = BenchFlags()[BenchFlags().size() / 2].name;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SetFlagValue(name, (++i & 1) ? "17" : "18"));
  CountFlags(state);
}

// Families run in registration order: all three at 10 flags, then at 1,000.
BENCHMARK(BM_AbslGetFlagBaseline)->Arg(10);
BENCHMARK(BM_GetFlagValueByName)->Arg(10);
BENCHMARK(BM_SetFlagValue)->Arg(10);
BENCHMARK(BM_AbslGetFlagBaseline)->Arg(1000);
BENCHMARK(BM_GetFlagValueByName)->Arg(1000);
BENCHMARK(BM_SetFlagValue)->Arg(1000);

}  // namespace
