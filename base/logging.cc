/*
 * Turns a log statement into one record and delivers it to stderr and to sinks. A LogMessage
 * borrows a per-thread slot holding a text buffer and a stream; the statement streams into it, and
 * the destructor flushes, sends, counts and, for a fatal message, ends the process. Registered
 * sinks share one locked registry, and a per-thread mark keeps a message logged inside such a sink
 * from entering the registry again. Raw logging, which may take no lock, goes through hooks that
 * read atomic copies of the flags. The rest supplies the CHECK failure texts, the counters behind
 * occasional logging and a few queries about the host.
 */
#include "base/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <locale>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/errno_text.h"
#include "base/examine_stack.h"
#include "port/stderr.h"
#include "port/sysinfo.h"
#include "port/thread.h"

#define BASE_FLAG_MODULE "base/logging"
#include "base/flag_module.inc"

// ---------------------------------------------------------------------------
// Flags.

namespace {

// One-word copies for the raw-log hook, which may take no lock.
std::atomic<bool> logtostderr_copy{true};
// These starting values apply to raw lines written before the flags' update callbacks have run.
std::atomic<int32_t> stderrthreshold_copy{2};
std::atomic<bool> alsologtostderr_copy{false};
std::atomic<bool> silent_init_copy{false};

// The --log_backtrace_at trigger: 0 when disarmed, else a hash of the
// (file, line) pair; checked only once InitBaseLogging has run.
std::atomic<uint64_t> backtrace_trigger{0};
std::atomic<bool> backtrace_trigger_enabled{false};

void UpdateBacktraceTrigger();

}  // namespace

// Gives the flags below their defaults. An unset variable gives default_value;
// VARNEL_LOGTOSTDERR=0 gives false; a value that is not a boolean is reported and default_value is
// used.
bool BoolFromEnv(const char* name, bool default_value) {
  const char* value = std::getenv(name);
  if (value == nullptr) return default_value;
  bool parsed = default_value;
  std::string error;
  if (absl::ParseFlag(value, &parsed, &error)) return parsed;
  // A bad value in the environment must not end the host process.
  const std::string line =
      absl::StrFormat("ERROR: environment variable %s has the value '%s', which is not a "
                      "boolean; using the default %s\n",
                      name, value, default_value ? "true" : "false");
  // Written directly to stderr: the logging flags are still being set up here, so a log message
  // could not rely on them.
  orbin::port::WriteToStderrRaw(line.data(), line.size());
  return default_value;
}

ABSL_FLAG(bool, logtostderr, BoolFromEnv("VARNEL_LOGTOSTDERR", true),
          "log messages go to stderr instead of logfiles")
    .OnUpdate([] {
      logtostderr_copy.store(absl::GetFlag(FLAGS_logtostderr), std::memory_order_relaxed);
    });
ABSL_FLAG(bool, alsologtostderr, BoolFromEnv("VARNEL_ALSOLOGTOSTDERR", false),
          "log messages go to stderr in addition to logfiles")
    .OnUpdate([] {
      alsologtostderr_copy.store(absl::GetFlag(FLAGS_alsologtostderr), std::memory_order_relaxed);
    });
namespace base_logging_internal {
// The variable's presence decides, not its value: 3 (FATAL) when it is set, else 2 (ERROR).
int32_t DefaultStderrThreshold() { return std::getenv("KESTRUM_TASK_HANDLE") != nullptr ? 3 : 2; }
}  // namespace base_logging_internal

ABSL_FLAG(int32_t, stderrthreshold, base_logging_internal::DefaultStderrThreshold(),
          "log messages at or above this level are copied to stderr in addition to logfiles. "
          "This flag obsoletes --alsologtostderr. ")
    .OnUpdate([] {
      stderrthreshold_copy.store(absl::GetFlag(FLAGS_stderrthreshold), std::memory_order_relaxed);
    });
ABSL_FLAG(int32_t, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get logged anywhere");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has limited applicability on "
          "non-prod platforms.");
