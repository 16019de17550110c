// The runtime's Python-facing hooks driven from native code, as the host
// would see them.
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/instrumentation/tracing.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/threading/thread_identity.h"

namespace py = pybind11;

namespace orbin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Python subclasses the tests drive, run afresh into each test's scope. Ids stores, next to each
// id, how many lines its Lines object held at that moment, which lets a test check whether the
// delegate or the logger was called first.
const char kClasses[] = R"(
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.metrics_delegate import MetricsDelegate

class Lines(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.lines = []
    def Log(self, log_level, line):
        self.lines.append((log_level, line))

class Raising(InstrumentationProvider):
    def Log(self, log_level, line):
        raise ValueError("provider broke")

class Recorder(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.calls = []
    def RecordTraceEvent(self, event):
        self.calls.append(("event", event))
    def BeginFieldEvent(self, event, id):
        self.calls.append(("begin", int(event), id))
    def EndFieldEvent(self, event, cancelled, id):
        self.calls.append(("end", int(event), cancelled, id))

class Ids(MetricsDelegate):
    def __init__(self, lines):
        MetricsDelegate.__init__(self)
        self.lines = lines
        self.seen = []
        self.locations = []
    def RecordAssertionId(self, id):
        self.seen.append((id, len(self.lines.lines)))
    def RecordAssertion(self, location):
        self.locations.append(location)

class RaisingIds(MetricsDelegate):
    def RecordAssertionId(self, id):
        raise KeyError("metrics broke")
)";

class PythonHooksTest : public ::testing::Test {
 protected:
  // The logger is handed the provider while lines_ keeps the Python object, so the override stays
  // reachable and its list can be read later. A test that needs another provider calls
  // Logger::Initialize again, and lines_ then gets nothing more.
  void SetUp() override {
    py::exec(kClasses, scope_);
    lines_ = scope_["Lines"]();
    Logger::Initialize(lines_.cast<std::shared_ptr<InstrumentationProvider>>());
  }
  // Runs before the fixture's members are destroyed, so the logger is given no provider before
  // lines_ and the interpreter go.
  void TearDown() override { Logger::Initialize(nullptr); }

  // The level comes out as the enum's Python text, such as "LogLevel.kError", and the line as its
  // raw bytes.
  std::vector<std::pair<std::string, std::string>> ReceivedLines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (py::handle entry : lines_.attr("lines")) {
      out.emplace_back(py::str(entry[py::int_(0)]).cast<std::string>(),
                       entry[py::int_(1)].cast<std::string>());
    }
    return out;
  }

  // Declared first because the other members are Python objects: it is built before them and
  // destroyed after them.
  testing::EmbeddedPython python_;
  py::dict scope_;
  py::object lines_;
};

// Reads the id of the calling thread, so it has to be called on the thread that logs.
std::string ThreadPart() {
  return absl::StrCat("[", CurrentThreadId(), ":NonOrbinThread]");
}

TEST_F(PythonHooksTest, ProviderReceivesPrefixedRedactedBytes) {
  Logger::Emit(LogLevel::kError, Location{"Connect", "tellan.cc", 88},
               "POST refresh_token=abc&x=1", {});
  // Checked separately because the cast to std::string in ReceivedLines would accept a str as well
  // as bytes.
  ASSERT_TRUE(py::isinstance<py::bytes>(lines_.attr("lines")[py::int_(0)][py::int_(1)]));
  EXPECT_EQ(ReceivedLines(),
            (std::vector<std::pair<std::string, std::string>>{
                {"LogLevel.kError",
                 ThreadPart() + " tellan.cc:88:Connect POST "
                                "refresh_token=<Redacted>&x=1"}}));
}

TEST_F(PythonHooksTest, NativeThreadsWithoutTheLockCanLog) {
  std::string thread_part;
  {
    // The worker's Log call takes the interpreter lock. If this thread kept it while waiting in
    // join, neither could go on.
    py::gil_scoped_release release;
    std::thread worker([&] {
      // Written on the worker and read only after join, so the two threads never touch the string
      // at once.
      thread_part = ThreadPart();
      ORBIN_LOG(kInfo) << "from a worker";
    });
    worker.join();
  }
  const auto received = ReceivedLines();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_THAT(received[0].second, ::testing::StartsWith(thread_part + " "));
  // The statement sits in a lambda, so the function name in the prefix is operator().
  EXPECT_THAT(received[0].second, EndsWith(":operator() from a worker"));
}

TEST_F(PythonHooksTest, DroppedProviderFallsBackToStandardError) {
  scope_["keep"] = scope_["Lines"]();
  Logger::Initialize(scope_["keep"].cast<std::shared_ptr<InstrumentationProvider>>());
  // Removes the scope's reference to the Python object after the logger was given the provider.
  // The line must then appear on standard error, with its usual prefix.
  py::exec("del keep", scope_);
  ::testing::internal::CaptureStderr();
  Logger::Emit(LogLevel::kInfo, Location{"F", "f.cc", 1}, "orphan", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            ThreadPart() + " f.cc:1:F orphan\n");
}

