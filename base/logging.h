// LOG and CHECK: the process-wide log statement and its failure checks.
//
// A statement builds one LogMessage as a temporary, streams text into it and
// sends it when the temporary dies: the line gets its prefix
//   Lmmdd hh:mm:ss.uuuuuu threadid file:line] text
// and goes to standard error when the stderr flags say so, and to every
// registered LogSink. A FATAL message ends the process after it is written:
// its text is saved, "*** Check failure stack trace: ***" and the stack
// follow on stderr, then abort.
//
// Example:
//   LOG(INFO) << "opened " << path;
//   LOG_IF(WARNING, retries > 3) << "slow server";
//   PLOG(ERROR) << "open " << path;          // appends ": <errno text> [n]"
//   CHECK(ptr != nullptr) << "no table";     // "Check failed: ptr != nullptr "
//   CHECK_EQ(v, i);                          // "Check failed: v == i (1 vs. 2) "
//   VLOG(2) << "detail";
//   RAW_LOG(WARNING, "%d slots left", n);    // no allocation, no lock
//
// A log statement leaves errno as it found it.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/log_severity.h"
#include "base/log_sink.h"
#include "base/vlog_is_on.h"

ABSL_DECLARE_FLAG(bool, logtostderr);
ABSL_DECLARE_FLAG(bool, alsologtostderr);
ABSL_DECLARE_FLAG(int32_t, stderrthreshold);
ABSL_DECLARE_FLAG(int32_t, minloglevel);
ABSL_DECLARE_FLAG(std::string, log_link);
ABSL_DECLARE_FLAG(int32_t, logbuflevel);
ABSL_DECLARE_FLAG(bool, threaded_logging);
ABSL_DECLARE_FLAG(std::string, log_backtrace_at);
ABSL_DECLARE_FLAG(bool, log_prefix);
ABSL_DECLARE_FLAG(bool, silent_init);

// ---------------------------------------------------------------------------
// The message object.

// One log statement. Lives on the caller's stack; flushed at most once, by
// its destructor (or not at all when below --minloglevel at that time).
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Never returns after sending a FATAL message while ExitOnFatal() holds.
  ~LogMessage();

  std::ostream& stream() { return stream_; }

  // Streams any value; returns the message so setters and text can mix.
  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream_ << manipulator;
    return *this;
  }

  // Moves the message to another source location (and re-checks the
  // --log_backtrace_at trigger there).
  LogMessage& SetLocation(absl::string_view file, int line);
  LogMessage& SetTimestamp(absl::Time timestamp);
  LogMessage& DisablePrefix();
  // Appends ": <text of errno at construction> [<errno>]" at flush.
  LogMessage& SetPerror();
  // Marks the message verbose: -1 stays -1, below -1 becomes 0.
  LogMessage& WithVerbosity(int verbose_level);
  // A FATAL message then ends the process with _exit(1), without a stack.
  LogMessage& SetFailQuietly();
  LogMessage& AddExtraSink(LogSink* sink);
  // The message then goes to `sink` only: not to stderr, not to the registry.
  LogMessage& SetOnlySink(LogSink* sink);
  LogMessage& SetSink(LogSink* sink, bool also);

  // Internal steps of the destructor.
  void Flush();

  // A message's record and the stream over its buffer. Each thread reuses
  // one slot for its outermost message; nested messages get their own.
  struct Slot;

 protected:
  void SendToLog();
  void DieIfFatal();

 private:
  // Restores errno when the message dies, also when construction throws.
  struct SavedErrno {
    SavedErrno();
    ~SavedErrno();
    const int value;
  };

  void CheckBacktraceTrigger();
  void SaveFatalMessageIfFirst();

  static Slot* AcquireSlot();
  static void ReleaseSlot(Slot* slot);

  SavedErrno saved_errno_;
  Slot* const slot_;
  LogMessageData* const data_;
  std::ostream& stream_;
};

// LOG(FATAL) and failed CHECKs: always end the process.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Streams "Check failed: ", `failure` and " ".
  LogMessageFatal(const char* file, int line, absl::string_view failure);
  ABSL_ATTRIBUTE_NORETURN ~LogMessageFatal();
};

// QCHECK and LOG(QFATAL): end the process with _exit(1), no stack trace.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line, absl::string_view failure);
  ABSL_ATTRIBUTE_NORETURN ~LogMessageQuietlyFatal();
};

// Turns a stream expression into void so it can sit in a conditional.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// ---------------------------------------------------------------------------
// Process-wide state.

