// A native posting through a Python ScheduleWork that runs the closure at
// once, against a bare pybind11 call of a Python function with three
// arguments.

#include <cstdint>

#include "benchmark/benchmark.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/task_executor.h"
#include "orbin/threading/testing/python_executor.h"

namespace orbin {
namespace {

namespace py = pybind11;

void BM_BarePythonCallThreeArguments(benchmark::State& state) {
  testing::EmbeddedPython python;
  py::dict scope;
  py::exec("def schedule_work(delay_ms, location, closure):\n    pass\n", scope);
  py::object function = scope["schedule_work"];
  for (auto _ : state) function(0, 1, 2);
}
BENCHMARK(BM_BarePythonCallThreeArguments);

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
