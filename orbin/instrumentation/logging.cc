#include "orbin/instrumentation/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "orbin/instrumentation/secret_values.h"
#include "orbin/threading/thread_identity.h"
#include "re2/re2.h"

namespace orbin {
namespace {

LogLevelCell g_default_level{static_cast<int32_t>(LogLevel::kInfo)};

// Sites that received one of these keep its level for good.
const LogLevelCell g_fixed_levels[] = {
    LogLevelCell{static_cast<int32_t>(LogLevel::kFine)},
    LogLevelCell{static_cast<int32_t>(LogLevel::kInfo)},
    LogLevelCell{static_cast<int32_t>(LogLevel::kError)},
    LogLevelCell{static_cast<int32_t>(LogLevel::kNone)},
};

struct LoggerInstance {
  std::weak_ptr<InstrumentationProvider> provider;
  absl::Mutex mutex;
  std::vector<std::pair<std::string, LogLevel>> patterns
      ABSL_GUARDED_BY(mutex);
};

std::atomic<LoggerInstance*> g_instance{nullptr};
absl::once_flag g_instance_once;

void WarnUsedAfterCleanup() {
  std::fputs("WARNING: Orbin Logger is used after Cleanup!\n", stderr);
  std::fflush(stderr);
}

// The instance, created on first use; null (after a warning) once Cleanup
// destroyed it.
LoggerInstance* UseInstance() {
  absl::call_once(g_instance_once,
                  [] { g_instance.store(new LoggerInstance()); });
  LoggerInstance* instance = g_instance.load();
  if (instance == nullptr) WarnUsedAfterCleanup();
  return instance;
}

// "?" matches one character, "*" any run; a star that is not the pattern's
// last character never faces an empty rest of the name.
bool GlobMatches(absl::string_view pattern, absl::string_view name) {
  if (pattern.empty()) return name.empty();
  for (size_t i = 0;; ++i) {
    if (i >= name.size()) {
      return pattern.size() - i == 1 && pattern[i] == '*';
    }
    const char p = pattern[i];
    if (p == '?' || p == name[i]) {
      if (i + 1 == pattern.size()) return i + 1 == name.size();
      continue;
    }
    if (p != '*') return false;
    if (i + 1 == pattern.size()) return true;
    const absl::string_view rest = pattern.substr(i + 1);
    for (size_t j = i; j < name.size(); ++j) {
      if (GlobMatches(rest, name.substr(j))) return true;
    }
    return false;
  }
}

const LogLevelCell* FixedCell(LogLevel level) {
  return &g_fixed_levels[static_cast<int32_t>(level)];
}

std::string FormatLine(const Location& location, absl::string_view message) {
  const std::string label = CurrentContextLabel();
  std::string line;
  line.reserve(64 + message.size());
  absl::StrAppend(&line, "[", CurrentThreadId(), ":", CurrentThreadName(),
                  "]");
  if (!label.empty()) absl::StrAppend(&line, "[", label, "]");
  absl::StrAppend(&line, " ",
                  location.file_name ? location.file_name : "", ":");
  if (location.line != 0) absl::StrAppend(&line, location.line, ":");
  absl::StrAppend(&line,
                  location.function_name ? location.function_name : "", " ",
                  message);
  Logger::RedactSensitiveText(&line);
  return line;
}

void WriteToStderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Set on a thread while the logger hands a line to the provider. A line
// that the provider's own code logs meanwhile (it calls back into native
// code, or formatting its error does) goes to standard error instead:
// handing it to the provider again could recurse without end.
thread_local bool delivering_to_provider = false;

class ScopedDelivery {
 public:
  ScopedDelivery() : outer_(std::exchange(delivering_to_provider, true)) {}
  ~ScopedDelivery() { delivering_to_provider = outer_; }
  ScopedDelivery(const ScopedDelivery&) = delete;
  ScopedDelivery& operator=(const ScopedDelivery&) = delete;

