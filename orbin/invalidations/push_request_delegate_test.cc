#include "orbin/invalidations/push_request_delegate.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/threading/owner_thread.h"
#include "orbin/threading/testing/manual_executor.h"
#include "orbin/transport/testing/scripted_http_client.h"
#include "orbin/util/liveness.h"
#include "orbin/util/steps.h"

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using orbin::testing::HttpReply;
using orbin::testing::ScriptedHttpClient;
using vessa::lx::Status;

// A request whose every result, from a completion or from a drop, lands in
// one list.
class RecordingRequest : public PushRequestDelegate {
 public:
  explicit RecordingRequest(std::vector<Status>* results)
      : PushRequestDelegate([results](Status status) { results->push_back(status); }),
        results_(results) {}

  uint64_t OnRequestDataRequested(char* /*buffer*/, uint64_t /*size*/) override { return 0; }
  void OnRequestDataRequestedAsync(char* /*buffer*/, uint64_t /*size*/,
                                   std::function<void(uint64_t)> callback) override {
    callback(0);
  }
  void OnResponseCodeReceived(int32_t /*http_code*/) override {}
  void OnResponseHeaderReceived(std::string /*key*/, std::string /*value*/) override {}
  void OnResponseDataChunkReceived(ChunkedBuffer /*buffer*/) override {}
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override { callback(); }
  bool IsOnline() override { return true; }

 protected:
  void OnRequestComplete(Status transport_status) override {
    results_->push_back(transport_status);
  }

 private:
  std::vector<Status>* results_;
};

// A host client whose Execute throws, having dropped the request, kept it,
// or completed it first.
class ThrowingHttpClient : public HttpClient {
 public:
  void Execute(RequestContext /*request*/, std::unique_ptr<HttpDelegate> delegate) override {
    if (complete_first) delegate->OnResponseComplete(vessa::lx::CANCELLED);
    if (keep) kept = std::move(delegate);
    throw std::runtime_error("refused");
  }
  bool complete_first = false;
  bool keep = false;
  std::unique_ptr<HttpDelegate> kept;
};

class PushRequestDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  // A request tied to `owner_`, sent through `client`.
  void Send(HttpClient* client) {
    SendRequest(client, RequestContext(), std::make_unique<RecordingRequest>(&results_),
                owner_->watch(), &executor_);
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_->texts()) {
      if (absl::StrContains(line, text)) return true;
    }
    return false;
  }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
  std::vector<Status> results_;
  orbin::testing::ManualExecutor executor_;
  ScriptedHttpClient scripted_;
  ThrowingHttpClient throwing_;
  std::unique_ptr<LivenessToken> owner_ = std::make_unique<LivenessToken>();
};

TEST_F(PushRequestDelegateTest, OnlyTheFirstCompletionCounts) {
  HttpReply twice = HttpReply::TransportFailure(vessa::lx::CANCELLED);
  twice.completions = 2;
  scripted_.QueueReply(twice);
  Send(&scripted_);
  EXPECT_THAT(results_, ElementsAre(vessa::lx::CANCELLED));
  EXPECT_TRUE(Logged("Request completed again with Status::CANCELLED"));
  executor_.RunAll();  // a completed request reports nothing when destroyed
  EXPECT_THAT(results_, ElementsAre(vessa::lx::CANCELLED));
}

enum class Drop {
  kInsideExecute,
  kAfterExecute,
  kInsideThrowingExecute,
  kAfterThrowingExecute,
};
enum class OwnerGone { kNever, kBeforeTheDrop, kBeforeTheFailureRuns };
// When the request reports NETWORK_TRANSPORT_ERROR: on the executor (a
// drop), at once once Execute has thrown (before the exception passes on),
// or never.
enum class Fails { kOnTheExecutor, kAtOnce, kNever };

struct DropCase {
  const char* name;
  Drop drop;
  OwnerGone owner_gone;
  Fails fails;
};

