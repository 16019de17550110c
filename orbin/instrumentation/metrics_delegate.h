// The metrics hooks that the host implements, and the assertion report
// through which native code records a broken invariant and carries on.
#ifndef ORBIN_INSTRUMENTATION_METRICS_DELEGATE_H_
#define ORBIN_INSTRUMENTATION_METRICS_DELEGATE_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "orbin/instrumentation/location.h"
#include "orbin/instrumentation/logging.h"

namespace orbin {

// Every hook does nothing unless overridden. The interface is shared with
// the sync engine, whose hooks keep their places around the two that this
// module uses; the EngineHook slots stand for them.
class MetricsDelegate {
 public:
  virtual ~MetricsDelegate() = default;

  virtual void EngineHook01() {}
  virtual void EngineHook02() {}
  virtual void EngineHook03() {}
  virtual void EngineHook04() {}
  virtual void EngineHook05() {}
  virtual void EngineHook06() {}
  virtual void EngineHook07() {}
  virtual void EngineHook08() {}
  virtual void EngineHook09() {}
  virtual void EngineHook10() {}
  virtual void EngineHook11() {}
  virtual void EngineHook12() {}
  virtual void EngineHook13() {}
  virtual void EngineHook14() {}

  virtual void RecordAssertion(const Location& /*location*/) {}
  virtual void RecordAssertionId(uint32_t /*id*/) {}

  virtual void EngineHook15() {}
  virtual void EngineHook16() {}
  virtual void EngineHook17() {}
  virtual void EngineHook18() {}
  virtual void EngineHook19() {}
  virtual void EngineHook20() {}
  virtual void EngineHook21() {}
  virtual void EngineHook22() {}
  virtual void EngineHook23() {}
  virtual void EngineHook24() {}
  virtual void EngineHook25() {}
  virtual void EngineHook26() {}
  virtual void EngineHook27() {}
  virtual void EngineHook28() {}
  virtual void EngineHook29() {}
  virtual void EngineHook30() {}
  virtual void EngineHook31() {}
  virtual void EngineHook32() {}
  virtual void EngineHook33() {}
  virtual void EngineHook34() {}
  virtual void EngineHook35() {}
  virtual void EngineHook36() {}
  virtual void EngineHook37() {}
  virtual void EngineHook38() {}
  virtual void EngineHook39() {}
  virtual void EngineHook40() {}
  virtual void EngineHook41() {}
  virtual void EngineHook42() {}
  virtual void EngineHook43() {}
  virtual void EngineHook44() {}
  virtual void EngineHook45() {}
  virtual void EngineHook46() {}
  virtual void EngineHook47() {}
  virtual void EngineHook48() {}
  virtual void EngineHook49() {}
  virtual void EngineHook50() {}
  virtual void EngineHook51() {}
  virtual void EngineHook52() {}
  virtual void EngineHook53() {}
  virtual void EngineHook54() {}
  virtual void EngineHook55() {}
  virtual void EngineHook56() {}
  virtual void EngineHook57() {}
  virtual void EngineHook58() {}
  virtual void EngineHook59() {}
  virtual void EngineHook60() {}
  virtual void EngineHook61() {}
  virtual void EngineHook62() {}
  virtual void EngineHook63() {}
  virtual void EngineHook64() {}
  virtual void EngineHook65() {}
  virtual void EngineHook66() {}
  virtual void EngineHook67() {}
  virtual void EngineHook68() {}
  virtual void EngineHook69() {}
  virtual void EngineHook70() {}
  virtual void EngineHook71() {}
  virtual void EngineHook72() {}
  virtual void EngineHook73() {}
  virtual void EngineHook74() {}
  virtual void EngineHook75() {}
  virtual void EngineHook76() {}
  virtual void EngineHook77() {}
  virtual void EngineHook78() {}
  virtual void EngineHook79() {}
  virtual void EngineHook80() {}
  virtual void EngineHook81() {}
  virtual void EngineHook82() {}
  virtual void EngineHook83() {}
  virtual void EngineHook84() {}
  virtual void EngineHook85() {}
  virtual void EngineHook86() {}
  virtual void EngineHook87() {}
  virtual void EngineHook88() {}
  virtual void EngineHook89() {}

  // When set, every assertion report through this delegate ends in a
  // breakpoint trap.
  bool break_on_assertion = false;
};

// Reports a failed assertion: records `id` with `delegate` (may be null),
// logs "Assertion failed (0x<ID>): <condition>" at error level when
// `site_level` lets it through, and traps when the delegate asks for it.
// Returns normally; what follows is the caller's business. An exception
// from the delegate propagates and skips the rest of the report.
void ReportAssertion(MetricsDelegate* delegate, uint32_t id,
                     absl::string_view condition, const Location& location,
                     const LogLevelCell* site_level);

}  // namespace orbin

// Evaluates `condition`; when it is false, reports assertion `id` through
// `delegate` and the calling site's log level. Yields the condition's value,
// so a site can decide what to do after a failure.
//
// Example:
//   if (!ORBIN_ASSERT(metrics_, 0x3A41C002u, !CanReuseAuthData(data))) {
//     return;
//   }
#define ORBIN_ASSERT(delegate, id, condition)                             \
  (static_cast<bool>(condition)                                           \
       ? true                                                             \
       : (::orbin::ReportAssertion((delegate), (id), #condition,          \
                                   ORBIN_HERE, ORBIN_LOG_SITE_LEVEL()),   \
          false))

#endif  // ORBIN_INSTRUMENTATION_METRICS_DELEGATE_H_