 private:
  const bool outer_;
};

// A provider that fails must not take the line, or the statement's site,
// down with it.
void ReportDeliveryFailure(const char* what, const std::string& line) {
  std::fprintf(stderr,
               "WARNING: Orbin Logger could not deliver a line to the "
               "instrumentation provider: %s\n",
               what);
  WriteToStderr(line);
}

}  // namespace

void Logger::Initialize(std::shared_ptr<InstrumentationProvider> provider) {
  LoggerInstance* instance = UseInstance();
  if (instance == nullptr) {
    instance = new LoggerInstance();
    g_instance.store(instance);
  }
  instance->provider = provider;
}

void Logger::Cleanup() { delete g_instance.exchange(nullptr); }

void Logger::SetGlobalLogLevel(LogLevel level) {
  g_default_level.store(static_cast<int32_t>(level));
}

LogLevel Logger::GetGlobalLogLevel() {
  return static_cast<LogLevel>(g_default_level.load());
}

void Logger::SetLogLevel(const std::string& pattern, LogLevel level) {
  LoggerInstance* instance = UseInstance();
  if (instance == nullptr) return;
  if (pattern == "*") {
    SetGlobalLogLevel(level);
    return;
  }
  absl::MutexLock lock(&instance->mutex);
  instance->patterns.emplace_back(pattern, level);
}

void Logger::ClearLogLevel(const std::string& pattern) {
  LoggerInstance* instance = UseInstance();
  if (instance == nullptr) return;
  if (pattern == "*") {
    SetGlobalLogLevel(LogLevel::kInfo);
    return;
  }
  absl::MutexLock lock(&instance->mutex);
  auto& patterns = instance->patterns;
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                [&](const auto& entry) {
                                  return entry.first == pattern;
                                }),
                 patterns.end());
}

const LogLevelCell* GetFileLogLevel(const char* file) {
  LoggerInstance* instance = UseInstance();
  // A site first reached while the logger is down must still follow the
  // default level once the logger is back, not stay at FINE for good.
  if (instance == nullptr || file == nullptr) return &g_default_level;
  absl::string_view name(file);
  name = name.substr(0, name.find('.'));
  LogLevel decided = LogLevel::kUnassigned;
  {
    absl::MutexLock lock(&instance->mutex);
    for (const auto& [pattern, level] : instance->patterns) {
      if (GlobMatches(pattern, name)) decided = level;
    }
  }
  const int32_t index = static_cast<int32_t>(decided);
  if (index < 0 || index > static_cast<int32_t>(LogLevel::kNone)) {
    return &g_default_level;
  }
  return FixedCell(decided);
}

void Logger::Emit(LogLevel severity, const Location& location,
                  absl::string_view message,
                  const std::vector<absl::string_view>& safe_spans) {
  LoggerInstance* instance = UseInstance();
  if (instance == nullptr) return;
  std::shared_ptr<InstrumentationProvider> provider =
      delivering_to_provider ? nullptr : instance->provider.lock();
  if (provider == nullptr) {
    WriteToStderr(FormatLine(location, message));
    return;
  }
  const ScopedDelivery delivery;
  if (provider->log_format == InstrumentationProvider::kStructured) {
    try {
      provider->LogStructured(severity, location,
                              StructuredLogRecord{message, safe_spans});
    } catch (const std::exception& e) {
      ReportDeliveryFailure(e.what(), FormatLine(location, message));
    } catch (...) {
      ReportDeliveryFailure("unknown error", FormatLine(location, message));
    }
    return;
  }
  if (provider->log_format != InstrumentationProvider::kFormattedLines) return;
  const std::string line = FormatLine(location, message);
  auto buffer = std::make_unique<char[]>(line.size() + 1);
  std::memcpy(buffer.get(), line.c_str(), line.size() + 1);
  try {
    provider->Log(severity, std::move(buffer), line.size());
  } catch (const std::exception& e) {
    ReportDeliveryFailure(e.what(), line);
  } catch (...) {
    ReportDeliveryFailure("unknown error", line);
  }
}

