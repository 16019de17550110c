// Stopping in an attached debugger.
#ifndef ORBIN_PORT_BREAKPOINT_H_
#define ORBIN_PORT_BREAKPOINT_H_

namespace orbin {
namespace port {

// Executes a breakpoint trap (SIGTRAP on Linux). Without a debugger that
// handles it, the process ends.
void BreakpointTrap();

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_BREAKPOINT_H_
