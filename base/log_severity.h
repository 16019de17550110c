// Log severities: the scale every base log message carries.
//
// A severity is a plain int: INFO 0, WARNING 1, ERROR 2, FATAL 3. Where one is
// stored or used as an index it is normalised first: below INFO counts as
// INFO, above FATAL as ERROR.
#ifndef BASE_LOG_SEVERITY_H_
#define BASE_LOG_SEVERITY_H_

namespace base_logging {

constexpr int INFO = 0;
constexpr int WARNING = 1;
constexpr int ERROR = 2;
constexpr int FATAL = 3;
constexpr int NUM_SEVERITIES = 4;

// FATAL in debug builds, ERROR in release builds.
#ifdef NDEBUG
constexpr int DFATAL = ERROR;
#else
constexpr int DFATAL = FATAL;
#endif

}  // namespace base_logging

// "INFO", "WARNING", "ERROR" or "FATAL"; "UNKNOWN" for any other number.
const char* LogSeverityName(int severity);

// Negative -> INFO, above FATAL -> ERROR, 0 to 3 unchanged.
constexpr int NormalizeLogSeverity(int severity) {
  return severity < base_logging::INFO    ? base_logging::INFO
         : severity > base_logging::FATAL ? base_logging::ERROR
                                          : severity;
}

#endif  // BASE_LOG_SEVERITY_H_
