// The push client's own costs, each against a baseline in the same run:
// - 10,000 notifications arriving in one chunk, each acknowledged in turn
//   and delivered, against 10,000 bare closures posted to the same kind of
//   executor (every acknowledgement completes through one posted task);
// - one GetToken with tokens available, against one bare closure posted
//   and run.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/tellan.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/invalidations/testing/push_test_data.h"
#include "orbin/threading/task_executor.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/chunked_buffer.h"
#include "orbin/transport/token_bucket.h"

namespace orbin {
namespace invalidations {
namespace {

// Shared by the notification benchmark and its closure baseline, so their items/second compare
// directly.
constexpr int kNotifications = 10000;

// Keeps the stream open; answers every other request with 200 from a task
// posted to the executor.
class AckingHttpClient : public HttpClient {
 public:
  // The executor is borrowed and has to outlive this client and the requests it answers.
  explicit AckingHttpClient(TaskExecutor* executor) : executor_(executor) {}

  void Execute(RequestContext request,
               std::unique_ptr<HttpDelegate> delegate) override {
    // Holding the delegate without completing it is what keeps the stream open; the benchmark
    // later feeds response data through it.
    if (absl::StrContains(request.url, ":connectDownstream")) {
      stream_ = std::move(delegate);
      return;
    }
    // Shared ownership makes the lambda below copyable, which a captured unique_ptr would not.
    std::shared_ptr<HttpDelegate> ack(std::move(delegate));
    // Posting the answer means no acknowledgement completes inside Execute; it waits until the
    // executor runs, which puts one task per request in the timed work.
    PostTask(executor_, ORBIN_HERE, [ack] {
      ack->OnResponseCodeReceived(200);
      ack->OnResponseComplete(vessa::lx::SUCCESS);
    });
  }

  // Null until a request for the stream has been executed; the client keeps ownership.
  HttpDelegate* stream() const { return stream_.get(); }

 private:
  TaskExecutor* executor_;
  std::unique_ptr<HttpDelegate> stream_;
};

// Concatenates one frame per notification, each with its own id, topic and version: i = 42 gives
// "m42", "/topics/m42" and "42".
std::string ManyFrames() {
  std::string chunk;
  for (int i = 0; i < kNotifications; ++i) {
    const std::string id = absl::StrCat("m", i);
    chunk += testing::StreamFrame(
        {testing::VersionMessage(id, "/topics/" + id, absl::StrCat(i))});
  }
  return chunk;
}

void BM_NotificationsInOneChunk(benchmark::State& state) {
  const std::string frames = ManyFrames();
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Everything is rebuilt untimed for each iteration, so no state carries over from the last
    // one. The objects tellan points to are declared before it and so outlive it.
    orbin::testing::ManualExecutor executor;
    AckingHttpClient http(&executor);
    testing::FakeNetworkDelegate network;
    MetricsDelegate metrics;
    auto tellan = std::make_unique<Tellan>(PushNotificationManagerOptions(),
                                           &network, &metrics, &executor,
                                           &http);
    // Connect has to issue the stream request before it returns: the executor has not run yet when
    // http.stream() is dereferenced below.
    tellan->Connect(testing::FreshAuthData(), [](vessa::lx::Status) {},
                    [&delivered](vessa::lx::Status, const std::string&,
                                 int64_t) { ++delivered; });
    http.stream()->OnResponseCodeReceived(200);
    ChunkedBuffer chunk;
    chunk.Append(Buffer(frames.data(), static_cast<int64_t>(frames.size())));
    state.ResumeTiming();

    // The timed work has two parts: taking in the whole chunk, then draining the tasks posted for
    // the acknowledgements.
    http.stream()->OnResponseDataChunkReceived(std::move(chunk));
    executor.RunAll();

    state.PauseTiming();
    // Destroyed while the clock is stopped, so the client's teardown is not measured.
    tellan.reset();
    state.ResumeTiming();
  }
  // delivered adds up over all iterations, so 3 iterations must give 30,000; a run that dropped or
  // repeated messages reports an error instead of a misleading speed.
  if (delivered != kNotifications * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("not every notification was delivered");
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
}
BENCHMARK(BM_NotificationsInOneChunk)->Unit(benchmark::kMillisecond);

void BM_BareClosuresPosted(benchmark::State& state) {
  int64_t runs = 0;
  for (auto _ : state) {
    orbin::testing::ManualExecutor executor;
    // All closures are queued before any runs, so the queue reaches 10,000 entries.
    for (int i = 0; i < kNotifications; ++i) {
      PostTask(&executor, ORBIN_HERE, [&runs] { ++runs; });
    }
    executor.RunAll();
  }
  benchmark::DoNotOptimize(runs);
  state.SetItemsProcessed(state.iterations() * kNotifications);
}
BENCHMARK(BM_BareClosuresPosted)->Unit(benchmark::kMillisecond);

void BM_GetTokenAvailable(benchmark::State& state) {
  ManualSteadyClock clock;  // never moves: one window, never empty
  orbin::testing::ManualExecutor executor(&clock);
  options::TokenBucketOptions options;
  options.set_min_qps(1.0f);
  options.set_max_qps(2e9f);
  auto bucket = TokenBucket::Create(&executor, options, &clock);
  int64_t granted = 0;
  // The executor is never run here, so a callback counts only if GetToken calls it before
  // returning; the check below turns any deferred grant into an error.
  for (auto _ : state) bucket->GetToken([&granted] { ++granted; });
  if (granted != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a token was not granted at once");
  }
}
BENCHMARK(BM_GetTokenAvailable);

void BM_BareClosurePostedAndRun(benchmark::State& state) {
  orbin::testing::ManualExecutor executor;
  int64_t runs = 0;
  for (auto _ : state) {
    PostTask(&executor, ORBIN_HERE, [&runs] { ++runs; });
    // Runs each closure before the next is posted, so the queue never builds up as it does in the
    // batch baseline.
    executor.RunNext();
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_BareClosurePostedAndRun);

}  // namespace
}  // namespace invalidations
}  // namespace orbin
