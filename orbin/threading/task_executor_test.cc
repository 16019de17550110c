/*
 * Checks how PostTask and the executors wrap, carry and run tasks. One group of tests uses a
 * native executor that only stores closures, so the test decides when and how often each one runs
 * and can read the executor's state() afterwards. The other drives an executor implemented in
 * Python through an embedded interpreter and looks at what arrives there: an integer delay, a
 * copied location, and a callable or None. Posting and running are separate steps in both.
 */
#include "orbin/threading/task_executor.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/tracing.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/testing/python_executor.h"

namespace orbin {
namespace {

namespace py = pybind11;
using testing::PythonExecutor;

// Keeps every posting; the native side of the executor contract alone.
class QueueExecutor : public TaskExecutor {
 public:
  void ScheduleWork(absl::Duration, const Location&, Closure closure) override {
    // Delay and location are dropped, so index i is simply the i-th posting.
    closures.push_back(std::move(closure));
  }
  std::vector<Closure> closures;
};

TEST(TaskExecutorTest, WrappedTaskCountsEachRunAndFlagsRunning) {
  QueueExecutor executor;
  int runs = 0;
  PostTask(&executor, ORBIN_HERE, [&] {
    // Read from inside the task, because the flag is true only while the wrapper is running it.
    EXPECT_TRUE(executor.state()->running.load());
    ++runs;
  });
  ASSERT_EQ(executor.closures.size(), 1u);
  // The count goes up per run, not per posting: one posting run twice gives a task_count of 2.
  executor.closures[0]();
  executor.closures[0]();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(executor.state()->task_count.load(), 2);
  EXPECT_FALSE(executor.state()->running.load());
}

TEST(TaskExecutorTest, FailedTaskDoesNotLeaveExecutorRunning) {
  QueueExecutor executor;
  PostTask(&executor, ORBIN_HERE, [] { throw std::runtime_error("failed"); });
  // The exception must pass through the wrapper to the caller, and the running flag must still be
  // cleared on the way out.
  EXPECT_THROW(executor.closures[0](), std::runtime_error);
  EXPECT_FALSE(executor.state()->running.load());
}

TEST(TaskExecutorTest, ShutDownDropsTasks) {
  QueueExecutor executor;
  bool ran = false;
  PostTask(&executor, ORBIN_HERE, [&] { ran = true; });
  executor.Shutdown();
  // The stored closure stays callable after Shutdown; its wrapper skips the task, and a skipped
  // task is not counted.
  executor.closures[0]();
  EXPECT_FALSE(ran);
  EXPECT_EQ(executor.state()->task_count.load(), 0);
}

TEST(TaskExecutorTest, TaskOutlivesExecutor) {
  Closure task;
  bool ran = false;
  {
    QueueExecutor executor;
    PostTask(&executor, ORBIN_HERE, [&] { ran = true; });
    // A copy, since the vector dies with the executor at the end of this block. The wrapper
    // therefore cannot rely on the executor object when it runs.
    task = executor.closures[0];
  }
  task();
  EXPECT_TRUE(ran);
}

class CountingRecorder : public TraceRecorder {
 public:
  void RecordTraceEvent(const TraceEvent&) override { ++events; }
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
  int events = 0;
};

TEST(TaskExecutorTest, TracesTasksWhenTracerAttached) {
  auto recorder = std::make_shared<CountingRecorder>();
  Tracer tracer(recorder);
  tracer.EnableTraceEvents();
  QueueExecutor executor;
  // The executor is declared after the tracer, so it is destroyed first and its raw tracer pointer
  // does not dangle.
  executor.set_tracer(&tracer);
  PostTask(&executor, ORBIN_HERE, [] {});
  executor.closures[0]();
  EXPECT_GT(recorder->events, 0);
}

struct DelayCase {
  absl::Duration delay;
  int64_t delay_ms;
};

// GoogleTest finds this by argument-dependent lookup and shows the delay in failure messages
// instead of the struct's raw bytes.
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << absl::FormatDuration(c.delay);
}

class PythonDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(PythonDelayTest, ArrivesAsTruncatedInt) {
  orbin::testing::EmbeddedPython python;
  PythonExecutor executor;
  executor.get()->ScheduleWork(GetParam().delay, ORBIN_HERE, [] {});
  py::object delay = executor.delay_ms(0);
  // Compares the exact type, so an int subclass such as bool would fail here although the cast
  // below accepts it.
  EXPECT_TRUE(py::type::of(delay).is(py::type::of(py::int_(0))));
  EXPECT_EQ(delay.cast<int64_t>(), GetParam().delay_ms);
}

// Rounding is toward zero: 1900 us gives 1, and -1500 us gives -1 where rounding down would give
// -2. Infinite delays saturate at the int64_t limits.
INSTANTIATE_TEST_SUITE_P(
    Delays, PythonDelayTest,
    ::testing::Values(
        DelayCase{absl::Microseconds(1900), 1}, DelayCase{absl::ZeroDuration(), 0},
        DelayCase{absl::Microseconds(-1500), -1},
        DelayCase{absl::InfiniteDuration(), std::numeric_limits<int64_t>::max()},
        DelayCase{-absl::InfiniteDuration(), std::numeric_limits<int64_t>::min()}));

class PythonExecutorTest : public ::testing::Test {
 protected:
  // Declared before the executor, so the interpreter starts first and ends last; the executor
  // holds a Python object.
  orbin::testing::EmbeddedPython python_;
  PythonExecutor executor_;
};

// The posted location is a local that is gone once this returns, so an executor that kept only a
// reference to it could not report it correctly later.
Location PostFromHelper(TaskExecutor* executor, Closure task) {
  const Location here = ORBIN_HERE;
  PostTask(executor, here, std::move(task));
  return here;
}

TEST_F(PythonExecutorTest, ReceivesLocationCopyAndRerunnableClosure) {
  int runs = 0;
  const Location posted_at = PostFromHelper(executor_.get(), [&] { ++runs; });
  EXPECT_EQ(executor_.location(0), posted_at.ToString());
  EXPECT_THAT(executor_.location(0), ::testing::StartsWith("task_executor_test.cc:"));

  py::object closure = executor_.closure(0);
  EXPECT_THAT(py::str(closure.attr("__doc__")).cast<std::string>(),
              ::testing::HasSubstr("() -> None"));
  closure();
  closure();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(executor_.get()->state()->task_count.load(), 2);

  // The surplus argument is rejected before the task is entered, so runs stays at 2.
  EXPECT_THROW(closure(1), py::error_already_set);
  EXPECT_EQ(runs, 2);
}

TEST_F(PythonExecutorTest, EmptyClosureArrivesAsNone) {
  // Calls ScheduleWork directly so that the empty closure arrives as it is, without PostTask's
  // wrapper around it.
  executor_.get()->ScheduleWork(absl::ZeroDuration(), ORBIN_HERE, Closure());
  EXPECT_TRUE(executor_.closure(0).is_none());
}

TEST_F(PythonExecutorTest, ClosureRunsAfterExecutorIsGone) {
  bool ran = false;
  PostTask(executor_.get(), ORBIN_HERE, [&] { ran = true; });
  py::object closure = executor_.closure(0);
  // The closure is fetched first, because the posted list that holds it belongs to the executor
  // being dropped here.
  executor_.object = py::none();
  closure();
  EXPECT_TRUE(ran);
}

TEST_F(PythonExecutorTest, OverrideErrorPropagates) {
  // This text is appended to the class body, so it needs the four-space indent, and being defined
  // later it replaces the recording ScheduleWork.
  PythonExecutor raising(
      "    def ScheduleWork(self, delay_ms, location, schedule_work_closure):\n"
      "        raise KeyError('no room')\n");
  try {
    PostTask(raising.get(), ORBIN_HERE, [] {});
    FAIL() << "posting succeeded";
  } catch (py::error_already_set& error) {
    EXPECT_TRUE(error.matches(PyExc_KeyError));
  }
}

TEST_F(PythonExecutorTest, MissingOverrideIsPureVirtualError) {
  py::dict scope;
  py::exec(
      "from orbin.threading.task_executor import TaskExecutor\n"
      "class Lazy(TaskExecutor):\n"
      "    pass\n",
      scope);
  // A subclass without an override and the base class itself must fail alike. The loop variable
  // keeps each Python object alive while its raw pointer is in use.
  for (py::object executor : {scope["Lazy"](), scope["TaskExecutor"]()}) {
    try {
      PostTask(executor.cast<TaskExecutor*>(), ORBIN_HERE, [] {});
      FAIL() << "posting succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "Tried to call pure virtual function "
                   "\"TaskExecutor::ScheduleWork\"");
    }
  }
  EXPECT_EQ(executor_.get()->state()->task_count.load(), 0);
}

