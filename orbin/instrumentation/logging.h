// The process-wide logger and the log statement.
//
// Every statement site reads its level through a pointer to a level cell
// that it looks up once, on its first execution, from the base name of its
// source file. A site whose file matches no per-file pattern holds the
// default-level cell and so follows every later change of the default.
//
// Example:
//   ORBIN_LOG(kInfo) << "Connected to " << host << " after " << tries
//                    << " tries";
//
// Lines go to the instrumentation provider that the host installed, with a
// prefix naming the thread and the code location and with credentials
// masked, or to standard error when there is none.
#ifndef ORBIN_INSTRUMENTATION_LOGGING_H_
#define ORBIN_INSTRUMENTATION_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/string_view.h"
#include "orbin/instrumentation/instrumentation.h"
#include "orbin/instrumentation/location.h"

namespace orbin {

// A level cell: lives for the whole process, holds a LogLevel value.
using LogLevelCell = std::atomic<int32_t>;

class Logger {
 public:
  Logger() = delete;

  // Points the logger at `provider`, creating the logger if needed. Only a
  // weak handle is kept: once the host drops the provider, lines go to
  // standard error again. An empty handle sends them there at once.
  static void Initialize(std::shared_ptr<InstrumentationProvider> provider);

  // Destroys the logger with its per-file levels. Later use warns on
  // standard error until Initialize creates a new one.
  // REQUIRES: no other thread logs or changes levels meanwhile.
  static void Cleanup();

  // The default level, used by files that no per-file pattern decides.
  static void SetGlobalLogLevel(LogLevel level);
  static LogLevel GetGlobalLogLevel();

  // Per-file levels by glob pattern ("?" one character, "*" any run) over
  // the file's base name up to its first ".". The last matching pattern
  // decides; kUnassigned makes matching files follow the default level.
  // The pattern "*" alone sets (or, cleared, resets to kInfo) the default.
  // A site keeps the level it saw on its first execution.
  static void SetLogLevel(const std::string& pattern, LogLevel level);
  static void ClearLogLevel(const std::string& pattern);

  // Delivers one statement. Failures of the provider stay inside: the line
  // then goes to standard error. So does a statement the provider's own code
  // makes on this thread while it takes a line: it never reaches the
  // provider again.
  static void Emit(LogLevel severity, const Location& location,
                   absl::string_view message,
                   const std::vector<absl::string_view>& safe_spans);

  // Masks the values of credentials and tokens as "<Redacted>": those after
  // the names it knows, and the values held in SecretValues wherever they
  // stand.
  static void RedactSensitiveText(std::string* text);

  // Stores `delivering` as whether this thread is handing a line to the
  // provider, and returns what it was. A provider whose delivery may run
  // other stacks on the thread (a host that switches greenlets) clears it
  // for the delivery and tells its own statements apart itself.
  static bool ExchangeDelivering(bool delivering);
};

// The level cell for statements of `file` (a base name; null gives the
// default cell). Never null.
const LogLevelCell* GetFileLogLevel(const char* file);

// Whether `address` lies in a range registered as safe to log unmasked.
bool IsInSafeRange(const void* address);

// One log statement: collects its text and hands it to the logger when it
// is destroyed at the end of the site's expression.
class LogStatement {
 public:
  // REQUIRES: `location` outlives the statement.
  LogStatement(LogLevel severity, const Location& location);
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;
  ~LogStatement();

  // Text pieces; a piece that lies in a safe range is remembered as such.
  LogStatement& operator<<(absl::string_view piece);

  // Any other value is written with the stream's own formatting.
  template <typename T,
            typename = std::enable_if_t<
                !std::is_convertible<const T&, absl::string_view>::value>>
  LogStatement& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }

  std::ostream& stream() { return *stream_; }

 private:
  struct Span {
    size_t start;
    size_t length;
  };

  const Location* location_;
  LogLevel severity_;
  std::unique_ptr<std::ostringstream> stream_;
  std::vector<Span> spans_;
};

namespace internal {

inline bool LogLevelPasses(const LogLevelCell* cell, LogLevel severity) {
  return cell->load(std::memory_order_relaxed) <=
         static_cast<int32_t>(severity);
}

}  // namespace internal
}  // namespace orbin

// The calling site's level cell, looked up once per site.
#define ORBIN_LOG_SITE_LEVEL()                                  \
  ([]() -> const ::orbin::LogLevelCell* {                       \
    static const ::orbin::LogLevelCell* const orbin_site_cell = \
        ::orbin::GetFileLogLevel(__FILE_NAME__);                \
    return orbin_site_cell;                                     \
  }())

// Whether a statement of `severity` (kFine, kInfo or kError) at this site
// would be written.
#define ORBIN_LOG_IS_ON(severity)                        \
  ::orbin::internal::LogLevelPasses(ORBIN_LOG_SITE_LEVEL(), \
                                    ::orbin::LogLevel::severity)

// Starts a log statement of `severity` (kFine, kInfo or kError). When the
// site's level filters it out, nothing after it is evaluated.
#define ORBIN_LOG(severity)         \
  switch (0)                        \
  case 0:                           \
  default:                          \
    if (!ORBIN_LOG_IS_ON(severity)) {     \
    } else                            \
      ::orbin::LogStatement(::orbin::LogLevel::severity, ORBIN_HERE)

#endif  // ORBIN_INSTRUMENTATION_LOGGING_H_
