// Runs checks of one-way process state (start-up marks, call counters) in a
// forked child, so the test process keeps its own state untouched.
#ifndef BASE_TESTING_EXPECT_IN_CHILD_H_
#define BASE_TESTING_EXPECT_IN_CHILD_H_

#include <cstdlib>
#include <functional>

#include "gtest/gtest.h"

namespace base_testing {

// Expects `checks` to pass in a child process, which exits 0 when they did.
inline void ExpectInChild(const std::function<void()>& checks) {
  EXPECT_EXIT(
      {
        checks();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace base_testing

#endif  // BASE_TESTING_EXPECT_IN_CHILD_H_
