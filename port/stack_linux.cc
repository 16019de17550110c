/*
 * Maps memory for a stack and makes its lowest page inaccessible, so that overflowing the
 * downward-growing stack faults instead of reaching a neighbouring mapping. A scripted failure can
 * stand in for either system call, and it leaves through the same error paths as a real one. Each
 * allocation empties the caller's record first and fills it only after both calls succeed; freeing
 * unmaps what the record names.
 */
#include "port/stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "port/c_locale.h"

namespace orbin {
namespace port {
namespace {

// Process-wide, and in force for later allocations until it is set again.
std::atomic<StackFailure> scripted_failure{StackFailure::kNone};

// The error text is the C locale's, whatever language the host chose.
std::string CallError(const char* call, int error_number) {
  return std::string(call) + " failed: " + CLocaleStrerror(error_number);
}

}  // namespace

size_t PageSize() {
  static const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

bool AllocateGuardedStack(size_t size, GuardedStack* stack, std::string* error) {
  *stack = GuardedStack();
  const StackFailure failure = scripted_failure.load();

  void* base = failure == StackFailure::kMap
                   ? MAP_FAILED
                   : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    *error = CallError("mmap", failure == StackFailure::kMap ? ENOMEM : errno);
    return false;
  }
  const int guarded =
      failure == StackFailure::kGuard ? -1 : mprotect(base, PageSize(), PROT_NONE);
  if (guarded != 0) {
    *error = CallError("mprotect", failure == StackFailure::kGuard ? EACCES : errno);
    // The error text is built first, since munmap may change errno.
    munmap(base, size);
    return false;
  }
  // The base is the guard page itself, so size counts it: of 16384 bytes with 4096-byte pages,
  // 12288 are usable.
  stack->base = base;
  stack->size = size;
  return true;
}

void FreeGuardedStack(GuardedStack* stack) {
  // The record is emptied below, so freeing it again does nothing.
  if (stack->base != nullptr) munmap(stack->base, stack->size);
  *stack = GuardedStack();
}

void SetStackFailureForTesting(StackFailure failure) { scripted_failure.store(failure); }

}  // namespace port
}  // namespace orbin
