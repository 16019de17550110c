#include "orbin/util/steps.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/secret_values.h"
#include "orbin/instrumentation/test_provider.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An object that runs steps, owned the way a host owns one: through a
// shared handle it may drop at any time, and a keep-alive on it.
struct Owned {
  Steps steps{"steps run on the thread that made them"};
  std::vector<std::string> events;
};

std::shared_ptr<Owned> MakeOwned() {
  auto owned = std::make_shared<Owned>();
  owned->steps.SetKeepAlive([weak = std::weak_ptr<Owned>(owned)] {
    return Steps::OwnerHold{Steps::OwnerHold::Fate::kLives, weak.lock()};
  });
  return owned;
}

TEST(StepsTest, AnOwnerLetGoInsideAStepLivesUntilItsOwedCallbacksRan) {
  std::shared_ptr<Owned> owner = MakeOwned();
  const std::weak_ptr<Owned> weak = owner;
  Owned* const owned = owner.get();
  bool alive_in_callback = false;
  owned->steps.Run([&] {
    owned->steps.CallHostObject([&] { owner.reset(); });  // the host lets go
    owned->events.push_back("after the host call");
    owned->steps.Owe([&] { alive_in_callback = !weak.expired(); });
  });
  EXPECT_TRUE(alive_in_callback);
  EXPECT_TRUE(weak.expired());
}

// An owner whose fate a collection is deciding (kInDoubt) until told.
struct Doubted {
  Steps steps{"steps run on the thread that made them"};
  bool in_doubt = true;
  std::vector<std::string> events;
};

std::shared_ptr<Doubted> MakeDoubted() {
  auto doubted = std::make_shared<Doubted>();
  doubted->steps.SetKeepAlive([raw = doubted.get()] {
    return Steps::OwnerHold{raw->in_doubt ? Steps::OwnerHold::Fate::kInDoubt
                                          : Steps::OwnerHold::Fate::kLives,
                            nullptr};
  });
  return doubted;
}

TEST(StepsTest, WaysInThatCanWaitRunInOrderOnceTheOwnerIsKnownToLiveOn) {
  std::shared_ptr<Doubted> owner = MakeDoubted();
  const auto handler = owner->steps.WayIn(LivenessToken().watch(), [](int) {});
  LivenessToken token;
  const auto report = owner->steps.WayIn(
      token.watch(), [&](const std::string& what) { owner->events.push_back(what); });
  owner->steps.RunOrHold([&] { owner->events.push_back("purge"); });
  report("stream failed");
  owner->steps.Run([&] { owner->events.push_back("asked"); });  // cannot wait
  handler(1);  // its owner is gone: nothing to hold
  owner->steps.RunHeldCalls();
  EXPECT_THAT(owner->events, ::testing::IsEmpty());  // still in doubt

  owner->in_doubt = false;
  owner->steps.Run([&] { owner->events.push_back("next"); });
  EXPECT_THAT(owner->events, ElementsAre("purge", "stream failed", "next"));
}

TEST(StepsTest, HeldCallsGoWithTheirOwnerAndTheirRaisesReachTheRunner) {
  bool ran = false;
  {
    std::shared_ptr<Doubted> dropped = MakeDoubted();
    dropped->steps.RunOrHold([&] { ran = true; });
  }
  EXPECT_FALSE(ran);

  std::shared_ptr<Doubted> owner = MakeDoubted();
  owner->steps.RunOrHold([] { throw std::runtime_error("held call failed"); });
  owner->steps.RunOrHold([&] { owner->events.push_back("after it"); });
  owner->in_doubt = false;
  EXPECT_THROW(owner->steps.RunHeldCalls(), std::runtime_error);
  EXPECT_THAT(owner->events, ElementsAre("after it"));
}

// Runs `on_release` when the last copy of it goes, as a host callback whose
// release runs host code does.
std::shared_ptr<const void> OnRelease(std::function<void()> on_release) {
  return std::shared_ptr<const void>(nullptr, [on_release](const void*) { on_release(); });
}

