// Tracing: scopes of native work become BEGIN and END trace events (and,
// for scopes tied to a field event, begin and end field-event calls) for
// the trace recorder that the host installed.
//
// A scope begins when it is started and ends when the last copy of its
// handle goes.
//
// Example:
//   Trace trace = MaybeStartTrace(tracer, ORBIN_HERE, "RunTask", {});
//   task();
//   trace.End();
#ifndef ORBIN_INSTRUMENTATION_TRACING_H_
#define ORBIN_INSTRUMENTATION_TRACING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/location.h"
#include "orbin/util/clock.h"

namespace orbin {

using TraceArguments = std::vector<std::pair<std::string, std::string>>;

class TraceImpl;

// Handle on one traced scope, or empty for a scope that is not traced (all
// operations on an empty handle do nothing). Copies share the scope.
class Trace {
 public:
  Trace() = default;
  explicit Trace(std::shared_ptr<TraceImpl> impl) : impl_(std::move(impl)) {}

  // Drops this handle's share; the scope ends when it was the last one.
  // An exception from the recorder propagates. When the last share goes by
  // destruction instead, such a failure is logged and contained.
  void End();

  // Marks the scope as not completed successfully (reported at the end to
  // the field-event hook).
  void SetCancelled(bool cancelled);

  // Appends arguments; they travel with the scope's next event.
  void AddArguments(TraceArguments arguments);

  bool empty() const { return impl_ == nullptr; }

 private:
  std::shared_ptr<TraceImpl> impl_;
};

// Produces traces for a recorder it does not own. Usable from any thread.
// REQUIRES: the tracer outlives every trace it started, and `clock`
// outlives the tracer.
class Tracer {
 public:
  explicit Tracer(std::weak_ptr<TraceRecorder> recorder,
                  const SteadyClock* clock = RealTimeSteadyClock::GetInstance());
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Trace events are recorded only while switched on, and only if the
  // recorder still exists when switching on.
  void EnableTraceEvents();
  void DisableTraceEvents();
  void SetRecordFieldEvents(bool enabled);

  // Opens a scope; empty while trace events are off.
  Trace StartTrace(const Location& location, std::string name,
                   TraceArguments arguments);
  // Opens a scope named after `event`; empty while both switches are off.
  Trace StartTrace(const Location& location, FieldEvent event,
                   TraceArguments arguments);

  // Names a thread in the trace (THREAD_NAME events). The first naming of a
  // thread other than the tracer's own first names the tracer's thread
  // "Orbin". A thread id of 0 stands for the tracer's own thread.
  void RecordNewThread(const std::string& name);
  void RecordNewThread(const std::string& name, uint64_t thread_id,
                       int64_t steady_nanos);

 private:
  friend class TraceImpl;

  // A strong handle on the recorder, or null when it is gone.
  std::shared_ptr<TraceRecorder> TakeRecorder();
  Trace Open(const Location& location, std::string name, FieldEvent event,
             TraceArguments arguments);

  const SteadyClock* const clock_;
  const absl::Duration cpu_start_;
  const ElapsedTimer timer_;
  const uint64_t thread_id_;
  std::atomic<bool> trace_events_{false};
  std::atomic<bool> field_events_{false};
  absl::Mutex mutex_;
  bool thread_named_ ABSL_GUARDED_BY(mutex_) = false;
  std::weak_ptr<TraceRecorder> recorder_ ABSL_GUARDED_BY(mutex_);
};

// `tracer->StartTrace(location, name, arguments)`, or an empty handle when
// `tracer` is null.
Trace MaybeStartTrace(Tracer* tracer, const Location& location,
                      std::string name, TraceArguments arguments);

}  // namespace orbin

#endif  // ORBIN_INSTRUMENTATION_TRACING_H_
