// Guarded stacks for execution contexts.
//
// A stack is one private read-write mapping whose lowest page is made
// inaccessible, so running off the bottom faults at once instead of
// overwriting whatever lies below.

#ifndef PORT_STACK_H_
#define PORT_STACK_H_

#include <cstddef>
#include <string>

namespace orbin {
namespace port {

// The system's page size, read once per process.
size_t PageSize();

struct GuardedStack {
  void* base = nullptr;  // lowest address of the mapping (the guard page)
  size_t size = 0;       // whole mapping, guard page included
};

// Maps `size` bytes and turns the lowest page into a guard page. Both calls
// are checked: on failure nothing stays mapped, `*stack` is left empty and
// `*error` says which call failed and why.
// REQUIRES: size is a multiple of PageSize() and larger than one page.
bool AllocateGuardedStack(size_t size, GuardedStack* stack, std::string* error);

// Unmaps a stack from AllocateGuardedStack; an empty stack is ignored.
void FreeGuardedStack(GuardedStack* stack);

// Tests make the next allocations fail at the given step; the real system
// cannot be made to refuse a mapping or a protection change on demand.
enum class StackFailure { kNone, kMap, kGuard };
void SetStackFailureForTesting(StackFailure failure);

}  // namespace port
}  // namespace orbin

#endif  // PORT_STACK_H_
