/*
 * Exercises the filter registry through its public functions: lookups before, during and after
 * registration, eight threads registering at once, and the two fatal misuses. The registry is
 * process-wide and keeps only pointers to filters that live on a test's stack, so a test must
 * unregister what it registered before it returns, or the entry would dangle.
 */
#include "net/rpc/rpc-filter-internal.h"

#include <thread>
#include <typeinfo>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Filter types: only their identities matter.
struct CountingFilter {};
struct DoublingFilter {};
struct UnusedFilter {};
template <int N>
struct RacingFilter {};

// Returns the running total rather than the argument, so calls with 5 and then 2 give 5 and then
// 7, which proves the context was passed through.
uint64_t AddToContext(void* context, uint64_t argument) {
  return *static_cast<uint64_t*>(context) += argument;
}

uint64_t Double(void*, uint64_t argument) { return argument * 2; }

TEST(RpcFilterTest, InvokesTheRegisteredFilterOnly) {
  uint64_t total = 0;
  const RpcFilterRef counting = {&total, &AddToContext};
  EXPECT_EQ(InvokeRpcFilter(typeid(CountingFilter), 5), 0u);
  EXPECT_FALSE(HasRpcFilter(typeid(CountingFilter)));

  RegisterRpcFilter(typeid(CountingFilter), &counting);
  EXPECT_TRUE(HasRpcFilter(typeid(CountingFilter)));
  EXPECT_EQ(InvokeRpcFilter(typeid(CountingFilter), 5), 5u);
  EXPECT_EQ(InvokeRpcFilter(typeid(CountingFilter), 2), 7u);
  EXPECT_EQ(InvokeRpcFilter(typeid(UnusedFilter), 2), 0u);

  UnregisterRpcFilter(typeid(CountingFilter));
  EXPECT_EQ(InvokeRpcFilter(typeid(CountingFilter), 5), 0u);
  EXPECT_EQ(total, 7u);

  // Removal leaves the type free to be registered again; the total is still 7, so adding 1 gives
  // 8.
  RegisterRpcFilter(typeid(CountingFilter), &counting);
  EXPECT_EQ(InvokeRpcFilter(typeid(CountingFilter), 1), 8u);
  UnregisterRpcFilter(typeid(CountingFilter));
}

TEST(RpcFilterTest, ConcurrentRegistrationsAllLand) {
  const RpcFilterRef doubling = {nullptr, &Double};
  const std::vector<std::type_index> types = {
      typeid(RacingFilter<0>), typeid(RacingFilter<1>), typeid(RacingFilter<2>),
      typeid(RacingFilter<3>), typeid(RacingFilter<4>), typeid(RacingFilter<5>),
      typeid(RacingFilter<6>), typeid(RacingFilter<7>)};
  std::vector<std::thread> threads;
  for (const std::type_index& type : types) {
    threads.emplace_back([&doubling, type] { RegisterRpcFilter(type, &doubling); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::type_index& type : types) {
    // A registration lost in the race would give 0 here instead of 4 * 2 = 8.
    EXPECT_EQ(InvokeRpcFilter(type, 4), 8u) << type.name();
    UnregisterRpcFilter(type);
  }
}

// EXPECT_DEATH runs its statement in a child process, so the first check leaves nothing registered
// here and the second still finds DoublingFilter absent.
TEST(RpcFilterDeathTest, DoubleRegistrationAndMissingUnregistrationAreFatal) {
  const RpcFilterRef doubling = {nullptr, &Double};
  EXPECT_DEATH(
      {
        RegisterRpcFilter(typeid(DoublingFilter), &doubling);
        RegisterRpcFilter(typeid(DoublingFilter), &doubling);
      },
      "Filter for \\(anonymous namespace\\)::DoublingFilter is already registered\\.");
  EXPECT_DEATH(UnregisterRpcFilter(typeid(DoublingFilter)),
               "Filter for \\(anonymous namespace\\)::DoublingFilter is not currently "
               "registered\\.");
}

}  // namespace
