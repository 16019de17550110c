// How every trampoline finds a Python override, driven from native code: a
// hook with a default body does nothing without an override, a pure
// operation raises its pure-virtual error, and an override that exists but
// fails to be read raises its own error, AttributeError included.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/closure.h"
#include "orbin/threading/task_executor.h"
#include "orbin/transport/http_client.h"
#include "orbin/transport/http_delegate.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace {

// Crosses a table of native operations with the ways a Python subclass can define an operation's
// name, and checks what the native caller sees. Each case fills in a Python class template with
// absl::Substitute, runs it in the fixture's dict, makes a Sub object and hands it to the row's
// call, which casts it to the native class. The outcome is read from the error text that was
// caught and from attributes the class left behind (called, reads, calls). A second suite reuses
// the table, less the row without a base method, for overrides that call the base operation.
struct Operation {
  const char* module;
  const char* base;
  const char* name;
  bool pure;
  // Calls the operation on the native side of `object`.
  std::function<void(py::handle object)> call;
  // Whether Python can call the base operation (Base.name(self, ...)).
  bool has_base_method = true;
};

// The last member is left out where its default of true holds. RecordAssertionId sets it to false,
// which keeps it out of the forwarding suite. Module and base are pasted into an import statement,
// so they must be the Python names.
const Operation kOperations[] = {
    {"orbin.instrumentation.metrics_delegate", "MetricsDelegate", "RecordAssertion", false,
     [](py::handle o) {
       o.cast<MetricsDelegate*>()->RecordAssertion(Location{"Check", "site.cc", 3});
     }},
    {"orbin.instrumentation.metrics_delegate", "MetricsDelegate", "RecordAssertionId", false,
     [](py::handle o) { o.cast<MetricsDelegate*>()->RecordAssertionId(7); }, false},
    {"orbin.invalidations.tellan", "NetworkDelegate", "IsOnline", true,
     [](py::handle o) { o.cast<invalidations::NetworkDelegate*>()->IsOnline(); }},
    {"orbin.instrumentation.instrumentation", "InstrumentationProvider", "Log", true,
     [](py::handle o) {
       o.cast<InstrumentationProvider*>()->Log(LogLevel::kInfo, std::make_unique<char[]>(1), 0);
     }},
    {"orbin.threading.task_executor", "TaskExecutor", "ScheduleWork", true,
     [](py::handle o) {
       o.cast<TaskExecutor*>()->ScheduleWork(absl::ZeroDuration(), ORBIN_HERE, Closure());
     }},
    {"orbin.transport.http_client", "HttpClient", "Execute", true,
     [](py::handle o) { o.cast<HttpClient*>()->Execute(RequestContext(), nullptr); }},
    {"orbin.transport.http_delegate", "HttpDelegate", "OnResponseCodeReceived", true,
     [](py::handle o) { o.cast<HttpDelegate*>()->OnResponseCodeReceived(200); }},
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const Operation& operation, std::ostream* os) {
  *os << operation.base << "::" << operation.name;
}

// How the subclass of the bound class defines the operation's name.
enum class Definition {
  // The order matters: CaseName uses each value as an index into its list of names.
  kNone,
  kMethod,
  kOnTheInstance,
  // Python raises AttributeError for a missing name too, so this case tells a failing getter from
  // a name that is not defined.
  kGetterRaisesAttributeError,
  kUnreadable,
  kNotCallable,
};

// Each body is indented by four spaces because it directly follows the class line, and writes $0
// for the operation's name.
const char* SubclassBody(Definition definition) {
  switch (definition) {
    case Definition::kNone:
      return "    pass\n";
    case Definition::kMethod:
      return "    def $0(self, *args):\n"
             "        self.called = True\n"
             "        return True\n";
    case Definition::kOnTheInstance:
      // setattr returns None, so the "or" makes the lambda return True, as the method above does.
      // The base __init__ runs first because pybind11 needs it to construct the native part of the
      // object.
      return "    def __init__(self):\n"
             "        super().__init__()\n"
             "        self.$0 = lambda *args: setattr(self, 'called', True) or True\n";
    case Definition::kGetterRaisesAttributeError:
      // The counter sits on the class, so it can be read from the object without running the
      // property.
      return "    reads = 0\n"
             "    @property\n"
             "    def $0(self):\n"
             "        type(self).reads += 1\n"
             "        raise AttributeError('$0')\n";
    case Definition::kUnreadable:
      return "    reads = 0\n"
             "    @property\n"
             "    def $0(self):\n"
             "        type(self).reads += 1\n"
             "        raise ValueError('$0 cannot be read')\n";
    case Definition::kNotCallable:
      return "    $0 = None\n";
  }
  return "";
}

