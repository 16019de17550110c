// A base method called by a Python override from inside itself (which runs
// the base operation) and from outside the override (which reaches the
// override), each made with the Python stack 0 and 1000 frames deep, and
// from outside with 0 and 10,000 greenlets parked inside overrides: telling
// the two apart must cost the same at any depth (for a function only its
// class refers to), whatever the number of parked greenlets, and with
// greenlet's import blocked as without greenlet. Baseline: Python calling
// the override alone, at the same depths.

#include <cstdint>
#include <memory>

#include "benchmark/benchmark.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/testing/embedded_python.h"
#include "pybind11/eval.h"

namespace orbin {
namespace {

namespace py = pybind11;

// RecordAssertion's base body is empty, so a base call that runs it costs
// only the way there.
constexpr char kDelegates[] =
    "import sys\n"
    "from orbin.instrumentation.metrics_delegate import MetricsDelegate\n"
    "sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))\n"
    "class Forwarding(MetricsDelegate):\n"
    "    def RecordAssertion(self, location):\n"
    "        MetricsDelegate.RecordAssertion(self, location)\n"
    "class Quiet(MetricsDelegate):\n"
    "    def RecordAssertion(self, location):\n"
    "        pass\n"
    "class QuietUnderTwoNames(MetricsDelegate):\n"
    "    def RecordAssertion(self, location):\n"
    "        pass\n"
    "    record = RecordAssertion\n"
    "def call_the_override(delegate, location):\n"
    "    delegate.RecordAssertion(location)\n"
    "def call_the_base(delegate, location):\n"
    "    MetricsDelegate.RecordAssertion(delegate, location)\n"
    "def at_depth(depth, run):\n"
    "    return at_depth(depth - 1, run) if depth else run()\n"
    "def park_greenlets(count, location):\n"
    "    import greenlet\n"
    "    hub = greenlet.getcurrent()\n"
    "    class Parking(MetricsDelegate):\n"
    "        def RecordAssertion(self, location):\n"
    "            hub.switch()\n"
    "    def wait(location):\n"
    "        MetricsDelegate.RecordAssertion(Parking(), location)\n"
    "    parked = [greenlet.greenlet(wait) for _ in range(count)]\n"
    "    for worker in parked:\n"
    "        worker.switch(location)\n"
    "    return parked\n";

// Times `call(delegate, location)` for a delegate of class `delegate_class`,
// with state.range(0) more Python frames on the stack.
void CallAtDepth(benchmark::State& state, const char* call, const char* delegate_class) {
  testing::EmbeddedPython python;
  py::dict scope;
  py::exec(kDelegates, scope);
  const py::object function = scope[call];
  const py::object delegate = scope[delegate_class]();
  const py::object location = py::cast(Location{"Check", "site.cc", 3});
  const py::cpp_function run([&] {
    for (auto _ : state) function(delegate, location);
  });
  scope["at_depth"](state.range(0), run);
}

void BM_OverrideCalledByPython(benchmark::State& state) {
  CallAtDepth(state, "call_the_override", "Quiet");
}
BENCHMARK(BM_OverrideCalledByPython)->Arg(0)->Arg(1000);

void BM_BaseCallFromInsideTheOverride(benchmark::State& state) {
  CallAtDepth(state, "call_the_override", "Forwarding");
}
BENCHMARK(BM_BaseCallFromInsideTheOverride)->Arg(0)->Arg(1000);

void BM_BaseCallFromOutsideTheOverride(benchmark::State& state) {
  CallAtDepth(state, "call_the_base", "Quiet");
}
BENCHMARK(BM_BaseCallFromOutsideTheOverride)->Arg(0)->Arg(1000);

// With greenlet's import blocked (sys.modules["greenlet"] = None), as hosts
// and test suites block a package: costs what it costs without greenlet.
void BM_BaseCallFromOutsideWithGreenletBlocked(benchmark::State& state) {
  testing::EmbeddedPython python;
  const py::object modules = py::module_::import("sys").attr("modules");
  if (modules.contains("greenlet")) {
    state.SkipWithError("greenlet already imported");
    return;
  }
  modules["greenlet"] = py::none();
  CallAtDepth(state, "call_the_base", "Quiet");
  modules.attr("pop")("greenlet");
}
BENCHMARK(BM_BaseCallFromOutsideWithGreenletBlocked)->Arg(0);

// The override's function referred to from elsewhere too: its frames are
// read.
void BM_BaseCallFromOutsideAnAliasedOverride(benchmark::State& state) {
  CallAtDepth(state, "call_the_base", "QuietUnderTwoNames");
}
BENCHMARK(BM_BaseCallFromOutsideAnAliasedOverride)->Arg(0)->Arg(1000);

// With state.range(0) greenlets parked inside overrides that native code
// called on the same thread, each waiting for the benchmark's greenlet.
void BM_BaseCallFromOutsideWithParkedGreenlets(benchmark::State& state) {
  testing::EmbeddedPython python;
  py::dict scope;
  py::exec(kDelegates, scope);
  const py::object call_the_base = scope["call_the_base"];
  const py::object delegate = scope["Quiet"]();
  const py::object location = py::cast(Location{"Check", "site.cc", 3});
  // Each ends, thrown GreenletExit, when the list goes.
  const py::object parked = scope["park_greenlets"](state.range(0), location);
  for (auto _ : state) call_the_base(delegate, location);
}
BENCHMARK(BM_BaseCallFromOutsideWithParkedGreenlets)->Arg(0)->Arg(10000);

// A line native code logs, delivered to a Python provider's Log: what the
// logger's way to an override costs beside the call itself.
void BM_LineDeliveredToAPythonProvider(benchmark::State& state) {
  testing::EmbeddedPython python;
  py::dict scope;
  py::exec(
      "from orbin.instrumentation.instrumentation import InstrumentationProvider\n"
      "class Taking(InstrumentationProvider):\n"
      "    def Log(self, log_level, line):\n"
      "        pass\n",
      scope);
  const py::object provider = scope["Taking"]();
  Logger::Initialize(provider.cast<std::shared_ptr<InstrumentationProvider>>());
  for (auto _ : state) ORBIN_LOG(kInfo) << "delivered line";
  Logger::Initialize(nullptr);
}
BENCHMARK(BM_LineDeliveredToAPythonProvider);

}  // namespace
}  // namespace orbin