class DroppedRequestTest : public PushRequestDelegateTest,
                           public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedRequestTest, FailsOnceWhileItsOwnerLives) {
  const DropCase& c = GetParam();
  if (c.drop == Drop::kInsideExecute) {
    HttpReply dropped;
    dropped.completions = 0;
    scripted_.QueueReply(dropped);
  }
  throwing_.keep = c.drop == Drop::kAfterThrowingExecute;
  if (c.drop == Drop::kInsideThrowingExecute || c.drop == Drop::kAfterThrowingExecute) {
    EXPECT_THROW(Send(&throwing_), std::runtime_error);
  } else {
    Send(&scripted_);
  }
  const std::vector<Status> at_once = results_;
  if (c.owner_gone == OwnerGone::kBeforeTheDrop) owner_.reset();
  if (c.drop == Drop::kAfterExecute) scripted_.Drop(0);
  throwing_.kept.reset();
  EXPECT_EQ(results_, at_once);  // never from inside a drop
  if (c.owner_gone == OwnerGone::kBeforeTheFailureRuns) owner_.reset();
  executor_.RunAll();
  switch (c.fails) {
    case Fails::kOnTheExecutor:
      EXPECT_THAT(at_once, IsEmpty());
      EXPECT_THAT(results_, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
      EXPECT_TRUE(Logged("Request ended without completion"));
      break;
    case Fails::kAtOnce:
      EXPECT_THAT(at_once, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
      EXPECT_THAT(results_, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
      EXPECT_TRUE(Logged("Request's client raised before completing it"));
      break;
    case Fails::kNever:
      EXPECT_THAT(results_, IsEmpty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DroppedRequestTest,
    ::testing::Values(
        DropCase{"InsideExecute", Drop::kInsideExecute, OwnerGone::kNever,
                 Fails::kOnTheExecutor},
        DropCase{"AfterExecute", Drop::kAfterExecute, OwnerGone::kNever, Fails::kOnTheExecutor},
        DropCase{"AfterTheOwner", Drop::kAfterExecute, OwnerGone::kBeforeTheDrop, Fails::kNever},
        DropCase{"OwnerGoneBeforeTheFailureRuns", Drop::kAfterExecute,
                 OwnerGone::kBeforeTheFailureRuns, Fails::kNever},
        DropCase{"InsideThrowingExecute", Drop::kInsideThrowingExecute, OwnerGone::kNever,
                 Fails::kAtOnce},
        DropCase{"AfterThrowingExecute", Drop::kAfterThrowingExecute, OwnerGone::kNever,
                 Fails::kAtOnce}),
    [](const auto& info) { return std::string(info.param.name); });

// A request completed before its client threw keeps that result; a host
// that completes it after it threw changes nothing, and the throw sets the
// cancellation flag of a request the host may still run.
TEST_F(PushRequestDelegateTest, ACompletionBeforeTheThrowCountsAndOneAfterItIsIgnored) {
  throwing_.complete_first = true;
  EXPECT_THROW(Send(&throwing_), std::runtime_error);
  EXPECT_THAT(results_, ElementsAre(vessa::lx::CANCELLED));

  throwing_.complete_first = false;
  throwing_.keep = true;
  EXPECT_THROW(Send(&throwing_), std::runtime_error);
  ASSERT_NE(throwing_.kept, nullptr);
  EXPECT_TRUE(throwing_.kept->ShouldCancelRequest());
  throwing_.kept->OnResponseComplete(vessa::lx::SUCCESS);
  throwing_.kept.reset();
  executor_.RunAll();
  EXPECT_THAT(results_, ElementsAre(vessa::lx::CANCELLED, vessa::lx::NETWORK_TRANSPORT_ERROR));
  EXPECT_TRUE(Logged("Request completed with Status::SUCCESS after its client raised"));
}

// A request dropped inside Execute whose failure the executor refuses to
// post fails at once, and the refusal passes on.
TEST_F(PushRequestDelegateTest, ADropWhoseFailureCannotBePostedFailsAtOnce) {
  HttpReply dropped;
  dropped.completions = 0;
  scripted_.QueueReply(dropped);
  executor_.set_refusal([] { return true; });
  EXPECT_THROW(Send(&scripted_), std::runtime_error);
  EXPECT_THAT(results_, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
  executor_.set_refusal(nullptr);
  EXPECT_TRUE(executor_.idle());
}

// The host's executor refusing a task: its text comes from host code,
// which never runs inside a catch handler. Records where it is read.
struct HostRaise : std::exception {
  const char* what() const noexcept override {
    reads.push_back(std::current_exception() != nullptr ? "inside a handler" : "outside");
    return "the host refused";
  }
  static std::vector<std::string> reads;
};
std::vector<std::string> HostRaise::reads;

std::string DescribeHostRaise(const std::exception_ptr& raised) {
  std::optional<HostRaise> copy;
  try {
    std::rethrow_exception(raised);
  } catch (const HostRaise& error) {
    copy = error;
  } catch (...) {
  }
  return copy.has_value() ? copy->what() : "another exception";
}

TEST_F(PushRequestDelegateTest, ARefusedPostOfADroppedRequestsFailureIsReadOutsideAnyHandler) {
  HostRaise::reads.clear();
  SendRequest(&scripted_, RequestContext(), std::make_unique<RecordingRequest>(&results_),
              owner_->watch(), &executor_,
              {[](const std::exception_ptr&) { return false; }, DescribeHostRaise});
  executor_.set_refusal([]() -> bool { throw HostRaise(); });
  scripted_.Drop(0);
  executor_.set_refusal(nullptr);
  EXPECT_THAT(HostRaise::reads, ElementsAre("outside"));
  EXPECT_TRUE(Logged("could not be posted: the host refused"));
}

// The stack a host that switches stacks on one thread (greenlets) runs: 0
// for the thread's own, 1 for a second one.
uintptr_t running_stack = 0;
uintptr_t RunningStack() { return running_stack; }

// Runs `way_in` on the second stack; returns whether it was refused.
bool RefusedOnTheSecondStack(const std::function<void()>& way_in) {
  running_stack = 1;
  bool refused = false;
  try {
    way_in();
  } catch (const WrongThreadError&) {
    refused = true;
  }
  running_stack = 0;
  return refused;
}

// Keeps the delegate it is handed, as a client that answers later does.
class KeepingHttpClient : public HttpClient {
 public:
  void Execute(RequestContext /*request*/, std::unique_ptr<HttpDelegate> delegate) override {
    kept = std::move(delegate);
  }
  std::unique_ptr<HttpDelegate> kept;
};

// Requests of an owner whose ways in run as steps, on a thread with two
// stacks.
class StackedRequestTest : public PushRequestDelegateTest {
 protected:
  StackedRequestTest() { steps_.SetStackIdentity(RunningStack); }
  void Send(std::unique_ptr<PushRequestDelegate> request) {
    steps_.Run([&] {
      SendRequest(&keeping_, RequestContext(), std::move(request), owner_->watch(), &executor_,
                  Steps::kNativeRaises, &steps_);
    });
  }

  Steps steps_{kPushRoadThreadRule};
  KeepingHttpClient keeping_;
};

// A request whose code, when it arrives, runs `at_code` (a host call the
// request makes, inside which the host switches stacks).
class RequestCallingOut : public RecordingRequest {
 public:
  RequestCallingOut(std::vector<Status>* results, std::function<void()> at_code)
      : RecordingRequest(results), at_code_(std::move(at_code)) {}
  void OnResponseCodeReceived(int32_t /*http_code*/) override { at_code_(); }

 private:
  std::function<void()> at_code_;
};

// An operation of a request is a way in of its owner's: while it waits in
// a host call, another stack's way in is refused, as during any step.
TEST_F(StackedRequestTest, AWayInFromAnotherStackWhileAnOperationWaitsIsRefused) {
  std::vector<std::string> events;
  const auto second_stack_calls_in = [&] {
    const bool refused = RefusedOnTheSecondStack([&] {
      steps_.Run([&] { events.push_back("ran"); });
    });
    events.push_back(refused ? "refused" : "not refused");
  };
  Send(std::make_unique<RequestCallingOut>(&results_, second_stack_calls_in));
  keeping_.kept->OnResponseCodeReceived(200);
  EXPECT_THAT(events, ElementsAre("refused"));
}

// The failure of a dropped request run on another stack while a step is
// under way is refused before it marks the request failed: run again on
// the owner's stack, it reports the failure once.
TEST_F(StackedRequestTest, ADroppedRequestsFailureRefusedOnAnotherStackIsNotLost) {
  Send(std::make_unique<RecordingRequest>(&results_));
  keeping_.kept.reset();
  ASSERT_EQ(executor_.pending_count(), 1u);
  const Closure failure = executor_.pending(0).closure;
  bool refused = false;
  steps_.Run([&] { refused = RefusedOnTheSecondStack(failure); });
  EXPECT_TRUE(refused);
  EXPECT_THAT(results_, IsEmpty());
  executor_.RunAll();
  EXPECT_THAT(results_, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