// Covers two failures: an override that raises, and the base class, which has no Log override to
// find. CallProvider turns both into a std::runtime_error, and the logging statement must neither
// let it out nor lose the redacted line.
TEST_F(PythonHooksTest, FailingLogStaysInsideTheStatement) {
  for (const char* cls : {"Raising", "InstrumentationProvider"}) {
    py::object provider = scope_[cls]();
    Logger::Initialize(provider.cast<std::shared_ptr<InstrumentationProvider>>());
    ::testing::internal::CaptureStderr();
    bool went_on = false;
    [&] {
      ORBIN_LOG(kError) << "client_secret=hunter2";
      went_on = true;
    }();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(went_on) << cls;
    EXPECT_THAT(err, EndsWith("client_secret=<Redacted>\n")) << cls;
    EXPECT_THAT(err, Not(HasSubstr("hunter2"))) << cls;
    // An error left pending here would surface in some later, unrelated Python call.
    EXPECT_FALSE(PyErr_Occurred()) << cls;
  }
}

TEST_F(PythonHooksTest, RecorderReceivesEventsAndFieldEvents) {
  py::object recorder = scope_["Recorder"]();
  {
    Tracer tracer(recorder.cast<std::shared_ptr<InstrumentationProvider>>());
    tracer.EnableTraceEvents();
    tracer.SetRecordFieldEvents(true);
    // Starting the trace yields "begin" and an event, and ending it yields "end" and another
    // event, the order the script below expects.
    Trace trace = tracer.StartTrace(Location{"F", "f.cc", 1}, FieldEvent(18), {});
    trace.SetCancelled(true);
    trace.End();
  }
  // The event passed to RecordTraceEvent dies when that call returns, so collecting garbage and
  // then calling repr on a stored one exercises the copy Python was given. The ids must match
  // between begin and end. The last argument stores the recorder as rec before the script runs.
  py::exec(R"(
import gc
gc.collect()
kinds = [c[0] for c in rec.calls]
assert kinds == ["begin", "event", "end", "event"], kinds
begin, end = rec.calls[0], rec.calls[2]
assert begin[1] == 18 and type(begin[2]) is int and begin[2] == end[3]
assert end[2] is True
from orbin.proto.trace_event_proto import TraceEvent
assert all(type(c[1]) is TraceEvent for c in rec.calls if c[0] == "event")
repr(rec.calls[1][1])
)",
           (scope_["rec"] = recorder, scope_));
}

// Lines overrides Log alone, so the lookup of RecordTraceEvent fails. Unlike a logging statement,
// StartTrace lets the error reach its caller.
TEST_F(PythonHooksTest, MissingRecorderOverrideRaisesPureVirtual) {
  py::object lines_only = scope_["Lines"]();
  Tracer tracer(lines_only.cast<std::shared_ptr<InstrumentationProvider>>());
  tracer.EnableTraceEvents();
  try {
    tracer.StartTrace(Location{"F", "f.cc", 1}, "x", {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Tried to call pure virtual function "
                 "\"InstrumentationProvider::RecordTraceEvent\"");
  }
}

TEST_F(PythonHooksTest, DelegateReceivesUnsignedIdBeforeTheLine) {
  py::object ids = scope_["Ids"](lines_);
  auto* delegate = ids.cast<MetricsDelegate*>();
  EXPECT_FALSE(ORBIN_ASSERT(delegate, 0xDEADBEEFu, 1 + 1 == 3));
  py::list seen = ids.attr("seen");
  ASSERT_EQ(seen.size(), 1u);
  // 0xDEADBEEF is 3735928559, above the signed 32-bit maximum. Passed as a signed value it would
  // arrive as -559038737.
  EXPECT_EQ(seen[0][py::int_(0)].cast<uint64_t>(), 0xDEADBEEFull);
  // Zero lines had been received when the id arrived, so the delegate runs before the assertion's
  // line is logged.
  EXPECT_EQ(seen[0][py::int_(1)].cast<int>(), 0);
  const auto received = ReceivedLines();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_THAT(received[0].second,
              EndsWith("Assertion failed (0xDEADBEEF): 1 + 1 == 3"));
}

// The delegate's KeyError leaves the assertion as a Python error, not as the std::runtime_error a
// provider's failure becomes. Since the delegate runs first, no line is logged.
TEST_F(PythonHooksTest, DelegateFailurePropagatesWithoutTheLine) {
  py::object raising = scope_["RaisingIds"]();
  try {
    ORBIN_ASSERT(raising.cast<MetricsDelegate*>(), 9u, false);
    ADD_FAILURE() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyError));
  }
  EXPECT_TRUE(ReceivedLines().empty());
}

TEST_F(PythonHooksTest, RecordAssertionReachesTheOverrideWithACopy) {
  py::object ids = scope_["Ids"](lines_);
  {
    // Goes out of scope before the script reads the stored location, which therefore has to be a
    // copy.
    const Location site{"Check", "tellan.cc", 5};
    ids.cast<MetricsDelegate*>()->RecordAssertion(site);
  }
  // Calling the base method on ids reaches the override again and appends a second, distinct
  // object. On a plain MetricsDelegate the same call must not raise, and RecordAssertionId must
  // not exist as an attribute.
  py::exec(R"(
loc = ids.locations[0]
assert loc.ToString() == "tellan.cc:5:Check", loc.ToString()
MetricsDelegate.RecordAssertion(ids, loc)
assert len(ids.locations) == 2, ids.locations
assert ids.locations[1] is not loc
assert ids.locations[1].ToString() == "tellan.cc:5:Check"
MetricsDelegate().RecordAssertion(loc)
assert not hasattr(MetricsDelegate(), "RecordAssertionId")
)",
           (scope_["ids"] = ids, scope_));
}

}  // namespace
}  // namespace orbin
