/*
 * Drives the tracer with a clock set by hand and looks at what reaches two separate sinks, one for
 * trace events and field-event calls and one for log lines. The fixture holds the recorder
 * strongly and the tracer only weakly, so resetting the fixture's handle makes it vanish under a
 * live tracer. The logger's sink and global level are shared by the process, and TearDown sets
 * them back after each test.
 */
#include "orbin/instrumentation/tracing.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/test_provider.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestProvider;

// The order is function, file, line; log lines print it as "worker.cc:21:Work".
const Location kSite{"Work", "worker.cc", 21};

class TracingTest : public ::testing::Test {
 protected:
  // Starts at 1000 us rather than 0, so a timestamp counted from the tracer's start differs from a
  // plain clock reading.
  TracingTest() : clock_(SteadyClock::TimePoint(std::chrono::microseconds(1000))) {}

  void SetUp() override { Logger::Initialize(log_); }
  void TearDown() override {
    Logger::Initialize(nullptr);
    Logger::SetGlobalLogLevel(LogLevel::kInfo);
  }

  // The clock is passed by address; it outlives the tracers, as a test's locals go before the
  // fixture.
  std::unique_ptr<Tracer> MakeTracer() {
    return std::make_unique<Tracer>(recorder_, &clock_);
  }

  ManualSteadyClock clock_;
  std::shared_ptr<TestProvider> recorder_ = std::make_shared<TestProvider>();
  // Apart from recorder_, so the log can still be read when the recorder is gone.
  std::shared_ptr<TestProvider> log_ = std::make_shared<TestProvider>();
};

TEST_F(TracingTest, SwitchedOffTracerRecordsNothing) {
  // At this level a scope that opened would write lines, so an empty log shows that none did.
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  auto tracer = MakeTracer();
  Trace trace = tracer->StartTrace(kSite, "Scope", {{"k", "v"}});
  EXPECT_TRUE(trace.empty());
  trace.SetCancelled(true);
  trace.AddArguments({{"a", "b"}});
  trace.End();
  EXPECT_TRUE(tracer->StartTrace(kSite, FieldEvent(18), {}).empty());
  EXPECT_TRUE(MaybeStartTrace(nullptr, kSite, "RunTask", {}).empty());
  EXPECT_THAT(recorder_->events(), IsEmpty());
  EXPECT_THAT(recorder_->field_calls(), IsEmpty());
  EXPECT_THAT(log_->lines(), IsEmpty());
}

TEST_F(TracingTest, ScopeSendsBeginAndEndWithItsArguments) {
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  clock_.Advance(absl::Microseconds(5));
  Trace trace = MaybeStartTrace(tracer.get(), kSite, "Scope", {{"k", "v"}});
  ASSERT_FALSE(trace.empty());
  clock_.Advance(absl::Microseconds(3));
  // Added after BEGIN was sent, so both land on END, in this order.
  trace.AddArguments({{"late", "1"}});
  trace.AddArguments({{"later", "2"}});
  trace.End();
  EXPECT_TRUE(trace.empty());

  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 2u);
  const TraceEvent& begin = events[0];
  EXPECT_EQ(begin.type(), TraceEvent::BEGIN);
  EXPECT_EQ(begin.name(), "Scope");
  EXPECT_EQ(begin.thread_id(), CurrentThreadId());
  // Counted from the tracer's start at 1000 us: the scope begins at 1005, and its end 3 us later
  // reads 8.
  EXPECT_EQ(begin.wall_timestamp_usec(), 5u);
  EXPECT_TRUE(begin.has_cpu_timestamp_usec());
  EXPECT_EQ(begin.cpu_timestamp_usec(), 0u);
  EXPECT_EQ(begin.location().file(), "worker.cc");
  EXPECT_EQ(begin.location().identifier(), "Work");
  EXPECT_EQ(begin.location().line(), 21);
  ASSERT_EQ(begin.arg_size(), 1);
  EXPECT_EQ(begin.arg(0).key(), "k");
  EXPECT_FALSE(begin.has_parent_id());

  const TraceEvent& end = events[1];
  EXPECT_EQ(end.type(), TraceEvent::END);
  EXPECT_EQ(end.id(), begin.id());
  EXPECT_EQ(end.thread_id(), CurrentThreadId());
  EXPECT_EQ(end.wall_timestamp_usec(), 8u);
  EXPECT_TRUE(end.has_cpu_timestamp_usec());
  EXPECT_FALSE(end.has_name());
  EXPECT_FALSE(end.has_location());
  // "k" went with BEGIN and is not sent again.
  ASSERT_EQ(end.arg_size(), 2);
  EXPECT_EQ(end.arg(0).key(), "late");
  EXPECT_EQ(end.arg(1).value(), "2");
}