bool Logger::ExchangeDelivering(bool delivering) {
  return std::exchange(delivering_to_provider, delivering);
}

namespace {

// Whether `text` holds a header name that the header rule masks the value
// of, followed by ":" (a quote may close the name first). Colons are few in
// most lines, so this look spares most lines the rule's whole pass.
bool MayHoldSecretHeader(absl::string_view text) {
  static constexpr absl::string_view kNames[] = {"authorization", "x-varn-api-key"};
  for (size_t colon = text.find(':'); colon != absl::string_view::npos;
       colon = text.find(':', colon + 1)) {
    size_t name_end = colon;
    if (name_end > 0 && (text[name_end - 1] == '\'' || text[name_end - 1] == '"')) --name_end;
    for (const absl::string_view name : kNames) {
      if (name_end >= name.size() &&
          absl::EqualsIgnoreCase(text.substr(name_end - name.size(), name.size()), name)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void Logger::RedactSensitiveText(std::string* text) {
  // A value given as `name=value`, bare or quoted, ends at a separator, a
  // quote or a backslash (a program's rendering of a byte string).
  static const RE2* const kParameter = new RE2(
      "((?:access_token=|refresh_token=|client_secret=|client_id=|resourcekey=|"
      "code_challenge=|code_verifier=|state=|token=)['\"]?)"
      "(\\s*)(.*?)([&\\s'\"\\\\]|$)");
  // A header may appear as a header or in a program's rendering of one (a
  // dict's repr): "Authorization: Corvauth id:secret",
  // "'X-Varn-Api-Key': 'key'". Its value (which may hold spaces) is masked
  // to its end: the line's, a quote's or a backslash's; an Authorization
  // value keeps its scheme.
  static const RE2* const kHeader = new RE2(
      "((?i:authorization)['\"]?:\\s*['\"]?(?:[A-Za-z]+\\s+)?|"
      "(?i:x-varn-api-key)['\"]?:\\s*['\"]?)"
      "[^'\"\\\\\\r\\n]+");
  if (MayHoldSecretHeader(*text)) RE2::GlobalReplace(text, *kHeader, "\\1<Redacted>");
  RE2::GlobalReplace(text, *kParameter, "\\1\\2<Redacted>\\4");
  // The values the program holds, whatever names or quotes stand around them.
  SecretValues::MaskIn(text);
}

bool IsInSafeRange(const void* address) {
  struct Range {
    uintptr_t start;
    size_t length;
  };
  // Sorted by start. Nothing registers ranges yet, so every piece is masked
  // with the rest of its line.
  static const std::vector<Range>* const ranges = new std::vector<Range>();
  const auto a = reinterpret_cast<uintptr_t>(address);
  auto it = std::upper_bound(
      ranges->begin(), ranges->end(), a,
      [](uintptr_t x, const Range& r) { return x < r.start + r.length; });
  return it != ranges->end() && it->start <= a;
}

LogStatement::LogStatement(LogLevel severity, const Location& location)
    : location_(&location),
      severity_(severity),
      stream_(std::make_unique<std::ostringstream>()) {
  *stream_ << std::boolalpha;
}

LogStatement& LogStatement::operator<<(absl::string_view piece) {
  if (!piece.empty() && IsInSafeRange(piece.data())) {
    spans_.push_back({static_cast<size_t>(stream_->tellp()), piece.size()});
  }
  stream_->write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return *this;
}

LogStatement::~LogStatement() {
  try {
    const std::string text = stream_->str();
    std::vector<absl::string_view> spans;
    spans.reserve(spans_.size());
    for (const Span& span : spans_) {
      spans.emplace_back(text.data() + span.start, span.length);
    }
    Logger::Emit(severity_, *location_, text, spans);
  } catch (...) {
    // Nothing may escape into the site's code; the logger already reported
    // what it could.
  }
}

}  // namespace orbin