// While false, a FATAL LogMessage is written but does not end the process;
// LogMessageFatal and LogMessageQuietlyFatal still do (without a stack).
bool ExitOnFatal();
void SetExitOnFatal(bool exit_on_fatal);

// Messages and bytes (base name + text + 34 per message) sent so far at the
// normalised severity.
uint64_t LogMessageCount(int severity);
uint64_t LogMessageBytes(int severity);

// Writes the text of the first FATAL message again, if there was one.
void ReprintFatalMessage();

// Abseil's and protobuf's messages, as ordinary log messages. A FATAL one
// ends the process after it is delivered, whatever --minloglevel and
// ExitOnFatal() say: the library does not expect the call to return.
void InternalLog(int severity, const char* file, int line, const std::string& message);

// CHECK_NOTNULL's failure: "Check failed: '<names>' Must be non-null ".
ABSL_ATTRIBUTE_NORETURN void CheckNotNullFailed(const char* file, int line,
                                                const char* names);

// ---------------------------------------------------------------------------
// Destinations (sinks, stderr) and the line prefix.

void AddLogSink(LogSink* sink);
// Removes the first registration of `sink`; nothing when it has none.
void RemoveLogSink(LogSink* sink);
// Hands a message to its extra sinks and, unless `extra_only` or the calling
// thread is already inside a sink, to every registered sink.
void LogToSinks(const LogMessageData& data, const absl::InlinedVector<LogSink*, 16>& extra_sinks,
                bool extra_only);
// True while the calling thread is inside a registered sink's Send.
bool ThreadIsLoggingToSink();

// "Lmmdd hh:mm:ss.uuuuuu tid file:line] ", or "" when the prefix bit is clear.
std::string FormatLogPrefix(const LogMessageData& data);
// FormatLogPrefix followed by the text, without newline.
std::string FormatLogMessage(const LogMessageData& data);
// The same layout from its pieces.
std::string FormatLogLine(int severity, absl::CivilSecond time, absl::Duration subsecond,
                          uint32_t thread_id, absl::string_view file, int line,
                          absl::string_view text);

// One fwrite of the whole text to stderr; debugger output is nothing here.
void WriteToStderrAndDebugger(absl::string_view text);

// Called once by the start-up sequence: creates the verbose state and enables
// the --log_backtrace_at trigger. The returned callback is always empty.
std::function<void()> InitBaseLogging();
void LoggingStartupHook(int);
void ReportFatalUsageError(absl::string_view text);

// Candidate directories for log files that exist: $TMPDIR, /tmp/, /var/tmp/.
std::vector<std::string> GetExistingTempDirectories();
// Total physical memory in bytes, computed once.
uint64_t TotalPhysicalMemory();

// A compiled time-zone table built into the program.
struct EmbeddedZoneInfoEntry {
  const char* name;
  const char* data;
  size_t size;
};
const EmbeddedZoneInfoEntry* EmbeddedZoneInfo();
int EmbeddedZoneInfoCount();

// The default of a boolean flag from the environment: `default_value` when
// unset or malformed (a malformed value is reported on one "ERROR: " line).
bool BoolFromEnv(const char* name, bool default_value);

// ---------------------------------------------------------------------------
// Raw logging: abseil's raw logger with the base prefix and stack dump.

// Installed as abseil's raw-log prefix hook: writes "<prefix> RAW: " into the
// buffer, or returns false to suppress the line.
bool RawLogPrefixHook(int severity, const char* file, int line, char** buffer, int* size);
// Installed as abseil's abort hook: dumps the stack to stderr and aborts.
ABSL_ATTRIBUTE_NORETURN void RawLogAbortHook(const char* file, int line, const char* buf_start,
                                             const char* prefix_end, const char* buf_end);
// Registers both hooks and the internal-log function (done at load).
void InstallRawLogHooks();
// Lets raw prefixes show local time instead of seconds since 1970.
void InitRawLogTimeZone();
void SetFlagsParsed();
bool FlagsParsed();

// ---------------------------------------------------------------------------
// Occasional logging: one static state per statement.

class LogEveryNState {
 public:
  bool ShouldLog(uint32_t n);
  uint32_t counter() const { return counter_; }

 private:
  uint32_t counter_ = 0;
};

class LogFirstNState {
 public:
  bool ShouldLog(int32_t n);
  uint32_t counter() const { return counter_; }

 private:
  uint32_t counter_ = 0;
};

