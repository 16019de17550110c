// One yield/resume round trip of an execution context, and a whole run on
// a pooled context, against a call through std::function.

#include <functional>

#include "benchmark/benchmark.h"
#include "orbin/threading/execution_context.h"

namespace orbin {
namespace {

void BM_FunctionCallBaseline(benchmark::State& state) {
  int runs = 0;
  std::function<void(int*)> run = [](int* count) { ++*count; };
  // Hides the stored callable from the optimizer, so the loop pays for a real indirect call.
  benchmark::DoNotOptimize(run);
  for (auto _ : state) run(&runs);
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_FunctionCallBaseline);

void BM_YieldResumeRoundTrip(benchmark::State& state) {
  ExecutionContextPool pool;
  ExecutionContext* context = nullptr;
  ExecutionContext::ResumeToken token;
  bool stop = false;
  // Run comes back at the first Yield, leaving the lambda parked with context and token set for
  // the loop below.
  pool.Run(ORBIN_HERE, [&](ExecutionContext* c) {
    context = c;
    while (!stop) {
      token = ExecutionContext::ResumeToken();
      c->Yield(ORBIN_HERE, token, nullptr);
    }
  });
  for (auto _ : state) context->Resume(token);
  // Must be set before the last Resume: the lambda then leaves its while loop and returns, so
  // nothing is still parked on these locals when the pool is destroyed.
  stop = true;
  context->Resume(token);
}
BENCHMARK(BM_YieldResumeRoundTrip);

void BM_RunOnPooledContext(benchmark::State& state) {
  ExecutionContextPool pool;
  int runs = 0;
  for (auto _ : state) pool.Run(ORBIN_HERE, [&](ExecutionContext*) { ++runs; });
  benchmark::DoNotOptimize(runs);
  // Shows reuse: the count stays small, however many iterations run, if contexts return to the
  // pool.
  state.counters["contexts"] = static_cast<double>(pool.context_count());
}
BENCHMARK(BM_RunOnPooledContext);

}  // namespace
}  // namespace orbin
