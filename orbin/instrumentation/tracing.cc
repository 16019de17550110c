/*
 * Turns scopes and thread names into events for a recorder that the tracer holds only weakly.
 * StartTrace checks the switches, Open builds a TraceImpl and calls its Begin, and the last Trace
 * handle ends it through Trace::End or the destructor. Begin, End and RecordNewThread first take a
 * strong handle on the recorder; with the recorder gone they log an error and record nothing. A
 * scope remembers whether its BEGIN was sent, so that switching trace events on or off midway does
 * not leave an event without its partner.
 */
#include "orbin/instrumentation/tracing.h"

#include <exception>
#include <string>

#include "absl/strings/str_format.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {
namespace {

// Hands out every trace id and thread-name event id of the process.
std::atomic<uint64_t> g_next_id{1};

// The counter's old value is the result, so ids start at 1.
uint64_t NextId() { return g_next_id.fetch_add(1); }

// The tracer has no CPU clock of its own; CPU figures read zero.
absl::Duration CpuNow() { return absl::ZeroDuration(); }

// Drops fractions of a microsecond. `d` must not be negative: the cast would turn it into a huge
// number.
uint64_t Micros(absl::Duration d) {
  return static_cast<uint64_t>(absl::ToInt64Microseconds(d));
}

int64_t Nanos(SteadyClock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// Trace lines look their level up at each use: a trace may outlive a change
// of the per-file levels.
bool FineFor(const char* file) {
  return internal::LogLevelPasses(GetFileLogLevel(file), LogLevel::kFine);
}

void FillLocation(const Location& location, TraceLocation* out) {
  out->set_file(location.file_name ? location.file_name : "");
  out->set_identifier(location.function_name ? location.function_name : "");
  out->set_line(location.line);
}

// Empties the list as it sends it, so arguments given at the start go with BEGIN and only those
// added later go with END.
void MoveArguments(TraceArguments* arguments, TraceEvent* event) {
  for (auto& [key, value] : *arguments) {
    TraceEventArgument* arg = event->add_arg();
    arg->set_key(std::move(key));
    arg->set_value(std::move(value));
  }
  // Moving the strings out leaves the pairs in place; without this, END would send those pairs a
  // second time.
  arguments->clear();
}

}  // namespace

// The tracer's own statements look their level up at each use instead of
// once per site: a tracer lives across changes of the per-file levels.
#define ORBIN_TRACE_LOG(severity)                                        \
  switch (0)                                                             \
  case 0:                                                                \
  default:                                                               \
    if (!internal::LogLevelPasses(GetFileLogLevel(__FILE_NAME__),        \
                                  LogLevel::severity)) {                 \
    } else                                                               \
      LogStatement(LogLevel::severity, ORBIN_HERE)

// One open scope; begun on construction, ended with the last handle.
class TraceImpl {
 public:
  TraceImpl(Tracer* tracer, const Location& location, std::string name,
            FieldEvent field_event, TraceArguments arguments)
      : location_(location),
        level_at_start_(GetFileLogLevel(location.file_name)->load()),
        name_(std::move(name)),
        arguments_(std::move(arguments)),
        id_(NextId()),
        tracer_(tracer),
        field_event_(field_event),
        cpu_start_(CpuNow()),
        timer_(tracer->clock_) {}

  ~TraceImpl() {
    // Set by End, even one that threw, and by Abandon; the scope must not end twice.
    if (ended_) return;
    // Logged after the handler: the line may go to a provider in Python,
    // which is not called from inside one.
    bool failed = false;
    std::string reason;
    try {
      End();
    } catch (const std::exception& e) {
      failed = true;
      reason = e.what();
    } catch (...) {
      failed = true;
    }
    if (!failed) return;
    if (reason.empty()) {
      ORBIN_TRACE_LOG(kError) << "Ending trace " << name_ << "[" << id_ << "] failed.";
    } else {
      ORBIN_TRACE_LOG(kError) << "Ending trace " << name_ << "[" << id_ << "] failed: " << reason;
    }
  }

  void Begin();
  void End();
  void Abandon() { ended_ = true; }

  void SetCancelled(bool cancelled) { cancelled_ = cancelled; }

  void AddArguments(TraceArguments arguments) {
    if (arguments_.empty()) {
      arguments_ = std::move(arguments);
      return;
    }
    for (auto& argument : arguments) arguments_.push_back(std::move(argument));
  }