class LogEveryPow2State {
 public:
  bool ShouldLog();
  uint32_t counter() const { return counter_; }

 private:
  uint32_t counter_ = 0;
};

class LogEveryNSecState {
 public:
  bool ShouldLog(double seconds);
  uint32_t counter() const { return counter_; }

 private:
  uint32_t counter_ = 0;
  std::atomic<int64_t> next_log_time_cycles_{0};
};

// ---------------------------------------------------------------------------
// CHECK_op text.

// Builds "exprtext (v1 vs. v2)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  ~CheckOpMessageBuilder();
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;

  std::ostream* ForVar1() { return stream_; }
  std::ostream* ForVar2();
  // Closes the text; the caller owns the result.
  std::string* NewString();

 private:
  std::ostringstream* stream_;
};

// One operand as CHECK_op writes it: printable chars quoted, other chars as
// "char value N", null pointers as "(null)".
template <typename T>
void MakeCheckOpValueString(std::ostream* os, const T& v) {
  (*os) << v;
}
void MakeCheckOpValueString(std::ostream* os, char v);
void MakeCheckOpValueString(std::ostream* os, signed char v);
void MakeCheckOpValueString(std::ostream* os, unsigned char v);
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t);
void MakeCheckOpValueString(std::ostream* os, const char* v);
void MakeCheckOpValueString(std::ostream* os, const signed char* v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char* v);
void MakeCheckOpValueString(std::ostream* os, char* v);
void MakeCheckOpValueString(std::ostream* os, const void* v);
template <typename T>
void MakeCheckOpValueString(std::ostream* os, T* v) {
  MakeCheckOpValueString(os, static_cast<const void*>(v));
}

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext)
    ABSL_ATTRIBUTE_NOINLINE;
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.ForVar1(), v1);
  MakeCheckOpValueString(builder.ForVar2(), v2);
  return builder.NewString();
}

namespace base_logging_internal {

// Integral constants and enums bind to a reference without an out-of-line
// definition; everything else passes through.
template <typename T>
const T& GetReferenceableValue(const T& t) {
  return t;
}
inline char GetReferenceableValue(char t) { return t; }
inline signed char GetReferenceableValue(signed char t) { return t; }
inline unsigned char GetReferenceableValue(unsigned char t) { return t; }
inline short GetReferenceableValue(short t) { return t; }
inline unsigned short GetReferenceableValue(unsigned short t) { return t; }
inline int GetReferenceableValue(int t) { return t; }
inline unsigned int GetReferenceableValue(unsigned int t) { return t; }
inline long GetReferenceableValue(long t) { return t; }
inline unsigned long GetReferenceableValue(unsigned long t) { return t; }
inline long long GetReferenceableValue(long long t) { return t; }
inline unsigned long long GetReferenceableValue(unsigned long long t) { return t; }

#define BASE_LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                   \
  template <typename T1, typename T2>                                                 \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) { \
    if (ABSL_PREDICT_TRUE(v1 op v2)) return nullptr;                                  \
    return ::MakeCheckOpString(v1, v2, exprtext);                                     \
  }
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LT, <)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef BASE_LOGGING_DEFINE_CHECK_OP_IMPL

template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (ABSL_PREDICT_FALSE(t == nullptr)) ::CheckNotNullFailed(file, line, names);
  return std::forward<T>(t);
}

// Tests fix the clock and the thread id that messages and raw prefixes read;
// null and 0 restore the real ones.
void SetClockForTesting(absl::Time (*clock)());
void SetThreadIdForTesting(uint32_t thread_id);

// The default of --stderrthreshold: 3 when KESTRUM_TASK_HANDLE is set (to
// anything), else 2.
int32_t DefaultStderrThreshold();

}  // namespace base_logging_internal

// C-string comparisons: null on success, else "exprtext (s1 vs. s2)" with a
// null operand written as empty text. STREQ holds for two null pointers,
// STRNE fails for them; the CASE forms ignore ASCII case.
std::string* Check_STREQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRNEImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASEEQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASENEImpl(const char* s1, const char* s2, const char* exprtext);

// ---------------------------------------------------------------------------
// The statements.