TEST_F(TracingTest, IdsComeFromOneCounter) {
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  tracer->StartTrace(kSite, "a", {}).End();
  tracer->StartTrace(kSite, "b", {}).End();
  tracer->RecordNewThread("worker", 77, 0);
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 6u);  // a, a, b, b, Orbin, worker
  // BEGIN and END share one id, so the two scopes use up two ids; each thread name takes one of
  // its own.
  EXPECT_EQ(events[2].id(), events[0].id() + 1);
  EXPECT_EQ(events[4].id(), events[2].id() + 1);
  EXPECT_EQ(events[5].id(), events[4].id() + 1);
}

TEST_F(TracingTest, FieldEventScopeWithoutTraceEvents) {
  auto tracer = MakeTracer();
  tracer->SetRecordFieldEvents(true);
  Trace trace = tracer->StartTrace(kSite, FieldEvent(18), {});
  trace.SetCancelled(true);
  trace.End();
  // The field-event switch opens this scope, but an unknown event makes no call: the count below
  // stays at 2.
  tracer->StartTrace(kSite, UNKNOWN_FIELD_EVENT, {}).End();
  EXPECT_THAT(recorder_->events(), IsEmpty());
  const auto calls = recorder_->field_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].begin);
  EXPECT_EQ(calls[0].event, 18);
  EXPECT_FALSE(calls[1].begin);
  EXPECT_TRUE(calls[1].cancelled);
  EXPECT_EQ(calls[1].id, calls[0].id);
}

TEST_F(TracingTest, FieldEventScopesAreNamedAfterTheEvent) {
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  tracer->StartTrace(kSite, FieldEvent(18), {}).End();
  tracer->StartTrace(kSite, FieldEvent(1), {}).End();
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name(), "TOTAL_SYNC_TIME");
  // The enum has no value 1, so the name is empty; the scope is still recorded.
  EXPECT_EQ(events[2].name(), "");
  EXPECT_TRUE(recorder_->field_calls().empty());
}

TEST_F(TracingTest, SwitchingOnAfterTheBeginAddsNoEnd) {
  auto tracer = MakeTracer();
  tracer->SetRecordFieldEvents(true);
  // Opens for the field event alone, with no BEGIN sent.
  Trace quiet = tracer->StartTrace(kSite, FieldEvent(2), {});
  tracer->EnableTraceEvents();
  quiet.End();
  EXPECT_THAT(recorder_->events(), IsEmpty());

  Trace loud = tracer->StartTrace(kSite, "loud", {});
  // Switched off midway: the END still follows its BEGIN.
  tracer->DisableTraceEvents();
  loud.End();
  EXPECT_EQ(recorder_->events().size(), 2u);
}

TEST_F(TracingTest, GoneRecorderIsWarnedAbout) {
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  tracer->SetRecordFieldEvents(true);
  Trace trace = tracer->StartTrace(kSite, FieldEvent(3), {});
  // The last strong handle goes here; the scope stays open without a recorder.
  recorder_.reset();
  trace.End();
  tracer->RecordNewThread("late");
  // The trace switch is still on, so this handle is not empty; its own end logs once more, after
  // the log was compared.
  Trace after = tracer->StartTrace(kSite, "after", {});
  EXPECT_THAT(log_->texts(),
              ElementsAre(EndsWith("Ending trace events beyond trace recorder's lifetime."),
                          EndsWith("Recording new thread beyond trace recorder's lifetime."),
                          EndsWith("Beginning trace events beyond trace recorder's lifetime.")));
  EXPECT_THAT(log_->texts()[0], HasSubstr(":End "));

  Tracer orphan(std::weak_ptr<TraceRecorder>(), &clock_);
  // With no recorder to begin with, the switches stay off, so both handles below are empty.
  orphan.EnableTraceEvents();
  orphan.SetRecordFieldEvents(true);
  EXPECT_TRUE(orphan.StartTrace(kSite, "x", {}).empty());
  EXPECT_TRUE(orphan.StartTrace(kSite, FieldEvent(2), {}).empty());
}