 private:
  // True if fine lines passed when the scope began. End asks this too, so turning fine on midway
  // writes no closing line for a scope that has no opening one.
  bool FineAtStart() const {
    return level_at_start_ <= static_cast<int32_t>(LogLevel::kFine);
  }

  const Location location_;
  const int32_t level_at_start_;
  const std::string name_;
  TraceArguments arguments_;
  const uint64_t id_;
  Tracer* const tracer_;
  const FieldEvent field_event_;
  const absl::Duration cpu_start_;
  const ElapsedTimer timer_;
  bool cancelled_ = false;
  bool begin_recorded_ = false;
  bool ended_ = false;
};

void TraceImpl::Begin() {
  // Held to the end of the method, so the recorder stays alive even if the host lets go of it
  // meanwhile.
  std::shared_ptr<TraceRecorder> recorder = tracer_->TakeRecorder();
  if (recorder == nullptr) {
    ORBIN_TRACE_LOG(kError)
        << "Beginning trace events beyond trace recorder's lifetime.";
    return;
  }
  if (FineAtStart()) {
    if (FineFor(location_.file_name)) {
      LogStatement(LogLevel::kFine, location_) << "> " << name_ << "[" << id_
                                               << "]";
    }
    // Has to come before MoveArguments below, which empties the list.
    for (const auto& [key, value] : arguments_) {
      if (FineFor(location_.file_name)) {
        LogStatement(LogLevel::kFine, location_) << ": " << key << " = "
                                                 << value;
      }
    }
  }
  // Scopes started by name carry UNKNOWN_FIELD_EVENT and stay out of the field-event calls.
  if (tracer_->field_events_.load() && field_event_ != 0) {
    recorder->BeginFieldEvent(field_event_, id_);
  }
  if (tracer_->trace_events_.load()) {
    TraceEvent event;
    event.set_type(TraceEvent::BEGIN);
    event.set_id(id_);
    event.set_name(name_);
    event.set_thread_id(CurrentThreadId());
    event.set_wall_timestamp_usec(
        Micros(DurationBetween(timer_.StartTime(), tracer_->timer_.StartTime())));
    event.set_cpu_timestamp_usec(Micros(cpu_start_ - tracer_->cpu_start_));
    FillLocation(location_, event.mutable_location());
    MoveArguments(&arguments_, &event);
    begin_recorded_ = true;
    recorder->RecordTraceEvent(event);
  }
}

void TraceImpl::End() {
  // Set before anything can throw: when a recorder fails in Trace::End, the destructor runs next
  // and must not try again.
  ended_ = true;
  std::shared_ptr<TraceRecorder> recorder = tracer_->TakeRecorder();
  if (recorder == nullptr) {
    ORBIN_TRACE_LOG(kError) << "Ending trace events beyond trace recorder's lifetime.";
    return;
  }
  // Read once and before logging, so the line and the event agree and the logging is not counted.
  const absl::Duration wall = timer_.Elapsed();
  const absl::Duration cpu = CpuNow() - cpu_start_;
  // The line carries an empty file name, so its present level is looked up under that name, not
  // under the scope's file.
  if (FineAtStart() && FineFor("")) {
    static const Location kTraceEnd{"trace_end", "", 0};
    LogStatement(LogLevel::kFine, kTraceEnd)
        << "< " << name_ << "[" << id_ << "] "
        << absl::StrFormat("%.01f(wall) %.01f(cpu)",
                           absl::ToDoubleMilliseconds(wall),
                           absl::ToDoubleMilliseconds(cpu));
  }
  if (tracer_->field_events_.load() && field_event_ != 0) {
    recorder->EndFieldEvent(field_event_, cancelled_, id_);
  }
  // Asks about the BEGIN, not the switch: a scope begun while trace events were on gets its END
  // even if they are off by now.
  if (begin_recorded_) {
    TraceEvent event;
    event.set_type(TraceEvent::END);
    event.set_id(id_);
    event.set_thread_id(CurrentThreadId());
    // The BEGIN timestamp plus the time elapsed: begun at 5 us and open for 3 us gives 8.
    event.set_wall_timestamp_usec(Micros(
        DurationBetween(timer_.StartTime(), tracer_->timer_.StartTime()) +
        wall));
    event.set_cpu_timestamp_usec(Micros(cpu_start_ - tracer_->cpu_start_ + cpu));
    MoveArguments(&arguments_, &event);
    recorder->RecordTraceEvent(event);
  }
}

void Trace::End() {
  // Leaves this handle empty whatever follows, so a second End does nothing.
  std::shared_ptr<TraceImpl> impl = std::move(impl_);
  // Ending here rather than in the destructor lets a recorder's failure
  // reach the caller.
  if (impl != nullptr && impl.use_count() == 1) impl->End();
}

void Trace::SetCancelled(bool cancelled) {
  if (impl_ != nullptr) impl_->SetCancelled(cancelled);
}

void Trace::AddArguments(TraceArguments arguments) {
  if (impl_ != nullptr) impl_->AddArguments(std::move(arguments));
}

Tracer::Tracer(std::weak_ptr<TraceRecorder> recorder, const SteadyClock* clock)
    : clock_(clock),
      cpu_start_(CpuNow()),
      timer_(clock),
      thread_id_(CurrentThreadId()),
      recorder_(std::move(recorder)) {}

// The lock covers only the copying of the handle; callers use the recorder after it is released,
// so recorder calls do not run under it.
std::shared_ptr<TraceRecorder> Tracer::TakeRecorder() {
  absl::MutexLock lock(&mutex_);
  return recorder_.lock();
}

void Tracer::EnableTraceEvents() {
  absl::MutexLock lock(&mutex_);
  trace_events_.exchange(!recorder_.expired());
}

void Tracer::DisableTraceEvents() { trace_events_.exchange(false); }

void Tracer::SetRecordFieldEvents(bool enabled) {
  absl::MutexLock lock(&mutex_);
  field_events_.exchange(enabled && !recorder_.expired());
}

Trace Tracer::Open(const Location& location, std::string name,
                   FieldEvent event, TraceArguments arguments) {
  auto impl = std::make_shared<TraceImpl>(this, location, std::move(name),
                                          event, std::move(arguments));
  try {
    impl->Begin();
  } catch (...) {
    // The recorder refused the begin; an END would describe nothing.
    impl->Abandon();
    throw;
  }
  return Trace(std::move(impl));
}

Trace Tracer::StartTrace(const Location& location, std::string name,
                         TraceArguments arguments) {
  // A scope started by name has no field event, so the field-event switch alone does not open it.
  if (!trace_events_.load()) return Trace();
  return Open(location, std::move(name), UNKNOWN_FIELD_EVENT,
              std::move(arguments));
}

Trace Tracer::StartTrace(const Location& location, FieldEvent event,
                         TraceArguments arguments) {
  if (!trace_events_.load() && !field_events_.load()) return Trace();
  // A number the enum does not know gives null, and the scope an empty name.
  const auto* value = FieldEvent_descriptor()->FindValueByNumber(event);
  return Open(location, value != nullptr ? value->name() : std::string(), event,
              std::move(arguments));
}

void Tracer::RecordNewThread(const std::string& name) {
  RecordNewThread(name, CurrentThreadId(), Nanos(clock_->Now()));
}

void Tracer::RecordNewThread(const std::string& name, uint64_t thread_id,
                             int64_t steady_nanos) {
  std::shared_ptr<TraceRecorder> recorder = TakeRecorder();
  if (recorder == nullptr) {
    ORBIN_TRACE_LOG(kError)
        << "Recording new thread beyond trace recorder's lifetime.";
    return;
  }
  bool was_named;
  {
    // Tested and set under one lock, so just one caller finds the flag unset. The lock has to go
    // before the nested call below, which takes it again and would deadlock.
    absl::MutexLock lock(&mutex_);
    was_named = thread_named_;
    thread_named_ = true;
  }
  // Naming the tracer's own thread by 0 has set the flag as well, so "Orbin" is not sent later.
  if (thread_id == 0) {
    thread_id = thread_id_;
  } else if (!was_named) {
    // The tracer's own thread is named before any other.
    RecordNewThread("Orbin", 0, Nanos(timer_.StartTime()));
  }
  TraceEvent event;
  event.set_type(TraceEvent::THREAD_NAME);
  // Drawn after the nested call, so the event for the tracer's thread gets the lower id.
  event.set_id(NextId());
  event.set_thread_id(thread_id);
  event.set_wall_timestamp_usec(static_cast<uint64_t>(steady_nanos / 1000));
  event.set_name(name);
  recorder->RecordTraceEvent(event);
}

Trace MaybeStartTrace(Tracer* tracer, const Location& location,
                      std::string name, TraceArguments arguments) {
  if (tracer == nullptr) return Trace();
  return tracer->StartTrace(location, std::move(name), std::move(arguments));
}

}  // namespace orbin
