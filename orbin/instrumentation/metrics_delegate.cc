/*
 * Turns a broken invariant into up to three effects in a fixed order: the delegate's record of the
 * id, an error line, and a breakpoint trap.
 */
#include "orbin/instrumentation/metrics_delegate.h"

#include <ios>

#include "port/breakpoint.h"

namespace orbin {

void ReportAssertion(MetricsDelegate* delegate, uint32_t id,
                     absl::string_view condition, const Location& location,
                     const LogLevelCell* site_level) {
  if (delegate != nullptr) delegate->RecordAssertionId(id);
  if (internal::LogLevelPasses(site_level, LogLevel::kError)) {
    // Its destructor at the closing brace delivers the line, so it is out before any trap below.
    LogStatement statement(LogLevel::kError, location);
    statement << "Assertion failed (";
    std::ostream& stream = statement.stream();
    const std::ios_base::fmtflags flags = stream.flags();
    stream << "0x" << std::hex << std::uppercase << std::noshowbase << id;
    // Later values on this stream would otherwise print in uppercase hexadecimal.
    stream.flags(flags);
    statement << "): " << condition;
  }
  if (delegate != nullptr && delegate->break_on_assertion) {
    port::BreakpointTrap();
  }
}

}  // namespace orbin