class TrampolineTest
    : public ::testing::TestWithParam<std::tuple<Operation, Definition>> {
 protected:
  // An object of a subclass of the operation's class, as `definition` says.
  py::object MakeObject(const Operation& operation, Definition definition) {
    // The body is appended before the substitution, so its $0 is filled in by the same call. For
    // Execute with kNone the text imports HttpClient from orbin.transport.http_client and defines
    // class Sub(HttpClient) with just pass.
    py::exec(absl::Substitute(absl::StrCat("from $1 import $2\n"
                                           "class Sub($2):\n",
                                           SubclassBody(definition)),
                              operation.name, operation.module, operation.base),
             scope_);
    return scope_["Sub"]();
  }

  // Members are destroyed in reverse order, so the dict below drops its Python references while
  // python_ is still alive.
  orbin::testing::EmbeddedPython python_;
  py::dict scope_;
};

TEST_P(TrampolineTest, FindsTheOverrideOrTheOperationsDefault) {
  const auto& [operation, definition] = GetParam();
  py::object object = MakeObject(operation, definition);
  std::string error = "none";
  try {
    operation.call(object);
  } catch (py::error_already_set& e) {
    // ValueError and AttributeError are cut down to their names, since the kind is what matters
    // there. Other Python errors keep pybind11's text, which is compared in full below.
    error = e.matches(PyExc_ValueError)       ? "ValueError"
            : e.matches(PyExc_AttributeError) ? "AttributeError"
                                              : e.what();
  } catch (const std::runtime_error& e) {
    // The pure-virtual error is thrown natively, so its text has no Python type name in front.
    error = e.what();
  }
  const bool overridden =
      definition == Definition::kMethod || definition == Definition::kOnTheInstance;
  // Both callable definitions set this attribute, so it shows whether the override's body ran.
  EXPECT_EQ(py::hasattr(object, "called"), overridden);
  if (py::hasattr(object, "reads")) {
    EXPECT_EQ(object.attr("reads").cast<int>(), 1);  // the getter ran once
  }
  // (A provider hands its native callers the error's text.)
  if (definition == Definition::kUnreadable) {
    // A prefix matches both the bare name set in the handler above and a longer text that begins
    // with it.
    EXPECT_THAT(error, ::testing::StartsWith("ValueError"));
  } else if (definition == Definition::kGetterRaisesAttributeError) {
    EXPECT_THAT(error, ::testing::StartsWith("AttributeError"));
  } else if (definition == Definition::kNotCallable) {
    EXPECT_EQ(error, absl::StrCat("TypeError: Sub.", operation.name,
                                  " is not callable ('NoneType' object)"));
  } else if (overridden || !operation.pure) {
    EXPECT_EQ(error, "none");
  } else {
    // What is left is a pure operation whose subclass does not define the name.
    EXPECT_EQ(error, absl::StrCat("Tried to call pure virtual function \"", operation.base,
                                  "::", operation.name, "\""));
  }
}

// googletest accepts letters, digits and underscores in these names and requires them to be
// unique. Execute with kNone becomes HttpClient_Execute_None.
std::string CaseName(const ::testing::TestParamInfo<TrampolineTest::ParamType>& info) {
  static const char* const kDefinitions[] = {"None",       "Method",
                                             "OnTheInstance", "GetterRaisesAttributeError",
                                             "Unreadable",  "NotCallable"};
  const Operation& operation = std::get<0>(info.param);
  return absl::StrCat(operation.base, "_", operation.name, "_",
                      kDefinitions[static_cast<int>(std::get<1>(info.param))]);
}

