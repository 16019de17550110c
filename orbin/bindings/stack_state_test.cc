// Per-stack values across greenlet switches, where Python tests cannot
// reach: a native thread whose thread state is made anew for each call.
#include "orbin/bindings/stack_state.h"

#include <thread>

#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// greenlet keeps a thread's tracer for the OS thread, past the thread
// states that come and go on it (each acquisition below makes one); a host
// tracer that chains the hook of the first leaves the second call to chain
// another over it, so greenlet calls the hook twice for each switch.
TEST(StackStateTest, AHookInTheChainTwiceFollowsEachSwitchOnce) {
  testing::EmbeddedPython python;
  if (!py::module_::import("importlib.util").attr("find_spec")("greenlet")) {
    GTEST_SKIP() << "greenlet is not installed";
  }
  const py::dict scope;
  py::exec("import greenlet", scope);
  int host_entries_after = -1;
  std::thread thread([&] {
    {
      py::gil_scoped_acquire lock;
      FollowGreenletSwitches();
      py::exec(R"(
previous = greenlet.gettrace()
greenlet.settrace(lambda event, args: previous(event, args))
)",
               scope);
    }
    py::gil_scoped_acquire lock;
    FollowGreenletSwitches();
    // The greenlet that ends must not take the values of the one it ends to.
    RunningStack().host_entries = 1;
    py::exec("greenlet.greenlet(lambda: None).switch()", scope);
    host_entries_after = RunningStack().host_entries;
    RunningStack().host_entries = 0;
    py::exec("greenlet.settrace(None)", scope);
  });
  {
    py::gil_scoped_release unlocked;
    thread.join();
  }
  EXPECT_EQ(host_entries_after, 1);
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
