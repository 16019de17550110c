// Protobuf's own log lines (invalid UTF-8 in a string field, parse errors,
// its CHECK failures) go through the base log, with its prefix and routing.

#include <string>

#include "base/logging.h"
#include "google/protobuf/stubs/logging.h"

namespace {

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  // Protobuf's levels are INFO 0, WARNING 1, ERROR 2, FATAL 3, the base scale;
  // like Abseil's, its fatal messages end the process once delivered.
  InternalLog(static_cast<int>(level), filename, line, message);
}

const bool protobuf_log_handler_installed =
    (google::protobuf::SetLogHandler(&ProtobufLogHandler), true);

}  // namespace
