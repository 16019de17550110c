// Cost of the runtime's hot paths against baselines measured in the same run:
// a per-thread slot read against a plain thread_local read, an RPC filter
// invocation against a direct indirect call, and copying a traced context
// against copying an untraced one.
#include <cstdint>
#include <typeinfo>

#include "base/per_thread.h"
#include "base/tracer.h"
#include "benchmark/benchmark.h"
#include "net/rpc/rpc-filter-internal.h"

namespace {

thread_local void* plain_slot = &plain_slot;

void BM_ThreadLocalReadBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_slot);
}
BENCHMARK(BM_ThreadLocalReadBaseline);

void BM_PerThreadSlotRead(benchmark::State& state) {
  static int32_t key = 0;
  if (key == 0) PerThread::InitKey(&key, nullptr);
  if (PerThread::FastPathTable()[0] == nullptr) PerThread::SetUpFastPath();
  PerThread::Slot(PerThread::FastPathTable(), key) = &key;
  for (auto _ : state) benchmark::DoNotOptimize(PerThread::Slot(PerThread::FastPathTable(), key));
}
BENCHMARK(BM_PerThreadSlotRead);

struct BenchFilter {};

uint64_t AddOne(void*, uint64_t argument) { return argument + 1; }

void BM_IndirectCallBaseline(benchmark::State& state) {
  uint64_t (*volatile function)(void*, uint64_t) = &AddOne;
  uint64_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(value = function(nullptr, value));
}
BENCHMARK(BM_IndirectCallBaseline);

void BM_InvokeRpcFilter(benchmark::State& state) {
  static const RpcFilterRef filter = {nullptr, &AddOne};
  RegisterRpcFilter(typeid(BenchFilter), &filter);
  uint64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value = InvokeRpcFilter(typeid(BenchFilter), value));
  }
  UnregisterRpcFilter(typeid(BenchFilter));
}
BENCHMARK(BM_InvokeRpcFilter);

void BM_CopyUntracedContextBaseline(benchmark::State& state) {
  base::TraceContext context;
  context.set_rpc_id(1);
  for (auto _ : state) {
    base::TraceContext copy(context);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyUntracedContextBaseline);

void BM_CopyTracedContext(benchmark::State& state) {
  base::TraceContext context;
  context.AttachTracer(NoopTracer::Get());
  for (auto _ : state) {
    base::TraceContext copy(context);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTracedContext);

}  // namespace
