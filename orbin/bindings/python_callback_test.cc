// Python callables held by native code: called, copied and dropped on
// threads that do not hold the interpreter lock, and handed back to Python.
#include "orbin/bindings/python_callback.h"

#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

TEST(PythonCallbackTest, NativeThreadCallsCopiesAndDropsTheCallable) {
  orbin::testing::EmbeddedPython python;
  py::list calls;
  std::function<void(int)> callback =
      PythonCallback<int>(PyObjectHandle(calls.attr("append")));
  {
    py::gil_scoped_release release;
    std::thread([moved = std::move(callback)]() mutable {
      std::function<void(int)> copy = moved;
      copy(1);
      moved = nullptr;
      copy(2);
    }).join();
  }
  ASSERT_EQ(py::len(calls), 2u);
  EXPECT_EQ(calls[0].cast<int>(), 1);
  EXPECT_EQ(calls[1].cast<int>(), 2);
}

TEST(PythonCallbackTest, CallableFromPythonGoesBackAsItself) {
  orbin::testing::EmbeddedPython python;
  py::object append = py::list().attr("append");
  std::function<void(int)> from_python = PythonCallback<int>(PyObjectHandle(append));
  EXPECT_TRUE(ToPythonCallable(from_python).is(append));

  int called = 0;
  py::object native = ToPythonCallable(std::function<void(int)>([&](int n) { called = n; }));
  native(7);
  EXPECT_EQ(called, 7);
  EXPECT_TRUE(ToPythonCallable(std::function<void()>()).is_none());
}

// A raising callback returns to its native caller; the exception goes to
// sys.unraisablehook, except an interrupt inside a host entry, which that
// entry raises when it ends.
TEST(PythonCallbackTest, WhatACallbackRaisesGoesToTheHostNotTheNativeCaller) {
  orbin::testing::EmbeddedPython python;
  py::dict scope;
  py::exec(R"(
import sys
seen = []
sys.unraisablehook = lambda args: seen.append(args.exc_type.__name__)
def fail(error):
    raise {"key": KeyError, "interrupt": KeyboardInterrupt, "exit": SystemExit}[error]()
)", scope);
  std::function<void(std::string)> callback =
      PythonCallback<std::string>(PyObjectHandle(scope["fail"]));
  EXPECT_NO_THROW(callback("key"));
  EXPECT_NO_THROW(callback("interrupt"));  // no entry to raise it from
  EXPECT_EQ(py::repr(scope["seen"]).cast<std::string>(), "['KeyError', 'KeyboardInterrupt']");

  bool went_on = false;
  bool raised = false;
  try {
    HostEntry outer;
    {
      HostEntry inner;
      callback("key");
    }
    callback("exit");
    callback("interrupt");  // a second one while one is kept: reported
    went_on = true;
  } catch (py::error_already_set& error) {
    raised = error.matches(PyExc_SystemExit);
  }
  EXPECT_TRUE(went_on);  // the native work finished first
  EXPECT_TRUE(raised);
  EXPECT_EQ(py::repr(scope["seen"]).cast<std::string>(),
            "['KeyError', 'KeyboardInterrupt', 'KeyError', 'KeyboardInterrupt']");
  PyRun_SimpleString("import sys; sys.unraisablehook = sys.__unraisablehook__");
}

// An inner entry is the host answering native code on the same thread (an
// HTTP client that answers inside Execute): the native work around it must
// finish its step before the interrupt unwinds anything.
TEST(PythonCallbackTest, AnInterruptWaitsForTheOutermostEntry) {
  orbin::testing::EmbeddedPython python;
  py::dict scope;
  py::exec("def interrupt():\n    raise KeyboardInterrupt\n", scope);
  std::function<void()> callback = PythonCallback<>(PyObjectHandle(scope["interrupt"]));
  int steps_after_inner_entry = 0;
  int raised = 0;
  try {
    HostEntry outer;
    {
      HostEntry inner;
      callback();
    }
    ++steps_after_inner_entry;
    {
      HostEntry inner;
    }
    ++steps_after_inner_entry;
  } catch (py::error_already_set& error) {
    raised += error.matches(PyExc_KeyboardInterrupt) ? 1 : 0;
  }
  EXPECT_EQ(steps_after_inner_entry, 2);
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
