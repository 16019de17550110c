/*
 * Captures return addresses with backtrace into a fixed local array and copies the wanted range to
 * the caller, while the warm-up makes one throwaway capture because the first backtrace call may
 * load a library.
 */
#include "port/stack_trace.h"

#include <execinfo.h>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"

namespace orbin {
namespace port {

namespace {
constexpr int kMaxCapturedFrames = 256;
}  // namespace

// Must stay out of line: if it were inlined, frames[0] would be the caller's frame and get
// skipped.
ABSL_ATTRIBUTE_NOINLINE int UnwindStack(void** pcs, int* sizes, int max_depth, int skip_count,
                                        const void*, int* min_dropped_frames) {
  void* frames[kMaxCapturedFrames];
  const int captured = backtrace(frames, kMaxCapturedFrames);
  // frames[0] is this function's own frame.
  const int first = skip_count + 1;
  // With 20 frames captured and a skip_count of 2, first is 3 and 17 are available; a max_depth of
  // 10 then copies 10 and reports 7 dropped. Frames beyond the 256 captured are not counted, so
  // that number is a lower bound.
  const int available = captured > first ? captured - first : 0;
  const int depth = available < max_depth ? available : (max_depth > 0 ? max_depth : 0);
  for (int i = 0; i < depth; ++i) {
    pcs[i] = frames[first + i];
    if (sizes != nullptr) sizes[i] = 0;
  }
  if (min_dropped_frames != nullptr) *min_dropped_frames = available - depth;
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return depth;
}

void WarmUpStackUnwinder() {
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace port
}  // namespace orbin
