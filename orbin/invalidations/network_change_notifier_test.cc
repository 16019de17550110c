/*
 * Checks the notifier by reporting statuses by hand and collecting, in a list or a flag, what ran
 * and in which order. Everything happens synchronously inside the notifier's own calls, so results
 * are compared right after each call without waiting. The last test destroys the notifier from
 * within its own report.
 */
#include "orbin/invalidations/network_change_notifier.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetworkChangeNotifierTest, UnreportedCountsAsOnline) {
  NetworkChangeNotifier notifier;
  EXPECT_TRUE(notifier.IsOnline());
  bool ran = false;
  notifier.RunWhenOnline([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(NetworkChangeNotifierTest, WaitingClosuresRunInArrivalOrderWhenOnline) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> runs;
  notifier.OnNetworkStatusChange(false);
  notifier.RunWhenOnline([&] { runs.push_back("first"); });
  notifier.RunWhenOnline([&] {
    runs.push_back("second");
    // Already online again: runs at once, inside the report.
    notifier.RunWhenOnline([&] { runs.push_back("nested"); });
  });
  // A repeated offline report must leave the waiting closures where they are.
  notifier.OnNetworkStatusChange(false);
  EXPECT_THAT(runs, IsEmpty());
  notifier.OnNetworkStatusChange(true);
  EXPECT_THAT(runs, ElementsAre("first", "second", "nested"));
  // Closures are used up by the first online report, so a second one leaves the count at 3.
  notifier.OnNetworkStatusChange(true);
  EXPECT_EQ(runs.size(), 3u);
}

TEST(NetworkChangeNotifierTest, ObserversHearEveryReportNewOnesFirst) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> heard;
  notifier.AddObserver([&](bool online) {
    heard.push_back(online ? "a:on" : "a:off");
    // Only the first call adds the second observer; otherwise each report would add another one.
    if (heard.size() == 1) {
      notifier.AddObserver([&](bool on) {
        heard.push_back(on ? "b:on" : "b:off");
      });
    }
  });
  notifier.OnNetworkStatusChange(false);
  notifier.OnNetworkStatusChange(false);
  // The first report moves the list out before calling, so "b", added meanwhile, does not hear it.
  // It is then put ahead of "a", and the second report goes "b:off", "a:off".
  EXPECT_THAT(heard, ElementsAre("a:off", "b:off", "a:off"));
}

TEST(NetworkChangeNotifierTest, ClearAndDestructionRunNothing) {
  bool ran = false;
  {
    NetworkChangeNotifier notifier;
    notifier.OnNetworkStatusChange(false);
    notifier.RunWhenOnline([&] { ran = true; });
    notifier.Clear();
    // Going online would run the first closure had Clear kept it. Going offline again makes the
    // second closure wait, so that only the destructor can drop it.
    notifier.OnNetworkStatusChange(true);
    notifier.OnNetworkStatusChange(false);
    notifier.RunWhenOnline([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

// The owner of a notifier may go inside a closure or an observer it runs.
TEST(NetworkChangeNotifierTest, WhatDestroysTheNotifierEndsTheReport) {
  for (const bool from_observer : {false, true}) {
    SCOPED_TRACE(from_observer);
    auto notifier = std::make_unique<NetworkChangeNotifier>();
    std::vector<std::string> runs;
    auto destroy = [&] {
      runs.push_back("destroy");
      notifier.reset();
    };
    notifier->OnNetworkStatusChange(false);
    if (from_observer) {
      notifier->AddObserver([&](bool) { destroy(); });
      // Stands behind the destroying observer, so it would run if the loop went on after the
      // notifier was gone.
      notifier->AddObserver([&](bool) { runs.push_back("late observer"); });
    } else {
      notifier->RunWhenOnline(destroy);
      notifier->RunWhenOnline([&] { runs.push_back("late closure"); });
      notifier->AddObserver([&](bool) { runs.push_back("observer"); });
    }
    notifier->OnNetworkStatusChange(true);
    EXPECT_EQ(notifier, nullptr);
    EXPECT_THAT(runs, ElementsAre("destroy"));
  }
}

}  // namespace
}  // namespace orbin