#define BASE_LOG_MESSAGE_INFO ::LogMessage(__FILE__, __LINE__, ::base_logging::INFO)
#define BASE_LOG_MESSAGE_WARNING ::LogMessage(__FILE__, __LINE__, ::base_logging::WARNING)
#define BASE_LOG_MESSAGE_ERROR ::LogMessage(__FILE__, __LINE__, ::base_logging::ERROR)
#define BASE_LOG_MESSAGE_FATAL ::LogMessageFatal(__FILE__, __LINE__)
#define BASE_LOG_MESSAGE_QFATAL ::LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define BASE_LOG_MESSAGE_DFATAL BASE_LOG_MESSAGE_ERROR
#else
#define BASE_LOG_MESSAGE_DFATAL BASE_LOG_MESSAGE_FATAL
#endif

// LOG(INFO|WARNING|ERROR|FATAL|QFATAL|DFATAL) << ...
#define LOG(severity) BASE_LOG_MESSAGE_##severity.stream()
// A severity known only at run time.
#define LOG_AT_LEVEL(severity) ::LogMessage(__FILE__, __LINE__, (severity)).stream()
// Appends the text of errno and its number.
#define PLOG(severity) BASE_LOG_MESSAGE_##severity.SetPerror().stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::LogMessageVoidify() & LOG(severity)
#define PLOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::LogMessageVoidify() & PLOG(severity)

#define BASE_LOG_STATE(type) \
  ([]() -> type& {           \
    static type state;       \
    return state;            \
  }())

// Logs on calls 1, n+1, 2n+1, ...; never when n is 0.
#define LOG_EVERY_N(severity, n) \
  LOG_IF(severity, BASE_LOG_STATE(::LogEveryNState).ShouldLog(n))
// Logs on the first n calls.
#define LOG_FIRST_N(severity, n) \
  LOG_IF(severity, BASE_LOG_STATE(::LogFirstNState).ShouldLog(n))
// Logs on calls 1, 2, 4, 8, ...
#define LOG_EVERY_POW_2(severity) \
  LOG_IF(severity, BASE_LOG_STATE(::LogEveryPow2State).ShouldLog())
// Logs the first call and then at most once per `seconds`.
#define LOG_EVERY_N_SEC(severity, seconds) \
  LOG_IF(severity, BASE_LOG_STATE(::LogEveryNSecState).ShouldLog(seconds))

// Verbose messages: INFO lines that are on when VLOG_IS_ON(verboselevel).
#define BASE_VLOG_MESSAGE(verboselevel)                                              \
  ::LogMessage(__FILE__, __LINE__, ::base_logging::INFO).WithVerbosity(verboselevel).stream()
#define VLOG(verboselevel) \
  !VLOG_IS_ON(verboselevel) ? (void)0 : ::LogMessageVoidify() & BASE_VLOG_MESSAGE(verboselevel)
#define VLOG_IF(verboselevel, condition)                   \
  !((condition) && VLOG_IS_ON(verboselevel)) ? (void)0 \
                                              : ::LogMessageVoidify() & BASE_VLOG_MESSAGE(verboselevel)