ABSL_FLAG(int32_t, logbuflevel, 0,
          "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
          "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
ABSL_FLAG(bool, threaded_logging, true,
          "Move logging into separate thread so that application threads do not get stuck on "
          "slow or busy disks. By default this does not enable threaded logging for severities "
          "above WARNING level. The flag -logbuflevel can be used to enable it for those levels "
          "as well. Has no effect unless //thread has been linked into binary. Has limited "
          "applicability on non-prod platforms.");
ABSL_FLAG(std::string, log_backtrace_at, "", "Emit a backtrace when logging at file:linenum.")
    .OnUpdate([] { UpdateBacktraceTrigger(); });
ABSL_FLAG(bool, log_prefix, true, "Prepend the log prefix to the start of each log line");
ABSL_FLAG(bool, silent_init, false, "No log message on initialization").OnUpdate([] {
  silent_init_copy.store(absl::GetFlag(FLAGS_silent_init), std::memory_order_relaxed);
});

namespace {

// Mixes the file's characters and the line into one word, so a message can compare its place with
// the trigger without a lock. 0 stands for "disarmed", so a hash of 0 becomes 1.
uint64_t BacktraceHash(absl::string_view file, int line) {
  uint64_t h = 5381;
  for (const char c : file) h = (h * 33) ^ static_cast<unsigned char>(c);
  const uint32_t t = static_cast<uint32_t>(line) + 0x9E3779B9u;
  h ^= (h << 6) + static_cast<uint64_t>(t) + (h >> 2);
  return h == 0 ? 1 : h;
}

void UpdateBacktraceTrigger() {
  const std::string value = absl::GetFlag(FLAGS_log_backtrace_at);
  const size_t colon = value.rfind(':');
  int32_t line = 0;
  if (colon == std::string::npos ||
      !absl::SimpleAtoi(absl::string_view(value).substr(colon + 1), &line)) {
    backtrace_trigger.store(0, std::memory_order_relaxed);
    return;
  }
  backtrace_trigger.store(BacktraceHash(absl::string_view(value).substr(0, colon), line),
                          std::memory_order_relaxed);
}

// "a/b.cc" gives "b.cc", and a path ending in a slash gives empty text. The result is a view into
// `path`.
absl::string_view BaseName(absl::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == absl::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Severities and message data.

const char* LogSeverityName(int severity) {
  static const char* const kNames[base_logging::NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR",
                                                                   "FATAL"};
  return severity >= 0 && severity < base_logging::NUM_SEVERITIES ? kNames[severity] : "UNKNOWN";
}

// Sets a put area and nothing else. overflow() is not overridden and the base version fails, which
// is why a single character past the end is refused.
SpanStreambuf::SpanStreambuf(char* begin, size_t size) { setp(begin, begin + size); }

SpanStreambuf::~SpanStreambuf() = default;

// With room for 3 and 5 characters offered, stores 3 and returns 3; the stream takes the short
// count as a failure and stops accepting text.
std::streamsize SpanStreambuf::xsputn(const char* s, std::streamsize n) {
  const std::streamsize room = epptr() - pptr();
  const std::streamsize count = n < room ? n : room;
  if (count > 0) {
    std::memcpy(pptr(), s, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
  }
  return count;
}

// The stream buffer points into this same object's array, so the record can be neither copied nor
// moved. The array is not cleared; just the part that written() returns has meaning.
LogMessageData::LogMessageData(const char* file, int line, int severity, bool prefix,
                               absl::Time timestamp, uint32_t thread_id)
    : line(line),
      prefix(prefix),
      severity(NormalizeLogSeverity(severity)),
      timestamp(timestamp),
      thread_id(thread_id),
      streambuf(buffer, kBufferSize) {
  SetFilename(file == nullptr ? absl::string_view() : absl::string_view(file));
}

// The record is reused for later messages of the thread, so each field must be set again here. A
// field added to the struct without a line here would carry its value from one message into the
// next.
void LogMessageData::Reset(const char* file, int line, int severity, bool prefix,
                           absl::Time timestamp, uint32_t thread_id) {
  SetFilename(file == nullptr ? absl::string_view() : absl::string_view(file));
  this->line = line;
  this->prefix = prefix;
  this->severity = NormalizeLogSeverity(severity);
  verbose_level = -1;
  this->timestamp = timestamp;
  this->thread_id = thread_id;
  text = absl::string_view();
  flushed = false;
  first_fatal = false;
  fail_quietly = false;
  append_error_text = false;
  extra_sinks.clear();
  extra_sinks_only = false;
  streambuf.Reset();
}

// Both names are views of the caller's characters. The caller's text must therefore live until the
// message has been sent.
void LogMessageData::SetFilename(absl::string_view file) {
  full_filename = file;
  base_filename = BaseName(file);
}

LogSink::~LogSink() = default;

// ---------------------------------------------------------------------------
// Process-wide message state.

namespace {

std::atomic<bool> exit_on_fatal{true};
// Becomes 1 with the first fatal message made while ExitOnFatal() holds, and is not set back.
std::atomic<int32_t> first_fatal_taken{0};
// An empty first byte means that nothing has been saved; ReprintFatalMessage relies on it.
char saved_fatal_message[512];

// Constant-initialised, so messages logged by static initializers can already lock it.
ABSL_CONST_INIT absl::Mutex counters_mutex(absl::kConstInit);
uint64_t message_counts[base_logging::NUM_SEVERITIES] ABSL_GUARDED_BY(counters_mutex);
uint64_t message_bytes[base_logging::NUM_SEVERITIES] ABSL_GUARDED_BY(counters_mutex);

// Writes the line prefix of `data` at `out` and returns its length.
// REQUIRES: room for the base file name + kMaxPrefixOverhead characters.
constexpr size_t kMaxPrefixOverhead = 48;
size_t WriteLogPrefix(const LogMessageData& data, char* out);

std::atomic<absl::Time (*)()> clock_for_testing{nullptr};
std::atomic<uint32_t> thread_id_for_testing{0};

absl::Time LogClockNow() {
  absl::Time (*clock)() = clock_for_testing.load(std::memory_order_relaxed);
  return ABSL_PREDICT_TRUE(clock == nullptr) ? absl::Now() : clock();
}

// 0 means "no fixed id", so a test cannot ask for thread id 0.
uint32_t CurrentThreadId() {
  const uint32_t fixed = thread_id_for_testing.load(std::memory_order_relaxed);
  return ABSL_PREDICT_TRUE(fixed == 0) ? static_cast<uint32_t>(orbin::port::CurrentOsThreadId())
                                       : fixed;
}

// Keeps at most 510 characters, leaving two bytes for a newline and the final zero: 600 characters
// are cut to 510, with the newline at index 510 and the zero at 511. Text that already ends in a
// newline gets no second one. Just the one message marked first_fatal comes here, so no two
// threads write the buffer.
void SaveFatalMessage(absl::string_view text) {
  constexpr size_t kMaxText = sizeof(saved_fatal_message) - 2;
  const size_t length = text.size() < kMaxText ? text.size() : kMaxText;
  std::memcpy(saved_fatal_message, text.data(), length);
  size_t end = length;
  if (end == 0 || saved_fatal_message[end - 1] != '\n') saved_fatal_message[end++] = '\n';
  saved_fatal_message[end] = '\0';
}

}  // namespace

namespace base_logging_internal {
void SetClockForTesting(absl::Time (*clock)()) { clock_for_testing.store(clock); }
void SetThreadIdForTesting(uint32_t thread_id) { thread_id_for_testing.store(thread_id); }
}  // namespace base_logging_internal

// When false, DieIfFatal lets the process go on, but the destructors of LogMessageFatal and
// LogMessageQuietlyFatal still end it.
bool ExitOnFatal() { return exit_on_fatal.load(std::memory_order_relaxed); }
void SetExitOnFatal(bool value) { exit_on_fatal.store(value, std::memory_order_relaxed); }

// The severity is normalised as in the records: -5 reads the INFO counter, 9 the ERROR counter.
uint64_t LogMessageCount(int severity) {
  absl::MutexLock lock(&counters_mutex);
  return message_counts[NormalizeLogSeverity(severity)];
}

uint64_t LogMessageBytes(int severity) {
  absl::MutexLock lock(&counters_mutex);
  return message_bytes[NormalizeLogSeverity(severity)];
}

void ReprintFatalMessage() {
  if (saved_fatal_message[0] != '\0') WriteToStderrAndDebugger(saved_fatal_message);
}

// ---------------------------------------------------------------------------
// LogMessage.

LogMessage::SavedErrno::SavedErrno() : value(errno) {}
// A member is destroyed after the destructor's body, so whatever flushing did to errno is undone
// and the code around a log statement keeps its value.
LogMessage::SavedErrno::~SavedErrno() { errno = value; }

// The record and a stream that writes into its buffer. `data` is declared first because `stream`
// is built from its stream buffer. Keeping one slot per thread avoids allocating the
// 15,000-character record and building a stream for each message.
struct LogMessage::Slot {
  // Numbers read the same whatever global locale the host has set by the
  // time this thread logs first.
  Slot() : data(nullptr, 0, 0, true, absl::UnixEpoch(), 0), stream(&data.streambuf) {
    stream.imbue(std::locale::classic());
  }

  LogMessageData data;
  std::ostream stream;
  // Tells ReleaseSlot whether to hand the slot back to the thread or delete it.
  bool per_thread = false;
};

namespace {

// Plain words, so they stay readable while the thread's other objects are
// destroyed; the guard frees the slot at thread exit and sends any later
// message to a heap slot of its own.
thread_local LogMessage::Slot* thread_slot = nullptr;
thread_local bool thread_slot_in_use = false;

struct ThreadSlotGuard {
  ~ThreadSlotGuard() {
    // Set before the slot is freed, and left set: AcquireSlot then does not touch the dead slot,
    // and messages from later thread-exit code use the heap.
    thread_slot_in_use = true;
    delete thread_slot;
    thread_slot = nullptr;
  }
};
thread_local ThreadSlotGuard thread_slot_guard;

}  // namespace

// The thread's own slot serves one message at a time. In LOG(INFO) << f(), a message logged by f()
// finds it in use and gets a slot on the heap, so the outer text is not overwritten.
LogMessage::Slot* LogMessage::AcquireSlot() {
  if (!thread_slot_in_use) {
    if (thread_slot == nullptr) {
      // A thread_local object with a destructor may be created as late as its first use; without
      // this mention the guard might never exist and the slot would not be freed at thread exit.
      static_cast<void>(&thread_slot_guard);  // registers its destructor
      thread_slot = new Slot();
      thread_slot->per_thread = true;
    }
    thread_slot_in_use = true;
    return thread_slot;
  }
  return new Slot();
}

void LogMessage::ReleaseSlot(Slot* slot) {
  if (slot->per_thread) {
    thread_slot_in_use = false;
  } else {
    delete slot;
  }
}

// The time and thread id are those of the statement's start, not of its flush.
LogMessage::LogMessage(const char* file, int line, int severity)
    : slot_(AcquireSlot()), data_(&slot_->data), stream_(slot_->stream) {
  data_->Reset(file, line, severity, absl::GetFlag(FLAGS_log_prefix), LogClockNow(),
               CurrentThreadId());
  if (data_->severity == base_logging::FATAL && ExitOnFatal()) {
    // The exchange returns 0 to one caller, so among fatal messages racing on several threads
    // exactly one is the first.
    data_->first_fatal = first_fatal_taken.exchange(1) == 0;
  }
  // The stream may come from an earlier message: undo what its text changed.
  stream_.clear();
  // Booleans print as true or false and hexadecimal numbers with their base: std::hex << 255 gives
  // 0xff.
  stream_.flags(std::ios_base::dec | std::ios_base::skipws | std::ios_base::boolalpha |
                std::ios_base::showbase);
  stream_.precision(6);
  stream_.width(0);
  stream_.fill(' ');
  // Comes after the stream has been reset, since it may already write a stack trace into the text.
  CheckBacktraceTrigger();
}

// The text lives in the slot, so flushing comes first; once released, the slot may belong to
// another message.
LogMessage::~LogMessage() {
  Flush();
  ReleaseSlot(slot_);
}

// Also called by SetLocation, so a message moved to the armed file and line gets its trace then.
// The trace becomes part of the message's own text and shares its buffer.
void LogMessage::CheckBacktraceTrigger() {
  if (!backtrace_trigger_enabled.load(std::memory_order_relaxed)) return;
  const uint64_t trigger = backtrace_trigger.load(std::memory_order_relaxed);
  if (trigger == 0 || BacktraceHash(data_->base_filename, data_->line) != trigger) return;
  stream_ << " (stacktrace:\n";
  DumpStack(1, &WriteToStream, &stream_);
  stream_ << ") ";
}

LogMessage& LogMessage::SetLocation(absl::string_view file, int line) {
  data_->SetFilename(file);
  data_->line = line;
  CheckBacktraceTrigger();
  return *this;
}

LogMessage& LogMessage::SetTimestamp(absl::Time timestamp) {
  data_->timestamp = timestamp;
  return *this;
}

LogMessage& LogMessage::DisablePrefix() {
  data_->prefix = false;
  return *this;
}

LogMessage& LogMessage::SetPerror() {
  data_->append_error_text = true;
  return *this;
}

// -1 means "not a verbose message" and is kept; anything lower becomes 0.
LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  data_->verbose_level = verbose_level >= -1 ? verbose_level : 0;
  return *this;
}

LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly = true;
  return *this;
}

LogMessage& LogMessage::AddExtraSink(LogSink* sink) {
  data_->extra_sinks.push_back(sink);
  return *this;
}

// Drops the sinks added so far and keeps this one. A sink given to AddExtraSink afterwards still
// joins it, but stderr and the registered sinks stay excluded.
LogMessage& LogMessage::SetOnlySink(LogSink* sink) {
  absl::InlinedVector<LogSink*, 16>().swap(data_->extra_sinks);
  data_->extra_sinks.push_back(sink);
  data_->extra_sinks_only = true;
  return *this;
}

LogMessage& LogMessage::SetSink(LogSink* sink, bool also) {
  return also ? AddExtraSink(sink) : SetOnlySink(sink);
}

// Sends the message at most once: the fatal classes flush in their own destructor, and the base
// destructor then finds `flushed` set.
void LogMessage::Flush() {
  LogMessageData& data = *data_;
  if (data.flushed) return;
  // A message below --minloglevel leaves before SendToLog, so it reaches no sink, is not counted
  // and does not end the process here.
  if (data.severity < absl::GetFlag(FLAGS_minloglevel)) return;
  // Must precede written(), so that the error text is part of what is sent. It uses the errno
  // saved by the message, not the current one; an errno of 2 ends the text with " [2]".
  if (data.append_error_text) {
    stream_ << ": " << ErrnoText(saved_errno_.value) << " [" << saved_errno_.value << "]";
  }
  // A view into the slot's buffer, so nothing is copied. Text streamed after this point is not in
  // it.
  data.text = data.streambuf.written();
  SendToLog();
  {
    // Counting follows sending, so a fatal message that ends the process is not counted. The byte
    // total adds a fixed 34 per message, whether or not a prefix was written.
    absl::MutexLock lock(&counters_mutex);
    ++message_counts[data.severity];
    message_bytes[data.severity] += data.base_filename.size() + data.text.size() + 34;
  }
  data.flushed = true;
}

void LogMessage::SaveFatalMessageIfFirst() {
  if (data_->severity == base_logging::FATAL && ExitOnFatal() && data_->first_fatal) {
    SaveFatalMessage(data_->text);
  }
}

// Chooses one of three routes: the message's own sinks alone, plain stderr when a registered sink
// is running on this thread, or the normal way through stderr and all sinks. Each route saves the
// first fatal text before its output can be followed by DieIfFatal.
void LogMessage::SendToLog() {
  LogMessageData& data = *data_;
  if (data.extra_sinks_only) {
    SaveFatalMessageIfFirst();
    LogToSinks(data, data.extra_sinks, /*extra_only=*/true);
    DieIfFatal();
    return;
  }
  // A registered sink is logging. Its message goes to stderr as bare text and to no sink; sending
  // it to the registry would call the sink from within itself.
  if (ThreadIsLoggingToSink()) {
    SaveFatalMessageIfFirst();
    orbin::port::WriteToStderrRaw(data.text.data(), data.text.size());
    DieIfFatal();
    return;
  }
  if (absl::GetFlag(FLAGS_logtostderr) || absl::GetFlag(FLAGS_alsologtostderr) ||
      data.severity >= absl::GetFlag(FLAGS_stderrthreshold)) {
    // Prefix, text and newline go out in one fwrite, built on the stack when
    // they fit.
    const size_t room = data.base_filename.size() + kMaxPrefixOverhead + data.text.size() + 1;
    char stack_line[2048];
    std::string heap_line;
    char* line = stack_line;
    if (room > sizeof(stack_line)) {
      heap_line.resize(room);
      line = &heap_line[0];
    }
    size_t length = data.prefix ? WriteLogPrefix(data, line) : 0;
    // An empty view may have a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!data.text.empty()) std::memcpy(line + length, data.text.data(), data.text.size());
    length += data.text.size();
    line[length++] = '\n';
    std::fwrite(line, 1, length, stderr);
    // Pushes warnings and worse out at once even if the host has given stderr a buffer.
    if (data.severity > base_logging::INFO) std::fflush(stderr);
  }
  // Done before the sinks run, so the text is already kept if a sink does not return.
  SaveFatalMessageIfFirst();
  LogToSinks(data, data.extra_sinks, /*extra_only=*/false);
  DieIfFatal();
}

// Returns for anything but a fatal message under ExitOnFatal(). A quiet failure exits with status
// 1 and no stack trace; otherwise the process aborts, with the trace left out when the message was
// meant for its own sinks alone.
void LogMessage::DieIfFatal() {
  const LogMessageData& data = *data_;
  if (data.severity != base_logging::FATAL || !ExitOnFatal()) return;
  if (data.fail_quietly) std::_Exit(1);
  if (!data.extra_sinks_only) {
    static constexpr char kHeader[] = "*** Check failure stack trace: ***\n";
    orbin::port::WriteToStderrRaw(kHeader, sizeof(kHeader) - 1);
    DumpStack(0, &WriteToStderr, nullptr);
  }
  std::abort();
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, base_logging::FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, absl::string_view failure)
    : LogMessage(file, line, base_logging::FATAL) {
  stream() << "Check failed: " << failure << " ";
}

// Flush normally ends the process. The abort covers the cases where it returns: --minloglevel
// above FATAL, or ExitOnFatal() false.
LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, base_logging::FATAL) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               absl::string_view failure)
    : LogMessage(file, line, base_logging::FATAL) {
  SetFailQuietly();
  stream() << "Check failed: " << failure << " ";
}

