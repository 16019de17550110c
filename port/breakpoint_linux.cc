#include "port/breakpoint.h"

#include <signal.h>

namespace orbin {
namespace port {

void BreakpointTrap() { raise(SIGTRAP); }

}  // namespace port
}  // namespace orbin