// CHECK(condition) << ...: "Check failed: <condition> " and the text, FATAL.
#define CHECK(condition)                                  \
  while (ABSL_PREDICT_FALSE(!(condition)))                \
  ::LogMessageFatal(__FILE__, __LINE__, #condition).stream()
// The same, ending the process with _exit(1) and no stack trace.
#define QCHECK(condition)                                 \
  while (ABSL_PREDICT_FALSE(!(condition)))                \
  ::LogMessageQuietlyFatal(__FILE__, __LINE__, #condition).stream()
// CHECK with the errno text appended.
#define PCHECK(condition)                                                \
  while (ABSL_PREDICT_FALSE(!(condition)))                               \
  ::LogMessageFatal(__FILE__, __LINE__, #condition).SetPerror().stream()

#define BASE_CHECK_OP(name, op, val1, val2)                                            \
  while (std::string* base_check_op_result = ::base_logging_internal::Check_##name##Impl( \
             ::base_logging_internal::GetReferenceableValue(val1),                   \
             ::base_logging_internal::GetReferenceableValue(val2),                   \
             #val1 " " #op " " #val2))                                               \
  ::LogMessageFatal(__FILE__, __LINE__, *base_check_op_result).stream()

// CHECK_EQ(a, b) << ...: "Check failed: a == b (<a> vs. <b>) " and the text.
#define CHECK_EQ(val1, val2) BASE_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(GT, >, val1, val2)

#define BASE_CHECK_STROP(func, op, s1, s2)                                      \
  while (std::string* base_check_strop_result =                                \
             ::Check_##func##Impl((s1), (s2), #s1 " " #op " " #s2))            \
  ::LogMessageFatal(__FILE__, __LINE__, *base_check_strop_result).stream()

#define CHECK_STREQ(s1, s2) BASE_CHECK_STROP(STREQ, ==, s1, s2)
#define CHECK_STRNE(s1, s2) BASE_CHECK_STROP(STRNE, !=, s1, s2)
#define CHECK_STRCASEEQ(s1, s2) BASE_CHECK_STROP(STRCASEEQ, ==, s1, s2)
#define CHECK_STRCASENE(s1, s2) BASE_CHECK_STROP(STRCASENE, !=, s1, s2)

// Returns `val` when it is not null; else "Check failed: 'val' Must be
// non-null ", FATAL.
#define CHECK_NOTNULL(val) \
  ::base_logging_internal::CheckNotNull(__FILE__, __LINE__, #val, (val))

// Debug-only forms: in NDEBUG builds they compile their arguments but never
// evaluate them.
#ifndef NDEBUG
#define DEBUG_MODE_LOGGING 1
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#define DVLOG(verboselevel) VLOG(verboselevel)
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_NOTNULL(val) CHECK_NOTNULL(val)
#define DCHECK_STREQ(s1, s2) CHECK_STREQ(s1, s2)
#define DCHECK_STRNE(s1, s2) CHECK_STRNE(s1, s2)
#define DCHECK_STRCASEEQ(s1, s2) CHECK_STRCASEEQ(s1, s2)
#define DCHECK_STRCASENE(s1, s2) CHECK_STRCASENE(s1, s2)
#else
#define DEBUG_MODE_LOGGING 0
#define BASE_DEBUG_ONLY(statement) \
  while (false) statement
#define DLOG(severity) BASE_DEBUG_ONLY(LOG(severity))
#define DLOG_IF(severity, condition) BASE_DEBUG_ONLY(LOG_IF(severity, condition))
#define DVLOG(verboselevel) BASE_DEBUG_ONLY(VLOG(verboselevel))
#define DCHECK(condition) BASE_DEBUG_ONLY(CHECK(condition))
#define DCHECK_EQ(val1, val2) BASE_DEBUG_ONLY(CHECK_EQ(val1, val2))
#define DCHECK_NE(val1, val2) BASE_DEBUG_ONLY(CHECK_NE(val1, val2))
#define DCHECK_LE(val1, val2) BASE_DEBUG_ONLY(CHECK_LE(val1, val2))
#define DCHECK_LT(val1, val2) BASE_DEBUG_ONLY(CHECK_LT(val1, val2))
#define DCHECK_GE(val1, val2) BASE_DEBUG_ONLY(CHECK_GE(val1, val2))
#define DCHECK_GT(val1, val2) BASE_DEBUG_ONLY(CHECK_GT(val1, val2))
#define DCHECK_NOTNULL(val) (val)
#define DCHECK_STREQ(s1, s2) BASE_DEBUG_ONLY(CHECK_STREQ(s1, s2))
#define DCHECK_STRNE(s1, s2) BASE_DEBUG_ONLY(CHECK_STRNE(s1, s2))
#define DCHECK_STRCASEEQ(s1, s2) BASE_DEBUG_ONLY(CHECK_STRCASEEQ(s1, s2))
#define DCHECK_STRCASENE(s1, s2) BASE_DEBUG_ONLY(CHECK_STRCASENE(s1, s2))
#endif

// Raw logging, for code that may run where a LogMessage cannot be made (inside
// locks, before start-up, in signal handlers): printf-style, fixed buffer,
// no allocation. Lines read "<prefix> RAW: <text>".
#define RAW_LOG(severity, ...) ABSL_RAW_LOG(severity, __VA_ARGS__)
// "Check <condition> failed: <message>", FATAL.
#define RAW_CHECK(condition, message) ABSL_RAW_CHECK(condition, message)
#define RAW_VLOG(verboselevel, ...) \
  do {                              \
    if (VLOG_IS_ON(verboselevel)) RAW_LOG(INFO, __VA_ARGS__); \
  } while (0)
#ifndef NDEBUG
#define RAW_DLOG(severity, ...) RAW_LOG(severity, __VA_ARGS__)
#define RAW_DCHECK(condition, message) RAW_CHECK(condition, message)
#else
#define RAW_DLOG(severity, ...) \
  while (false) RAW_LOG(severity, __VA_ARGS__)
#define RAW_DCHECK(condition, message) \
  while (false) RAW_CHECK(condition, message)
#endif

#endif  // BASE_LOGGING_H_