// Python calling the bound ScheduleWork reaches the override, except from
// inside the override itself.
TEST_F(PythonExecutorTest, BoundScheduleWorkDispatchesToOverride) {
  PostTask(executor_.get(), ORBIN_HERE, [] {});
  py::dict scope;
  scope["executor"] = executor_.object;
  scope["location"] = executor_.posted()[0][py::int_(1)];
  // posted[1] is the entry made by the bound call, index 0 being the PostTask above. A failed
  // Python assert surfaces as a C++ exception and fails the test.
  py::exec(
      "from orbin.threading.task_executor import TaskExecutor\n"
      "TaskExecutor.ScheduleWork(executor, 5, location, None)\n"
      "delay, copy, closure = executor.posted[1]\n"
      "assert (delay, closure) == (5, None)\n"
      "assert copy is not location and copy.ToString() == location.ToString()\n"
      "class Reentrant(TaskExecutor):\n"
      "    def ScheduleWork(self, delay_ms, location, schedule_work_closure):\n"
      "        TaskExecutor.ScheduleWork(self, delay_ms, location, None)\n"
      "try:\n"
      "    Reentrant().ScheduleWork(1, location, None)\n"
      "    message = None\n"
      "except RuntimeError as error:\n"
      "    message = str(error)\n",
      scope);
  // The exact text matters: endless recursion would raise RecursionError, which is also a
  // RuntimeError and would be caught by the same clause.
  EXPECT_EQ(scope["message"].cast<std::string>(),
            "Tried to call pure virtual function \"TaskExecutor::ScheduleWork\"");
}

TEST_F(PythonExecutorTest, PostsFromThreadWithoutInterpreterLock) {
  bool ran = false;
  TaskExecutor* executor = executor_.get();
  {
    // Joining with the lock held would deadlock, as the new thread needs it to run the Python
    // override. The block ends before the checks below touch Python objects again.
    py::gil_scoped_release release;
    std::thread([&] {
      PostTask(executor, ORBIN_HERE, [&] { ran = true; });
    }).join();
  }
  ASSERT_EQ(executor_.posted_count(), 1u);
  executor_.RunNext();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orbin
