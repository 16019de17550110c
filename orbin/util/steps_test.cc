#include "orbin/util/steps.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;

// An object that runs steps, owned the way a host owns one: through a
// shared handle it may drop at any time, and a keep-alive on it.
struct Owned {
  Steps steps;
  std::vector<std::string> events;
};

std::shared_ptr<Owned> MakeOwned() {
  auto owned = std::make_shared<Owned>();
  owned->steps.SetKeepAlive([weak = std::weak_ptr<Owned>(owned)] {
    return std::shared_ptr<const void>(weak.lock());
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

}  // namespace
}  // namespace orbin
