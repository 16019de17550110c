/*
 * Checks the mapping on both sides of the guard boundary, then the two failure paths. The first
 * tests map real memory, fill what lies above the guard page and expect a write just below to kill
 * the process. The parameterised test scripts one failing call at a time under the Turkish test
 * locale and compares the whole error text. The scripted failure outlives a test, so teardown
 * resets it before other tests allocate.
 */
#include "port/stack.h"

#include <cstring>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "port/testing/test_locale.h"

namespace orbin {
namespace port {
namespace {

constexpr size_t kPages = 4;

TEST(GuardedStackTest, UsableAboveGuardPage) {
  GuardedStack stack;
  std::string error;
  ASSERT_TRUE(AllocateGuardedStack(kPages * PageSize(), &stack, &error)) << error;
  ASSERT_NE(stack.base, nullptr);
  EXPECT_EQ(stack.size, kPages * PageSize());
  char* usable = static_cast<char*>(stack.base) + PageSize();
  // Runs to the mapping's last byte, so a guard of two pages or a mapping one page short would
  // normally crash here.
  std::memset(usable, 0xAB, (kPages - 1) * PageSize());
  EXPECT_EQ(usable[0], static_cast<char>(0xAB));
  FreeGuardedStack(&stack);
  EXPECT_EQ(stack.base, nullptr);
}

TEST(GuardedStackDeathTest, GuardPageFaults) {
  GuardedStack stack;
  std::string error;
  ASSERT_TRUE(AllocateGuardedStack(kPages * PageSize(), &stack, &error)) << error;
  // The guard page's last byte: offset 4095 with 4096-byte pages, directly below the first usable
  // byte. The volatile keeps the compiler from dropping the store.
  volatile char* guard = static_cast<char*>(stack.base) + PageSize() - 1;
  // The write happens in a child process, so this process still has its mapping to free.
  EXPECT_DEATH(*guard = 1, "");
  FreeGuardedStack(&stack);
}

struct FailureCase {
  StackFailure failure;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the text instead of the
// parameter's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.error; }

// In the host's language too, the failed call is reported in the C locale's
// words.
class GuardedStackFailureTest : public HostLocaleTest,
                                public ::testing::WithParamInterface<FailureCase> {
 protected:
  void TearDown() override {
    SetStackFailureForTesting(StackFailure::kNone);
    HostLocaleTest::TearDown();
  }
};

TEST_P(GuardedStackFailureTest, ReportsFailedCallAndMapsNothing) {
  SetStackFailureForTesting(GetParam().failure);
  GuardedStack stack;
  std::string error;
  EXPECT_FALSE(AllocateGuardedStack(kPages * PageSize(), &stack, &error));
  EXPECT_EQ(stack.base, nullptr);
  EXPECT_EQ(stack.size, 0u);
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, GuardedStackFailureTest,
    ::testing::Values(FailureCase{StackFailure::kMap, "mmap failed: Cannot allocate memory"},
                      FailureCase{StackFailure::kGuard, "mprotect failed: Permission denied"}));

}  // namespace
}  // namespace port
}  // namespace orbin
