// Stopping in an attached debugger.
#ifndef PORT_BREAKPOINT_H_
#define PORT_BREAKPOINT_H_

namespace port {

// Executes a breakpoint trap (SIGTRAP on Linux). Without a debugger that
// handles it, the process ends.
void BreakpointTrap();

}  // namespace port

#endif  // PORT_BREAKPOINT_H_
