// The guarded path into Python: a thread ended by the exiting interpreter is
// parked, and a Python error leaves a catch handler as an owned object.
#include "orbin/bindings/interpreter_lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "orbin/bindings/host_entry.h"
#include "orbin/testing/embedded_python.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// Sets `flag` when destroyed, as an unwinding would destroy it.
struct SetOnDestruction {
  std::atomic<bool>* flag;
  ~SetOnDestruction() { *flag = true; }
};

// The interpreter ends a thread that re-takes its lock during finalisation
// with pthread_exit; RunPython stands for every guarded call.
TEST(InterpreterLockTest, ThreadEndedInsideAGuardedCallIsParkedNotUnwound) {
  static std::atomic<bool> entered{false};
  static std::atomic<bool> unwound{false};
  std::thread([] {
    SetOnDestruction frame{&unwound};
    RunPython([] {
      entered = true;
      pthread_exit(nullptr);
    });
  }).detach();
  for (int i = 0; i < 500 && !entered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(entered);
  EXPECT_FALSE(unwound);
}

TEST(InterpreterLockTest, OtherExceptionsPassAGuardedCall) {
  EXPECT_THROW(RunPython([] { throw std::out_of_range("x"); }), std::out_of_range);
}

class PythonErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    py::exec(R"(
import sys
class Tracked(ValueError):
    freed = 0
    def __del__(self):
        Tracked.freed += 1
class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")
def fail(error):
    raise error
unraised = []
sys.unraisablehook = lambda args: unraised.append((args.exc_value, args.object))
)",
             scope_);
  }

  // What `error` raises through CallPython, taken out of the handler.
  PythonError Raise(py::object error) {
    return CatchPythonError([&] { CallPython(scope_["fail"], error); });
  }

  orbin::testing::EmbeddedPython python_;
  py::dict scope_;
};

TEST_F(PythonErrorTest, TakesTheErrorOutOfTheHandlerAndReleasesItOnce) {
  {
    PythonError error;
    try {
      CallPython(scope_["fail"], scope_["Tracked"]("bad value"));
    } catch (py::error_already_set& raised) {
      error = PythonError(raised);
      EXPECT_FALSE(raised.value());  // its end in the handler frees nothing
    }
    ASSERT_TRUE(error);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(error.Matches(PyExc_ValueError));
    EXPECT_FALSE(error.IsInterrupt());
    EXPECT_TRUE(error.trace());
    EXPECT_EQ(error.Text(), "Tracked: bad value");
    PythonError moved = std::move(error);
    EXPECT_FALSE(error);
    EXPECT_EQ(scope_["Tracked"].attr("freed").cast<int>(), 0);
  }
  EXPECT_EQ(scope_["Tracked"].attr("freed").cast<int>(), 1);
}

TEST_F(PythonErrorTest, TellsInterruptsApartAndDescribesWhatItCan) {
  struct Case {
    const char* raised;
    bool interrupt;
    const char* text;
  };
  for (const Case& c : {Case{"KeyboardInterrupt()", true, "KeyboardInterrupt"},
                        Case{"SystemExit(3)", true, "SystemExit: 3"},
                        // No Exception: as a greenlet's kill or a timeout.
                        Case{"GeneratorExit()", true, "GeneratorExit"},
                        Case{"Unprintable('x')", false, "Unprintable"},
                        Case{"KeyError('k')", false, "KeyError: 'k'"}}) {
    PythonError error = Raise(py::eval(c.raised, scope_));
    EXPECT_EQ(error.IsInterrupt(), c.interrupt) << c.raised;
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_FALSE(PyErr_Occurred()) << c.raised;
  }
  EXPECT_FALSE(PythonError().IsInterrupt());
}

// str() of an error runs the host's code: an interrupt it raises is handled
// as a callback's is, kept inside a host entry and reported outside one.
TEST_F(PythonErrorTest, AnInterruptThatStrRaisesIsHandledAsACallbacksIs) {
  py::exec(R"(
class Interrupting(Exception):
    def __str__(self):
        raise KeyboardInterrupt("from str")
)",
           scope_);
  PythonError error = Raise(py::eval("Interrupting()", scope_));
  EXPECT_EQ(error.Text(), "Interrupting");
  const py::list unraised = scope_["unraised"];
  ASSERT_EQ(py::len(unraised), 1u);
  EXPECT_EQ(py::repr(unraised[0][py::int_(0)]).cast<std::string>(),
            "KeyboardInterrupt('from str')");

  std::string text;
  bool raised = false;
  try {
    HostEntry entry;
    text = error.Text();
  } catch (py::error_already_set& interrupt) {
    raised = interrupt.matches(PyExc_KeyboardInterrupt);
  }
  EXPECT_EQ(text, "Interrupting");
  EXPECT_TRUE(raised);
  EXPECT_EQ(py::len(unraised), 1u);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(PythonErrorTest, FetchesAndNormalisesTheErrorIndicator) {
  EXPECT_FALSE(PythonError::Fetch());
  PyErr_SetString(PyExc_KeyError, "k");
  PythonError error = PythonError::Fetch();
  EXPECT_FALSE(PyErr_Occurred());
  ASSERT_TRUE(error);
  EXPECT_TRUE(py::isinstance(error.value(), py::handle(PyExc_KeyError)));
}

TEST_F(PythonErrorTest, IsRestoredRaisedOrReportedOnce) {
  PythonError restored = Raise(py::eval("KeyError('a')"));
  restored.Restore();
  EXPECT_FALSE(restored);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();

  PythonError thrown = Raise(py::eval("SystemExit(2)"));
  try {
    thrown.Throw();
  } catch (py::error_already_set& raised) {
    EXPECT_TRUE(raised.matches(PyExc_SystemExit));
  }
  EXPECT_FALSE(thrown);

  PythonError reported = Raise(py::eval("KeyError('b')"));
  const py::str context("the context");
  reported.WriteUnraisable(context);
  EXPECT_FALSE(reported);
  const py::list unraised = scope_["unraised"];
  ASSERT_EQ(py::len(unraised), 1u);
  EXPECT_EQ(py::repr(unraised[0]).cast<std::string>(), "(KeyError('b'), 'the context')");
}

// A logger's exception() reads the exception being handled and its
// traceback.
TEST_F(PythonErrorTest, IsTheExceptionBeingHandledForItsScope) {
  PythonError error = Raise(py::eval("KeyError('c')"));
  {
    ScopedHandledError handled(error);
    const py::tuple info = py::module_::import("sys").attr("exc_info")();
    EXPECT_EQ(py::object(info[1]).ptr(), error.value().ptr());
    EXPECT_EQ(py::object(info[2]).ptr(), error.trace().ptr());
    const std::string text =
        py::str(py::module_::import("traceback").attr("format_exc")()).cast<std::string>();
    EXPECT_NE(text.find("in fail"), std::string::npos) << text;
  }
  EXPECT_TRUE(py::module_::import("sys").attr("exc_info")()[py::int_(1)].is_none());
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