// As for LogMessageFatal, covers a Flush that returns, but with status 1. _Exit runs no exit
// handlers and no static destructors.
LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  std::_Exit(1);
}

// Severity 3 takes the fatal branch, whose message ends the process when its block closes. Others
// are normalised first, so 7 is logged as ERROR. The place given to the constructor is replaced at
// once by the caller's.
void InternalLog(int severity, const char* file, int line, const std::string& message) {
  const absl::string_view location = file == nullptr ? absl::string_view() : file;
  if (NormalizeLogSeverity(severity) == base_logging::FATAL) {
    // The library's code after its fatal message is unreachable, so the
    // process ends here whatever --minloglevel and ExitOnFatal() say.
    LogMessageFatal log_message(__FILE__, __LINE__);
    log_message.SetLocation(location, line);
    log_message.stream() << message;
  }
  LogMessage log_message(__FILE__, __LINE__, NormalizeLogSeverity(severity));
  log_message.SetLocation(location, line);
  log_message.stream() << message;
}

// Does not return: `message` ends the process when it is destroyed at the closing brace.
void CheckNotNullFailed(const char* file, int line, const char* names) {
  LogMessageFatal message(__FILE__, __LINE__);
  message.SetLocation(file == nullptr ? absl::string_view() : file, line);
  message.stream() << "Check failed: " << "'" << names << "' Must be non-null" << " ";
}

