// Capturing the call stack from the unwind tables.
//
// Debian's Abseil walks frame pointers, which code built with optimisation
// does not keep; the unwinder here reads the DWARF unwind tables instead, so
// failure dumps show every frame.
#ifndef ORBIN_PORT_STACK_TRACE_H_
#define ORBIN_PORT_STACK_TRACE_H_

namespace orbin {
namespace port {

// Has Abseil's signature for a stack unwinder (absl::SetStackUnwinder):
// fills up to `max_depth` return addresses of the caller's stack, leaving out
// this function's frame and `skip_count` more; frame sizes, when asked for,
// are 0 (unknown). `*min_dropped_frames`, when asked for, gets the number of
// frames beyond `max_depth`. `context` is not read.
int UnwindStack(void** pcs, int* sizes, int max_depth, int skip_count, const void* context,
                int* min_dropped_frames);

// Loads the unwinder's own library ahead of need, so a capture on a failure
// path allocates nothing.
void WarmUpStackUnwinder();

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_STACK_TRACE_H_
