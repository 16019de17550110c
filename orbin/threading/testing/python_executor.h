// For C++ tests: a task executor implemented in Python, as the host does it,
// that keeps every posting until the test runs it.
//
// Example:
//   orbin::testing::EmbeddedPython python;
//   orbin::testing::PythonExecutor executor;
//   orbin::PostTask(executor.get(), ORBIN_HERE, [] { ... });
//   executor.RunNext();

#ifndef ORBIN_THREADING_TESTING_PYTHON_EXECUTOR_H_
#define ORBIN_THREADING_TESTING_PYTHON_EXECUTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "orbin/threading/task_executor.h"
#include "pybind11/embed.h"

namespace orbin {
namespace testing {

// REQUIRES: the interpreter lock is held (an EmbeddedPython in scope).
class PythonExecutor {
 public:
  // `class_body` may override the Python class's methods; by default
  // ScheduleWork appends (delay_ms, location, closure) to self.posted.
  explicit PythonExecutor(const char* class_body = "") {
    pybind11::dict scope;
    const std::string source =
        std::string(
            "from orbin.threading.task_executor import TaskExecutor\n"
            "class RecordingExecutor(TaskExecutor):\n"
            "    def __init__(self):\n"
            "        TaskExecutor.__init__(self)\n"
            "        self.posted = []\n"
            "    def ScheduleWork(self, delay_ms, location, "
            "schedule_work_closure):\n"
            "        self.posted.append((delay_ms, location, "
            "schedule_work_closure))\n") +
        class_body;
    pybind11::exec(source, scope);
    object = scope["RecordingExecutor"]();
  }

  TaskExecutor* get() const { return object.cast<TaskExecutor*>(); }
  pybind11::list posted() const { return object.attr("posted"); }
  size_t posted_count() const { return pybind11::len(posted()); }

  pybind11::object delay_ms(size_t i) const { return Field(i, 0); }
  std::string location(size_t i) const {
    return Field(i, 1).attr("ToString")().cast<std::string>();
  }
  pybind11::object closure(size_t i) const { return Field(i, 2); }

  // Takes the oldest posting off the list and runs it.
  void RunNext() const {
    pybind11::object task = posted().attr("pop")(0);
    task[pybind11::int_(2)]();
  }

  pybind11::object object;

 private:
  pybind11::object Field(size_t i, int field) const {
    return posted()[i][pybind11::int_(field)];
  }
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_THREADING_TESTING_PYTHON_EXECUTOR_H_