// ---------------------------------------------------------------------------
// Sinks.

namespace {

struct SinkRegistry {
  absl::Mutex mutex;
  std::vector<LogSink*> sinks ABSL_GUARDED_BY(mutex);
  // Lets a message skip the lock while nothing is registered; a sink added
  // concurrently with a message may or may not receive it, as with the lock.
  std::atomic<size_t> count{0};
};

// Allocated once and never freed, so static destructors can still log.
SinkRegistry& Sinks() {
  static SinkRegistry* const registry = new SinkRegistry();
  return *registry;
}

// True while this thread is calling the registered sinks; the message's own extra sinks run
// without it.
thread_local bool thread_in_sink = false;

// An exception cannot leave a message's destructor (it may run while another
// exception unwinds, or inside a library that is not exception-safe), and the
// other sinks and a fatal message's ending must still happen: a sink that
// throws is reported on stderr and the message goes on.
void SendToSink(LogSink* sink, const LogMessageData& data) {
  try {
    sink->Send(data);
  } catch (const std::exception& e) {
    // Uses raw logging because an ordinary message could be sent back to the sink that has just
    // failed.
    ABSL_RAW_LOG(ERROR, "A log sink failed: %s", e.what());
  } catch (...) {
    ABSL_RAW_LOG(ERROR, "A log sink failed with an exception of unknown type");
  }
}

}  // namespace