// Seven operations by six definitions give 42 cases.
INSTANTIATE_TEST_SUITE_P(
    EveryTrampoline, TrampolineTest,
    ::testing::Combine(::testing::ValuesIn(kOperations),
                       ::testing::Values(Definition::kNone, Definition::kMethod,
                                         Definition::kOnTheInstance,
                                         Definition::kGetterRaisesAttributeError,
                                         Definition::kUnreadable, Definition::kNotCallable)),
    CaseName);

// How an override that calls its base method is made: whatever the
// callable, the base call runs the base operation, once.
enum class Forwarding { kSpiedMethod, kLambdaOnTheInstance };

const char* ForwardingBody(Forwarding forwarding) {
  switch (forwarding) {
    case Forwarding::kSpiedMethod:
      // The self.$0 passed to Mock is still the class's method bound to self; the assignment then
      // hides that method behind the Mock on the instance. A native call therefore reaches the
      // Mock, which calls the method, which calls the base.
      return "    def __init__(self):\n"
             "        super().__init__()\n"
             "        self.calls = 0\n"
             "        self.$0 = unittest.mock.Mock(wraps=self.$0)\n"
             "    def $0(self, *args):\n"
             "        self.calls += 1\n"
             "        return $1.$0(self, *args)\n";
    case Forwarding::kLambdaOnTheInstance:
      // count returns None, so the "or" goes on to evaluate the base call.
      return "    def __init__(self):\n"
             "        super().__init__()\n"
             "        self.calls = 0\n"
             "        self.$0 = lambda *args: self.count() or $1.$0(self, *args)\n"
             "    def count(self):\n"
             "        self.calls += 1\n";
  }
  return "";
}

std::vector<Operation> OperationsWithABaseMethod() {
  std::vector<Operation> operations;
  for (const Operation& operation : kOperations) {
    if (operation.has_base_method) operations.push_back(operation);
  }
  return operations;
}

class ForwardingOverrideTest
    : public ::testing::TestWithParam<std::tuple<Operation, Forwarding>> {
 protected:
  orbin::testing::EmbeddedPython python_;
  py::dict scope_;
};

TEST_P(ForwardingOverrideTest, NativeCallRunsTheOverrideAndTheBaseOnce) {
  const auto& [operation, forwarding] = GetParam();
  // The placeholders are numbered differently from MakeObject's: here $1 is the base class and $2
  // the module.
  py::exec(absl::Substitute(absl::StrCat("import unittest.mock\n"
                                         "from $2 import $1\n"
                                         "class Sub($1):\n",
                                         ForwardingBody(forwarding)),
                            operation.name, operation.base, operation.module),
           scope_);
  py::object object = scope_["Sub"]();
  std::string error = "none";
  try {
    operation.call(object);
  } catch (py::error_already_set& e) {
    error = e.what();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // A base call that reached the override again would raise this above 1.
  EXPECT_EQ(object.attr("calls").cast<int>(), 1);
  if (operation.pure) {
    // The base's native error became a Python RuntimeError on its way through the override, hence
    // the type name in front. A substring is matched because pybind11 can add more text, such as a
    // traceback, after the message.
    EXPECT_THAT(error, ::testing::HasSubstr(absl::StrCat(
                           "RuntimeError: Tried to call pure virtual function \"",
                           operation.base, "::", operation.name, "\"")));
  } else {
    EXPECT_EQ(error, "none");
  }
}

std::string ForwardingCaseName(
    const ::testing::TestParamInfo<ForwardingOverrideTest::ParamType>& info) {
  const Operation& operation = std::get<0>(info.param);
  // Any value other than kSpiedMethod is named as the lambda, so a new enumerator needs its own
  // name here to keep case names unique.
  const bool spied = std::get<1>(info.param) == Forwarding::kSpiedMethod;
  return absl::StrCat(operation.base, "_", operation.name, "_",
                      spied ? "SpiedMethod" : "LambdaOnTheInstance");
}

// Six operations have a base method, so two kinds of forwarding give 12 cases.
INSTANTIATE_TEST_SUITE_P(
    EveryTrampoline, ForwardingOverrideTest,
    ::testing::Combine(::testing::ValuesIn(OperationsWithABaseMethod()),
                       ::testing::Values(Forwarding::kSpiedMethod,
                                         Forwarding::kLambdaOnTheInstance)),
    ForwardingCaseName);

}  // namespace
}  // namespace orbin