TEST(StepsTest, HeldCallsOfAnOwnerBeingDestroyedAreDroppedUnrun) {
  std::shared_ptr<Doubted> owner = MakeDoubted();
  Doubted* const doubted = owner.get();
  std::vector<std::string> events;
  // The keep-alive keeps the owner on a list that runs held calls.
  doubted->steps.SetKeepAlive(
      [doubted, listed = OnRelease([&] { events.push_back("off the list"); })] {
        return Steps::OwnerHold{doubted->in_doubt ? Steps::OwnerHold::Fate::kInDoubt
                                                  : Steps::OwnerHold::Fate::kLives,
                                nullptr};
      });
  // Releasing the held call runs what a collection's end runs, and ways in.
  doubted->steps.RunOrHold(
      [&, released = OnRelease([&] {
            events.push_back("released");
            doubted->steps.RunHeldCalls();
            doubted->steps.Run([&] { events.push_back("a way in ran"); });
            doubted->steps.RunOrHold([&] { events.push_back("a call held then ran"); });
          })] { events.push_back("the held call ran"); });
  doubted->in_doubt = false;  // kept, its call still held

  doubted->steps.BeginDestruction();
  EXPECT_THAT(events, ElementsAre("off the list", "released"));
  EXPECT_FALSE(doubted->steps.has_held_calls());
  doubted->steps.RunHeldCalls();
  doubted->steps.Run([&] { events.push_back("a way in ran"); });
  EXPECT_THAT(events, ElementsAre("off the list", "released"));
}

TEST(StepsTest, CallbacksOwedByNestedStepsRunOnceTheOutermostHasSettled) {
  std::shared_ptr<Owned> owner = MakeOwned();
  std::vector<std::string>& events = owner->events;
  owner->steps.Run([&] {
    owner->steps.Owe([&] { events.push_back("owed first"); });
    owner->steps.Run([&] {
      owner->steps.Owe([&] { events.push_back("owed inside"); });
      events.push_back("inner settled");
    });
    events.push_back("outer settled");
  });
  EXPECT_THAT(events,
              ElementsAre("inner settled", "outer settled", "owed first", "owed inside"));
}

// What host objects raise does not end the step: the first reaches the
// runner of the outermost step once its owed callbacks ran; a step that an
// owed callback starts hands its own raise to that callback.
TEST(StepsTest, TheFirstRaiseReachesTheRunnerOnceTheStepHasEnded) {
  std::shared_ptr<Owned> owner = MakeOwned();
  std::vector<std::string>& events = owner->events;
  const auto raise = [](const char* what) { throw std::runtime_error(what); };
  try {
    owner->steps.Run([&] {
      EXPECT_FALSE(owner->steps.CallHostObject([&] { raise("first"); }));
      EXPECT_FALSE(owner->steps.CallHostObject([&] { raise("second"); }));
      owner->steps.Owe([&] {
        try {
          owner->steps.Run([&] { raise("from a callback's call"); });
        } catch (const std::runtime_error& error) {
          events.push_back(error.what());
        }
      });
      owner->steps.Owe([&] { raise("from a callback"); });
      owner->steps.Owe([&] { events.push_back("owed after it"); });
    });
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& error) {
    events.push_back(std::string("runner: ") + error.what());
  }
  EXPECT_THAT(events, ElementsAre("from a callback's call", "owed after it", "runner: first"));
  EXPECT_THROW(owner->steps.CallHostObject([&] { raise("outside any step"); }),
               std::runtime_error);
}

// A way in taken on another thread is refused before it touches anything:
// the step in progress on the owner's thread keeps its raise and its owed
// callbacks as if nothing had been tried.
TEST(StepsTest, AWayInOnAnotherThreadIsRefusedAndLeavesTheStepInProgressAlone) {
  std::shared_ptr<Owned> owner = MakeOwned();
  Steps& steps = owner->steps;
  std::vector<std::string>& events = owner->events;
  const LivenessToken token;
  const auto on_another_thread = [&](const std::function<void()>& way_in) {
    std::thread([&] {
      try {
        way_in();
        events.push_back("ran");
      } catch (const WrongThreadError& error) {
        events.push_back(error.what());
      }
    }).join();
  };
  try {
    steps.Run([&] {
      steps.Owe([&] { events.push_back("owed"); });
      steps.CallHostObject([&] {
        on_another_thread([&] { steps.Run([] { throw std::runtime_error("other"); }); });
        on_another_thread([&] {
          steps.WayIn(token.watch(), [](int) { throw std::runtime_error("other"); })(1);
        });
        throw std::runtime_error("own");
      });
    });
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& error) {
    events.push_back(std::string("runner: ") + error.what());
  }
  const auto refusal = HasSubstr("steps run on the thread that made them");
  EXPECT_THAT(events, ElementsAre(refusal, refusal, "owed", "runner: own"));
}

// The stack a host that switches stacks on one thread (greenlets) runs.
uintptr_t running_stack = 0;
uintptr_t RunningStack() { return running_stack; }