// A sink added twice receives each message twice. Must not be called from a registered sink's
// Send: that thread holds the registry's reader lock, and the writer lock would wait for it.
void AddLogSink(LogSink* sink) {
  SinkRegistry& registry = Sinks();
  absl::WriterMutexLock lock(&registry.mutex);
  registry.sinks.push_back(sink);
  registry.count.store(registry.sinks.size(), std::memory_order_release);
}

// Removes one entry, the first that matches; an unknown sink changes nothing. The writer lock
// waits for messages being sent through the registry, so after the last entry is gone no thread is
// still inside the sink on that path and its owner may destroy it. As with AddLogSink, not to be
// called from a registered sink's Send.
void RemoveLogSink(LogSink* sink) {
  SinkRegistry& registry = Sinks();
  absl::WriterMutexLock lock(&registry.mutex);
  for (auto it = registry.sinks.begin(); it != registry.sinks.end(); ++it) {
    if (*it == sink) {
      registry.sinks.erase(it);
      registry.count.store(registry.sinks.size(), std::memory_order_release);
      return;
    }
  }
}

bool ThreadIsLoggingToSink() { return thread_in_sink; }

// The extra sinks come first, without the lock. The registered ones follow unless the caller wants
// the extra ones alone or this thread is already inside a registered sink, where taking the lock
// again could block.
void LogToSinks(const LogMessageData& data, const absl::InlinedVector<LogSink*, 16>& extra_sinks,
                bool extra_only) {
  for (LogSink* sink : extra_sinks) SendToSink(sink, data);
  if (extra_only || thread_in_sink) return;
  SinkRegistry& registry = Sinks();
  if (registry.count.load(std::memory_order_acquire) == 0) return;
  absl::ReaderMutexLock lock(&registry.mutex);
  // Declared after the lock, so the mark is cleared before the lock is released, on whatever way
  // the function is left.
  struct InSink {
    InSink() { thread_in_sink = true; }
    ~InSink() { thread_in_sink = false; }
  } in_sink;
  for (LogSink* sink : registry.sinks) SendToSink(sink, data);
}

