// Python binding of the task executor: the host subclasses TaskExecutor and
// implements ScheduleWork; native postings reach it through the trampoline.

#include <cstdint>
#include <utility>

#include "absl/time/time.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/python_callback.h"
#include "orbin/bindings/trampoline.h"
#include "orbin/instrumentation/location.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "pybind11/pybind11.h"

namespace py = pybind11;

namespace orbin {
namespace {

class PyTaskExecutor : public TaskExecutor {
 public:
  // Native code may post from a thread that does not hold the interpreter
  // lock, so the lock is taken here for the lookup and the call only.
  void ScheduleWork(absl::Duration delay, const Location& location,
                    Closure closure) override {
    bindings::ScopedInterpreterLock lock;
    if (!lock.held()) return;  // the host is exiting: nothing will run it
    bindings::PythonOverride override =
        bindings::FindPureOverride<TaskExecutor>(this, "TaskExecutor", "ScheduleWork");
    // The callable owns its own copy of the closure (None when empty), and
    // the Location a copy of the poster's, so both outlive this call. Cast
    // from a local so that a location already wrapped in Python gets a new
    // object rather than the caller's.
    const Location location_copy = location;
    bindings::CallPython(override, py::int_(absl::ToInt64Milliseconds(delay)),
                         py::cast(location_copy, py::return_value_policy::copy),
                         bindings::ToPythonCallable(std::move(closure)));
  }
};

}  // namespace
}  // namespace orbin

void init_task_executor(const py::module_& m) {
  using orbin::Closure;
  using orbin::Location;
  using orbin::TaskExecutor;

  m.doc() = "task_executor bindings.";
  py::class_<TaskExecutor, orbin::PyTaskExecutor>(
      m, "TaskExecutor",
      "This abstract class implements a basic executor that supports tracing "
      "of posted and executed tasks.  Clients should subclass this and "
      "implement ScheduleWork() at least.")
      .def(py::init<>(), "Constructor.")
      .def(
          "ScheduleWork",
          [](TaskExecutor& self, int64_t delay_ms, const Location& location,
             orbin::bindings::CallbackArg<> schedule_work_closure) {
            self.ScheduleWork(absl::Milliseconds(delay_ms), location,
                              std::move(schedule_work_closure.function));
          },
          py::arg("delay_ms"), py::arg("location"),
          py::arg("schedule_work_closure"),
          "Schedules the provided closure to be run reasonably soon.");
}
