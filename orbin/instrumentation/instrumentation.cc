/*
 * Supplies the printable level names and a structured log hook that discards its input unless a
 * provider overrides it.
 */
#include "orbin/instrumentation/instrumentation.h"

namespace orbin {

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFine:
      return "FINE";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kNone:
      return "NONE";
    case LogLevel::kUnassigned:
      return "UNASSIGNED";
  }
  // A value cast from outside the enumerators, such as 7, matches no case and ends here.
  return "";
}

void InstrumentationProvider::LogStructured(LogLevel /*level*/,
                                            const Location& /*location*/,
                                            const StructuredLogRecord& /*record*/) {}

}  // namespace orbin