// ---------------------------------------------------------------------------
// The line prefix.

namespace {

// The zone is read once, at the first prefix; later changes of TZ do not affect log lines.
const absl::TimeZone& LocalZone() {
  static const absl::TimeZone* const zone = new absl::TimeZone(absl::LocalTimeZone());
  return *zone;
}

// Fills from the right with leading zeros: 7 in width 2 gives "07". The value must not be
// negative, and digits beyond the width are lost: 123 in width 2 gives "23".
char* WriteDigits(char* out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Local civil time of one whole second; each thread keeps the last one, since
// consecutive lines mostly fall in the same second.
struct CachedSecond {
  // A second that does not occur in practice, so the first lookup of a thread fills the cache.
  int64_t unix_seconds = std::numeric_limits<int64_t>::min();
  absl::CivilSecond civil;
};

// The reference is to this thread's cache and holds until the thread's next call.
const absl::CivilSecond& LocalCivilSecond(int64_t unix_seconds) {
  thread_local CachedSecond cache;
  if (cache.unix_seconds != unix_seconds) {
    cache.civil = LocalZone().At(absl::FromUnixSeconds(unix_seconds)).cs;
    cache.unix_seconds = unix_seconds;
  }
  return cache.civil;
}

// Writes at most 47 characters besides the file name: 22 up to the space after the microseconds,
// 10 for the thread id and a space, a colon, 11 for the line number with sign, and "] ". This
// stays within kMaxPrefixOverhead; a longer format needs a larger constant. No terminating zero is
// added at the end.
size_t WriteLogPrefix(const LogMessageData& data, char* out) {
  const int64_t micros_since_epoch = absl::ToUnixMicros(data.timestamp);
  int64_t seconds = micros_since_epoch / 1000000;
  int64_t micros = micros_since_epoch % 1000000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 microsecond gives 0
  // and -1, which becomes second -1 with 999999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const absl::CivilSecond& cs = LocalCivilSecond(seconds);
  char* p = out;
  *p++ = LogSeverityName(data.severity)[0];
  p = WriteDigits(p, cs.month(), 2);
  p = WriteDigits(p, cs.day(), 2);
  *p++ = ' ';
  p = WriteDigits(p, cs.hour(), 2);
  *p++ = ':';
  p = WriteDigits(p, cs.minute(), 2);
  *p++ = ':';
  p = WriteDigits(p, cs.second(), 2);
  *p++ = '.';
  p = WriteDigits(p, micros, 6);
  *p++ = ' ';
  // The thread id, right-aligned in at least 7 columns.
  char digits[10];
  int count = 0;
  uint32_t id = data.thread_id;
  // The digits come out last first and are written back in reverse below. The loop runs at least
  // once so that id 0 prints as "0"; id 1234 gets three spaces in front. A 32-bit id has at most
  // 10 digits.
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  for (int pad = count; pad < 7; ++pad) *p++ = ' ';
  while (count > 0) *p++ = digits[--count];
  *p++ = ' ';
  if (!data.base_filename.empty()) {
    std::memcpy(p, data.base_filename.data(), data.base_filename.size());
    p += data.base_filename.size();
  }
  *p++ = ':';
  // Also writes a terminating zero, which the following bracket overwrites.
  p = absl::numbers_internal::FastIntToBuffer(data.line, p);
  *p++ = ']';
  *p++ = ' ';
  return static_cast<size_t>(p - out);
}

}  // namespace

// Empty when the message has its prefix turned off. Otherwise the string is sized to the upper
// bound first and then cut to the length written.
std::string FormatLogPrefix(const LogMessageData& data) {
  std::string prefix;
  if (!data.prefix) return prefix;
  prefix.resize(data.base_filename.size() + kMaxPrefixOverhead);
  prefix.resize(WriteLogPrefix(data, &prefix[0]));
  return prefix;
}

std::string FormatLogMessage(const LogMessageData& data) {
  std::string message = FormatLogPrefix(data);
  message.append(data.text.data(), data.text.size());
  return message;
}

// `subsecond` must be less than one second: 1.5 seconds would print seven digits where six belong.
std::string FormatLogLine(int severity, absl::CivilSecond time, absl::Duration subsecond,
                          uint32_t thread_id, absl::string_view file, int line,
                          absl::string_view text) {
  return absl::StrFormat("%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] %s",
                         LogSeverityName(severity)[0], time.month(), time.day(), time.hour(),
                         time.minute(), time.second(), absl::ToInt64Microseconds(subsecond),
                         thread_id, file, line, text);
}

void WriteToStderrAndDebugger(absl::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // The view need not end in a zero, and WriteToDebugger takes a C string.
  const std::string copy(text);
  orbin::port::WriteToDebugger(copy.c_str());
}

// Arms --log_backtrace_at; until then its trigger is ignored. The function returned is empty, so a
// caller must test it before calling it.
std::function<void()> InitBaseLogging() {
  GetVModuleState();
  backtrace_trigger_enabled.store(true, std::memory_order_relaxed);
  return nullptr;
}

void LoggingStartupHook(int) {}
void ReportFatalUsageError(absl::string_view) {}

// Lists TMPDIR first, then the two fixed directories, keeping those that exist. Each ends in a
// slash: "/scratch" becomes "/scratch/". Duplicates are not removed, so TMPDIR=/tmp lists "/tmp/"
// twice.
std::vector<std::string> GetExistingTempDirectories() {
  std::vector<std::string> candidates;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') {
    std::string dir = tmpdir;
    if (dir.back() != '/') dir.push_back('/');
    candidates.push_back(dir);
  }
  candidates.push_back("/tmp/");
  candidates.push_back("/var/tmp/");
  std::vector<std::string> existing;
  for (std::string& dir : candidates) {
    if (orbin::port::PathExists(dir)) existing.push_back(std::move(dir));
  }
  return existing;
}