// A second stack's way in while a step waits in a host call on the first:
// refused, whether the first goes on or ends and drops its owner before the
// second would have gone on; one taken once no step is open runs as a step
// of its own.
TEST(StepsTest, AWayInFromAnotherStackWhileAStepIsOpenIsRefused) {
  std::shared_ptr<Owned> owner = MakeOwned();
  Steps& steps = owner->steps;
  steps.SetStackIdentity(RunningStack);
  std::vector<std::string>& events = owner->events;
  const LivenessToken token;
  const auto on_the_second_stack = [&](const std::function<void()>& way_in) {
    running_stack = 2;
    try {
      way_in();
      events.push_back("ran");
    } catch (const WrongThreadError& error) {
      events.push_back(error.what());
    }
    running_stack = 0;
  };
  steps.Run([&] {
    steps.Owe([&] { events.push_back("owed"); });
    steps.CallHostObject([&] {
      on_the_second_stack([&] { steps.Run([&] { events.push_back("second ran"); }); });
      on_the_second_stack([&] {
        steps.WayIn(token.watch(), [&](int) { events.push_back("second ran"); })(1);
      });
      // The first stack's own way in nests as before.
      steps.Run([&] { events.push_back("nested"); });
    });
  });
  on_the_second_stack([&] { steps.Run([&] { events.push_back("second's own step"); }); });
  const auto refusal = HasSubstr("another stack");
  EXPECT_THAT(events, ElementsAre(refusal, refusal, "nested", "owed", "second's own step", "ran"));
}

// Raised by a host object to say that the host stops.
class HostStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool StopsTheHost(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const HostStop&) {
    return true;
  } catch (...) {
  }
  return false;
}

struct TwoRaises {
  const char* name;
  bool first_stops_host;
  bool second_stops_host;
  const char* passed_on;
  const char* logged;
};

void PrintTo(const TwoRaises& raises, std::ostream* out) { *out << raises.name; }

class TwoRaisesTest : public ::testing::TestWithParam<TwoRaises> {
 protected:
  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override { Logger::Initialize(nullptr); }

  std::shared_ptr<orbin::testing::TestProvider> log_ =
      std::make_shared<orbin::testing::TestProvider>();
};

// One exception of a step reaches its runner: the first, unless a later
// one stops the host. The other is logged with its type and text.
TEST_P(TwoRaisesTest, OneThatStopsTheHostWinsAndTheOtherIsLogged) {
  const TwoRaises& raises = GetParam();
  std::shared_ptr<Owned> owner = MakeOwned();
  owner->steps.SetRaiseClassifier({StopsTheHost, Steps::kNativeRaises.describe});
  const auto raise = [](bool stops_host, const char* what) {
    if (stops_host) throw HostStop(what);
    throw std::runtime_error(what);
  };
  std::string passed_on;
  try {
    owner->steps.Run([&] {
      owner->steps.CallHostObject([&] { raise(raises.first_stops_host, "first"); });
      owner->steps.CallHostObject([&] { raise(raises.second_stops_host, "second"); });
    });
  } catch (const std::runtime_error& error) {
    passed_on = error.what();
  }
  EXPECT_EQ(passed_on, raises.passed_on);
  std::vector<std::string> logged;
  for (const std::string& text : log_->texts()) {
    if (text.find("Not raised") != std::string::npos) logged.push_back(text);
  }
  EXPECT_THAT(logged, ElementsAre(HasSubstr(raises.logged)));
}

INSTANTIATE_TEST_SUITE_P(
    Raises, TwoRaisesTest,
    ::testing::Values(
        TwoRaises{"TwoOrdinary", false, false, "first", "std::runtime_error: second"},
        TwoRaises{"AStopAfterAnOrdinary", false, true, "second", "std::runtime_error: first"},
        TwoRaises{"AnOrdinaryAfterAStop", true, false, "first", "std::runtime_error: second"},
        TwoRaises{"TwoStops", true, true, "first", "HostStop: second"}),
    [](const ::testing::TestParamInfo<TwoRaises>& info) { return info.param.name; });

// A held secret value where the cut falls, or near it, is masked whole:
// the cut would leave its head, which no rule finds.
TEST(StepsTest, ALongDescriptionKeepsNoPieceOfAHeldValue) {
  const std::string secret = "Qk7-held-secret-value-0123";
  const SecretValues::Registration held = SecretValues::Add(secret);
  const size_t cut = Steps::kMaxLoggedDescription;
  for (const size_t at : {size_t{0}, cut - secret.size(), cut - 20, cut - 5, cut - 1, cut}) {
    const std::string text = std::string(at, 'x') + secret + std::string(1000, 'y');
    const std::string described = Steps::DescribeForLog(
        Steps::kNativeRaises, std::make_exception_ptr(std::runtime_error(text)));
    EXPECT_EQ(described.find("Qk7"), std::string::npos) << at;
    EXPECT_THAT(described, HasSubstr("bytes in all]")) << at;
  }
}

}  // namespace
}  // namespace orbin