// A tracer outlives level changes, so its warnings never keep the level
// their site first saw.
TEST_F(TracingTest, WarningsFollowLaterPerFileLevels) {
  auto tracer = MakeTracer();
  recorder_.reset();
  tracer->RecordNewThread("seen");
  Logger::SetLogLevel("tracing", LogLevel::kNone);
  // The level set for "tracing" applies to the errors of tracing.cc; a level cached at the first
  // error would still let this one through.
  tracer->RecordNewThread("silenced");
  Logger::ClearLogLevel("tracing");
  EXPECT_THAT(log_->texts(),
              ElementsAre(EndsWith("Recording new thread beyond trace recorder's lifetime.")));
}

TEST_F(TracingTest, FirstForeignThreadNamesTheTracerThreadFirst) {
  clock_.Advance(absl::Microseconds(4));  // creation reading: 1004 us
  auto tracer = MakeTracer();
  // 5000000 ns come out as 5000 us. This first foreign name also brings the "Orbin" event, stamped
  // 1004 us: the clock reading at the tracer's start, not an offset from it.
  tracer->RecordNewThread("pool-1", 77, 5000000);
  tracer->RecordNewThread("pool-2", 78, 6000000);
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(events[0].name(), "Orbin");
  EXPECT_EQ(events[0].thread_id(), CurrentThreadId());
  EXPECT_EQ(events[0].wall_timestamp_usec(), 1004u);
  EXPECT_FALSE(events[0].has_cpu_timestamp_usec());
  EXPECT_EQ(events[1].name(), "pool-1");
  EXPECT_EQ(events[1].thread_id(), 77u);
  EXPECT_EQ(events[1].wall_timestamp_usec(), 5000u);
  EXPECT_EQ(events[2].name(), "pool-2");

  recorder_->Clear();
  // A new tracer, as the memory of a first naming belongs to each tracer.
  auto own = MakeTracer();
  // 0 names the tracer's own thread, so no "Orbin" event comes before pool-3.
  own->RecordNewThread("main", 0, 0);
  own->RecordNewThread("pool-3", 79, 0);
  const auto renamed = recorder_->events();
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[0].name(), "main");
  EXPECT_EQ(renamed[0].thread_id(), CurrentThreadId());
  EXPECT_EQ(renamed[1].name(), "pool-3");
}

TEST_F(TracingTest, FineLevelWritesBeginAndEndLines) {
  Logger::SetGlobalLogLevel(LogLevel::kFine);
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  Trace trace = tracer->StartTrace(kSite, "RunTask", {{"k", "v"}});
  // Printed with one decimal: 3.04 ms reads 3.0.
  clock_.Advance(absl::Milliseconds(3.04));
  trace.End();
  const uint64_t id = recorder_->events()[0].id();
  const std::string thread =
      absl::StrCat("[", CurrentThreadId(), ":NonOrbinThread]");
  EXPECT_THAT(log_->texts(),
              ElementsAre(absl::StrCat(thread, " worker.cc:21:Work > RunTask[", id, "]"),
                          thread + " worker.cc:21:Work : k = v",
                          absl::StrCat(thread, " :trace_end < RunTask[", id,
                                       "] 3.0(wall) 0.0(cpu)")));
}

TEST_F(TracingTest, CopiesKeepTheScopeOpen) {
  auto tracer = MakeTracer();
  tracer->EnableTraceEvents();
  Trace first = tracer->StartTrace(kSite, "shared", {});
  Trace second = first;
  // Gives up one of two shares: only the BEGIN is there so far.
  first.End();
  EXPECT_EQ(recorder_->events().size(), 1u);
  second.End();
  EXPECT_EQ(recorder_->events().size(), 2u);
}

// Takes BEGIN events and throws on END, so scopes open normally and fail as they close.
class FailingRecorder : public TestProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    if (event.type() == TraceEvent::END) throw std::runtime_error("recorder broke");
    TestProvider::RecordTraceEvent(event);
  }
};

TEST_F(TracingTest, RecorderFailureAtTheEnd) {
  auto failing = std::make_shared<FailingRecorder>();
  Tracer tracer(failing, &clock_);
  tracer.EnableTraceEvents();
  Trace ended = tracer.StartTrace(kSite, "ended", {});
  EXPECT_THROW(ended.End(), std::runtime_error);

  // Released by destruction: reported, never thrown out of a destructor.
  { Trace dropped = tracer.StartTrace(kSite, "dropped", {}); }
  // Just one line, from `dropped`: the scope that threw to its caller counts as ended, and its
  // destruction logs nothing.
  EXPECT_THAT(log_->texts(), ElementsAre(HasSubstr("recorder broke")));
}

}  // namespace
}  // namespace orbin