// Asks the system once and keeps the answer. A separate `known` marks that, so an answer of 0 is
// kept as well.
uint64_t TotalPhysicalMemory() {
  static absl::Mutex* const mutex = new absl::Mutex();
  static uint64_t total = 0;
  static bool known = false;
  absl::MutexLock lock(mutex);
  if (!known) {
    total = orbin::port::PhysicalMemoryBytes();
    known = true;
  }
  return total;
}

// Generated by the build from Debian's tzdata.
extern const unsigned char kEmbeddedZoneInfoData[];
extern const size_t kEmbeddedZoneInfoSize;

const EmbeddedZoneInfoEntry* EmbeddedZoneInfo() {
  static const EmbeddedZoneInfoEntry entries[] = {
      {"America/Los_Angeles", reinterpret_cast<const char*>(kEmbeddedZoneInfoData),
       kEmbeddedZoneInfoSize}};
  return entries;
}

// Must equal the number of rows in EmbeddedZoneInfo's table, which carries no end mark.
int EmbeddedZoneInfoCount() { return 1; }

// ---------------------------------------------------------------------------
// Raw logging hooks.

namespace {

std::atomic<bool> flags_parsed{false};
// Null until InitRawLogTimeZone has run; the prefix hook then prints plain seconds instead of a
// date.
std::atomic<const absl::TimeZone*> raw_log_time_zone{nullptr};

bool RawLogPrefixAdapter(absl::LogSeverity severity, const char* file, int line, char** buffer,
                         int* size) {
  return RawLogPrefixHook(static_cast<int>(severity), file, line, buffer, size);
}

void InternalLogAdapter(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  InternalLog(static_cast<int>(severity), file, line, message);
}

}  // namespace

// The release store pairs with the acquire load in FlagsParsed: a thread that sees true also sees
// what was written before this call.
void SetFlagsParsed() { flags_parsed.store(true, std::memory_order_release); }
bool FlagsParsed() { return flags_parsed.load(std::memory_order_acquire); }

// The first call installs the zone; a later or losing one deletes its own copy. The installed zone
// is never freed, because the hook reads the pointer without a lock.
void InitRawLogTimeZone() {
  const absl::TimeZone* expected = nullptr;
  auto* zone = new absl::TimeZone(absl::LocalTimeZone());
  if (!raw_log_time_zone.compare_exchange_strong(expected, zone)) delete zone;
}

// Returns false to suppress a raw line. A line is dropped when nothing sends it to stderr, the
// flags are parsed and it is at most a WARNING: with --logtostderr off and a threshold of 2, a
// warning is dropped after parsing but written before it. It reads atomic copies because a flag
// lookup might lock.
bool RawLogPrefixHook(int severity, const char* file, int line, char** buffer, int* size) {
  if (!logtostderr_copy.load(std::memory_order_relaxed) &&
      severity < stderrthreshold_copy.load(std::memory_order_relaxed) &&
      !alsologtostderr_copy.load(std::memory_order_relaxed) && FlagsParsed() &&
      severity <= base_logging::WARNING) {
    return false;
  }
  if (severity <= base_logging::INFO && silent_init_copy.load(std::memory_order_relaxed)) {
    return false;
  }

  const absl::Time now = LogClockNow();
  const int64_t micros_since_epoch = absl::ToUnixMicros(now);
  const int32_t seconds = static_cast<int32_t>(micros_since_epoch / 1000000);
  const int micros = static_cast<int>(micros_since_epoch % 1000000);
  // Without a zone the date, hour and minute stay 0 and the whole count of seconds stands in the
  // seconds' place, as in "0000 00:00:1700000000".
  int month = 0, day = 0, hour = 0, minute = 0, second = seconds;
  if (const absl::TimeZone* zone = raw_log_time_zone.load(std::memory_order_acquire)) {
    const absl::CivilSecond cs = absl::ToCivilSecond(absl::FromUnixSeconds(seconds), *zone);
    month = cs.month();
    day = cs.day();
    hour = cs.hour();
    minute = cs.minute();
    second = cs.second();
  }
  const char* base = file == nullptr ? "" : file;
  for (const char* p = base; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  const int written = absl::SNPrintF(*buffer, static_cast<size_t>(*size),
                                     "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: ",
                                     LogSeverityName(severity)[0], month, day, hour, minute,
                                     second, micros, CurrentThreadId(), base, line);
  // SNPrintF returns the length the full text needs, so a larger number means that the prefix was
  // cut. The caller's pointer and size are then left as they were; on success both move past the
  // prefix and the message text follows it.
  if (written < 0 || written > *size) return false;
  *buffer += written;
  *size -= written;
  return true;
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  DumpStack(1, &WriteToStderr, nullptr);
  std::abort();
}

void InstallRawLogHooks() {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&RawLogPrefixAdapter);
  absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
  absl::raw_logging_internal::RegisterInternalLogFunction(&InternalLogAdapter);
}

