// A native posting through a Python ScheduleWork that runs the closure at
// once, against bare pybind11 calls of a Python function with three
// arguments: three small ints, and the same three values a posting passes
// (so the ratio to the latter is what the posting itself adds).

#include <cstdint>

#include "benchmark/benchmark.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "orbin/threading/testing/python_executor.h"
#include "pybind11/functional.h"

namespace orbin {
namespace {

namespace py = pybind11;

// `name` from a snippet that defines the baselines' Python functions.
py::object PythonFunction(const char* name) {
  py::module_::import("orbin");
  py::dict scope;
  py::exec(
      "def ignore(a, b, c):\n"
      "    pass\n"
      "def schedule_work(delay_ms, location, schedule_work_closure):\n"
      "    schedule_work_closure()\n",
      scope);
  return scope[name];
}

void BM_BarePythonCallThreeInts(benchmark::State& state) {
  testing::EmbeddedPython python;
  py::object function = PythonFunction("ignore");
  for (auto _ : state) function(0, 1, 2);
}
BENCHMARK(BM_BarePythonCallThreeInts);

void BM_BarePythonCallPostingArguments(benchmark::State& state) {
  testing::EmbeddedPython python;
  py::object function = PythonFunction("schedule_work");
  const Location location = ORBIN_HERE;
  int64_t runs = 0;
  for (auto _ : state) {
    function(int64_t{0}, location, Closure([&runs] { ++runs; }));
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_BarePythonCallPostingArguments);

void BM_NativePostingRunByPython(benchmark::State& state) {
  testing::EmbeddedPython python;
  testing::PythonExecutor executor(
      "    def ScheduleWork(self, delay_ms, location, schedule_work_closure):\n"
      "        schedule_work_closure()\n");
  TaskExecutor* native = executor.get();
  int64_t runs = 0;
  for (auto _ : state) PostTask(native, ORBIN_HERE, [&runs] { ++runs; });
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_NativePostingRunByPython);

}  // namespace
}  // namespace orbin
