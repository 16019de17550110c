// Python callables held by native code: called, copied and dropped on
// threads that do not hold the interpreter lock, and handed back to Python.
#include "orbin/bindings/python_callback.h"

#include <functional>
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

TEST(PythonCallbackTest, PythonErrorReachesTheNativeCaller) {
  orbin::testing::EmbeddedPython python;
  py::dict scope;
  py::exec("def fail(n):\n    raise KeyError(n)\n", scope);
  std::function<void(int)> callback = PythonCallback<int>(PyObjectHandle(scope["fail"]));
  EXPECT_THROW(callback(3), py::error_already_set);
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