namespace {
// Installs the hooks during static initialization. Raw lines written by static initializers that
// run earlier do not pass through them.
const bool raw_log_hooks_installed = (InstallRawLogHooks(), true);
}  // namespace

// ---------------------------------------------------------------------------
// Occasional logging.

bool LogEveryNState::ShouldLog(uint32_t n) {
  // Keeps the remainder below from dividing by zero. With n = 3 the calls 1, 4 and 7 log.
  if (n == 0) return false;
  return counter_++ % n == 0;
}

bool LogFirstNState::ShouldLog(int32_t n) {
  // The counter stops at n, so it cannot wrap round and start logging again. An n of 0 or less
  // logs nothing.
  if (static_cast<int64_t>(counter_) >= n) return false;
  ++counter_;
  return true;
}

bool LogEveryPow2State::ShouldLog() {
  const uint32_t value = ++counter_;
  // A power of two has a single bit set: 4 & 3 is 0, so call 4 logs, while 6 & 5 is 4, so call 6
  // does not.
  return (value & (value - 1)) == 0;
}

bool LogEveryNSecState::ShouldLog(double seconds) {
  ++counter_;
  const int64_t now = absl::base_internal::CycleClock::Now();
  int64_t next = next_log_time_cycles_.load(std::memory_order_relaxed);
  // A failed exchange reloads `next`. If another thread has just moved it into the future, the
  // loop ends and this call stays silent, so one thread logs per period. The new period counts
  // from now, not from the old deadline.
  while (next < now) {
    const int64_t wanted =
        now + static_cast<int64_t>(absl::base_internal::CycleClock::Frequency() * seconds);
    if (next_log_time_cycles_.compare_exchange_weak(next, wanted, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// CHECK_op text.

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(new std::ostringstream) {
  // Keeps the host's locale from adding separators to the numbers: 1234 must not become "1,234".
  stream_->imbue(std::locale::classic());
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

// Completes the text begun in the constructor. The caller writes the first operand, calls ForVar2,
// writes the second and then calls this, giving for example "a == b (3 vs. 4)". The caller owns
// the string.
std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  return new std::string(stream_->str());
}

namespace {

// Printable ASCII appears in quotes, everything else as a number: a newline gives "char value 10".
void WriteCharOperand(std::ostream* os, int byte_value, const char* kind) {
  if (byte_value >= 32 && byte_value <= 126) {
    (*os) << "'" << static_cast<char>(byte_value) << "'";
  } else {
    (*os) << kind << " value " << byte_value;
  }
}

}  // namespace

void MakeCheckOpValueString(std::ostream* os, char v) {
  // Goes through unsigned char, so a char holding -1 prints 255 whether or not the platform's char
  // is signed; the signed char version prints -1.
  WriteCharOperand(os, static_cast<unsigned char>(v), "char");
}
void MakeCheckOpValueString(std::ostream* os, signed char v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << static_cast<char>(v) << "'";
  } else {
    (*os) << "signed char value " << static_cast<int>(v);
  }
}
void MakeCheckOpValueString(std::ostream* os, unsigned char v) {
  WriteCharOperand(os, v, "unsigned char");
}
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t) { (*os) << "(null)"; }
// Streaming a null character pointer is undefined behaviour, hence the replacement text.
void MakeCheckOpValueString(std::ostream* os, const char* v) {
  (*os) << (v == nullptr ? "(null)" : v);
}
// Prints the characters rather than the address.
void MakeCheckOpValueString(std::ostream* os, const signed char* v) {
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream* os, const unsigned char* v) {
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream* os, char* v) {
  MakeCheckOpValueString(os, static_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream* os, const void* v) {
  if (v == nullptr) {
    (*os) << "(null)";
  } else {
    (*os) << v;
  }
}

namespace {

// The caller owns the string. A null operand appears as empty text, not as "(null)".
std::string* StrOpFailure(const char* s1, const char* s2, const char* exprtext) {
  return new std::string(absl::StrCat(exprtext, " (", s1 == nullptr ? "" : s1, " vs. ",
                                      s2 == nullptr ? "" : s2, ")"));
}

// Two nulls are equal, and a null differs from every string, including an empty one.
bool StrEqual(const char* s1, const char* s2, bool ignore_case) {
  if (s1 == s2) return true;
  if (s1 == nullptr || s2 == nullptr) return false;
  return ignore_case ? absl::EqualsIgnoreCase(s1, s2) : std::strcmp(s1, s2) == 0;
}

}  // namespace

// In these four functions a null result means that the check holds; otherwise the result is the
// failure text.
std::string* Check_STREQImpl(const char* s1, const char* s2, const char* exprtext) {
  return StrEqual(s1, s2, false) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
// Two nulls, or the same pointer twice, count as equal and so fail this check.
std::string* Check_STRNEImpl(const char* s1, const char* s2, const char* exprtext) {
  return s1 != s2 && !StrEqual(s1, s2, false) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
std::string* Check_STRCASEEQImpl(const char* s1, const char* s2, const char* exprtext) {
  return StrEqual(s1, s2, true) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
std::string* Check_STRCASENEImpl(const char* s1, const char* s2, const char* exprtext) {
  return s1 != s2 && !StrEqual(s1, s2, true) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
