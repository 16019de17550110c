// The sink for the runtime's diagnostics, implemented by the host: trace
// events and field events from the tracer, and log output from the logger.
#ifndef ORBIN_INSTRUMENTATION_INSTRUMENTATION_H_
#define ORBIN_INSTRUMENTATION_INSTRUMENTATION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/strings/string_view.h"
#include "apps/vessa/orbin/proto/field_event.pb.h"
#include "apps/vessa/orbin/proto/trace_event.pb.h"
#include "orbin/instrumentation/location.h"

namespace orbin {

// Severity of a log statement, and the level a statement must reach to be
// written: a level L lets a statement of severity S through when L <= S.
enum class LogLevel : int32_t {
  kFine = 0,
  kInfo = 1,
  kError = 2,
  kNone = 3,
  kUnassigned = 4,
};

// "FINE", "INFO", "ERROR", "NONE", "UNASSIGNED"; empty text for any other
// value.
const char* LogLevelName(LogLevel level);

// Receives the tracer's output.
class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;

  virtual void RecordTraceEvent(const TraceEvent& event) = 0;
  virtual void BeginFieldEvent(FieldEvent event, uint64_t id) = 0;
  virtual void EndFieldEvent(FieldEvent event, bool cancelled,
                             uint64_t id) = 0;
};

// What the structured log hook receives besides the severity and location:
// the statement's own text, neither prefixed nor redacted.
struct StructuredLogRecord {
  absl::string_view message;
  // Views into `message` of the inserted pieces that lay in a safe range.
  std::vector<absl::string_view> safe_spans;
};

// A trace recorder that also takes the logger's output.
class InstrumentationProvider : public TraceRecorder {
 public:
  // How the logger hands over a statement.
  static constexpr int32_t kFormattedLines = 0;  // through Log
  static constexpr int32_t kStructured = 1;      // through LogStructured

  // One formatted, redacted line without a trailing newline; the provider
  // owns the buffer. The line is `size` bytes, and line[size] is a NUL; the
  // line itself may hold NUL bytes, which belong to it.
  virtual void Log(LogLevel level, std::unique_ptr<char[]> line, size_t size) = 0;

  // The statement's unformatted, unredacted text.
  virtual void LogStructured(LogLevel level, const Location& location,
                             const StructuredLogRecord& record);

  // kFormattedLines, kStructured, or anything else to receive nothing.
  int32_t log_format = kFormattedLines;
};

}  // namespace orbin

#endif  // ORBIN_INSTRUMENTATION_INSTRUMENTATION_H_
