#include "port/breakpoint.h"

#include <signal.h>

namespace port {

void BreakpointTrap() { raise(SIGTRAP); }

}  // namespace port
