/*
 * Turns stacks into text and passes it line by line to a writer function with its argument, so one
 * dump routine can serve stderr, a stream, a file or a string. Addresses come from a walk of the
 * calling thread or from the caller, are formatted one frame at a time in local buffers, and after
 * a walk that prints may also go raw to a URL callback. Flags set the frame limit and whether
 * symbols are looked up. The unwinder behind the walks is installed during static initialisation.
 */
#include "base/examine_stack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "absl/base/optimization.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "port/stack_trace.h"
#include "port/stderr.h"

#define BASE_FLAG_MODULE "base/examine_stack"
#include "base/flag_module.inc"

namespace {
// Copy of --symbolize_stacktrace that dumping code can read without going through the flag. It
// starts at the flag's default and is refreshed by OnUpdate; relaxed order is enough because no
// other data depends on it.
std::atomic<bool> symbolize_stacktrace_copy{true};
}  // namespace

ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
          "dump");
ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
          "Dump*StackTrace() functions)")
    .OnUpdate([] {
      symbolize_stacktrace_copy.store(absl::GetFlag(FLAGS_symbolize_stacktrace),
                                      std::memory_order_relaxed);
    });
ABSL_FLAG(bool, skip_address_map, false, "Skip the address map in the tombstone");
ABSL_FLAG(int32_t, dump_stack_frames_limit, 64,
          "Maximum number of stack frames to print. Caution: increasing the default may cause "
          "timeout during stack printing. You may need to adjust --stacktrace_timeout and/or set "
          "--alarm_on_failure=no.");

namespace {

constexpr int kMaxFrames = 64;
constexpr int kSymbolizedLineSize = 1024;
constexpr int kPlainLineSize = 100;
constexpr int kSymbolSize = 1024;
// Minimum width passed to %*p, which keeps the address column aligned.
constexpr int kAddressWidth = 18;

std::atomic<StackTraceUrlCallback> url_callback{nullptr};

// Abseil's own unwinder follows frame pointers, which optimised code lacks.
const bool stack_unwinder_installed = [] {
  // Runs as a dynamic initialiser, so a dump taken earlier in start-up still uses Abseil's own
  // unwinder. The bool only gives the lambda a reason to run.
  orbin::port::WarmUpStackUnwinder();
  absl::SetStackUnwinder(&orbin::port::UnwindStack);
  return true;
}();

bool SymbolizeOn() { return symbolize_stacktrace_copy.load(std::memory_order_relaxed); }

// Symbol of the instruction that made the call: `pc` - 1 first, then `pc`.
void SymbolOf(void* pc, bool try_pc_itself, char* symbol) {
  // A return address is the byte after the call. If a function fills 0x1000 to 0x1fff and ends in
  // a call, that address is 0x2000, already the next function, while 0x1fff gives the right one.
  // Trying `pc` itself helps when it is a function's first byte.
  if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, kSymbolSize)) return;
  if (try_pc_itself && absl::Symbolize(pc, symbol, kSymbolSize)) return;
  std::strcpy(symbol, "(unknown)");
}

void WriteFrameLine(const char* prefix, void* pc, StackLineWriter writer, void* arg) {
  if (SymbolizeOn()) {
    // Together the two buffers take 2 KB of stack per call, which matters to a caller on a small
    // stack. snprintf cuts a line that does not fit.
    char symbol[kSymbolSize];
    SymbolOf(pc, /*try_pc_itself=*/true, symbol);
    char line[kSymbolizedLineSize];
    std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", prefix, kAddressWidth, pc, symbol);
    writer(line, arg);
  } else {
    char line[kPlainLineSize];
    std::snprintf(line, sizeof(line), "%s@ %*p\n", prefix, kAddressWidth, pc);
    writer(line, arg);
  }
}

int FrameLimit() {
  const int32_t flag = absl::GetFlag(FLAGS_dump_stack_frames_limit);
  // A flag of 100 gives 64 and one of 10 gives 10, so the result never exceeds the address array.
  // Zero and negative values pass through; DumpStack takes them as no frames.
  return std::min(flag, kMaxFrames);
}

}  // namespace

void WriteToStderr(const char* line, void*) {
  orbin::port::WriteToStderrRaw(line, std::strlen(line));
}

// `arg` must have been a std::ostream* when it became void*. A std::stringstream* has to be
// converted first, because the cast back cannot adjust the address.
void WriteToStream(const char* line, void* arg) { *static_cast<std::ostream*>(arg) << line; }

void WriteToFile(const char* line, void* arg) {
  std::fwrite(line, std::strlen(line), 1, static_cast<std::FILE*>(arg));
}

void WriteToString(const char* line, void* arg) { static_cast<std::string*>(arg)->append(line); }

namespace base {
void SetStackTraceUrlCallback(StackTraceUrlCallback callback) {
  url_callback.store(callback, std::memory_order_relaxed);
}
StackTraceUrlCallback GetStackTraceUrlCallback() {
  return url_callback.load(std::memory_order_relaxed);
}
}  // namespace base

ABSL_ATTRIBUTE_NOINLINE void DumpStack(int32_t skip, StackLineWriter writer, void* arg) {
  void* pcs[kMaxFrames];
  const int limit = FrameLimit();
  // The extra 1 leaves out DumpStack's own frame, so skip 0 starts at its caller. That count holds
  // only while this function keeps a real frame, hence NOINLINE and the tail-call block at the
  // end.
  const int depth = limit > 0 ? absl::GetStackTrace(pcs, limit, skip + 1) : 0;
  for (int i = 0; i < depth; ++i) WriteFrameLine("    ", pcs[i], writer, arg);
  // Called even when no frame was taken, so a callback has to cope with a depth of 0.
  if (StackTraceUrlCallback callback = base::GetStackTraceUrlCallback()) {
    callback(pcs, depth, writer, arg);
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

// Prints addresses that were collected beforehand, so neither the frame limit nor the URL callback
// applies here. A null `pc` leaves out the PC line.
void DumpPCAndStack(void* pc, void* const* frames, int32_t count, StackLineWriter writer,
                    void* arg) {
  if (pc != nullptr) WriteFrameLine("PC: ", pc, writer, arg);
  for (int32_t i = 0; i < count; ++i) WriteFrameLine("    ", frames[i], writer, arg);
}

ABSL_ATTRIBUTE_NOINLINE void DumpPCAndFrameSizesAndStack(const void* /*context*/,
                                                         StackLineWriter writer, void* arg) {
  // The context's program counter is not read on this platform.
  void* const pc = nullptr;
  // Slot 0 is reserved for the program counter, so that it and the frames can go to the callback
  // as one array. Frames therefore start at pcs[1] while sizes start at 0: frame i is pcs[i + 1]
  // with sizes[i].
  void* pcs[kMaxFrames + 1];
  int sizes[kMaxFrames + 1];
  const int32_t flag = absl::GetFlag(FLAGS_dump_stack_frames_limit);
  // One less than the flag, and at most 63: 64 and 100 both give 63, 10 gives 9, and 1 gives 0,
  // which skips the walk.
  const int limit = flag <= kMaxFrames ? flag - 1 : kMaxFrames - 1;
  // Must start at 0, since a skipped walk never writes to it and it is tested below.
  int dropped = 0;
  const int depth = limit > 0 ? absl::GetStackFramesWithContext(pcs + 1, sizes, limit, 1,
                                                                  nullptr, &dropped)
                              : 0;
  // Read once, so a flag change halfway cannot mix two line layouts in one dump.
  const bool symbolize = SymbolizeOn();
  for (int i = 0; i < depth; ++i) {
    void* frame = pcs[i + 1];
    char line[kSymbolizedLineSize];
    if (symbolize) {
      char symbol[kSymbolSize];
      SymbolOf(frame, /*try_pc_itself=*/false, symbol);
      if (sizes[i] > 0) {
        std::snprintf(line, sizeof(line), "%s@ %*p  %9d  %s\n", "    ", kAddressWidth, frame,
                      sizes[i], symbol);
      } else {
        std::snprintf(line, sizeof(line), "%s@ %*p  (unknown)  %s\n", "    ", kAddressWidth,
                      frame, symbol);
      }
    } else if (sizes[i] > 0) {
      std::snprintf(line, kPlainLineSize, "%s@ %*p  %9d\n", "    ", kAddressWidth, frame,
                    sizes[i]);
    } else {
      std::snprintf(line, kPlainLineSize, "%s@ %*p  (unknown)\n", "    ", kAddressWidth, frame);
    }
    writer(line, arg);
  }
  if (dropped > 0) {
    char line[kPlainLineSize];
    std::snprintf(line, sizeof(line), "    @ ... and at least %d more frames\n", dropped);
    writer(line, arg);
  }
  if (StackTraceUrlCallback callback = base::GetStackTraceUrlCallback()) {
    if (pc != nullptr) {
      pcs[0] = pc;
      callback(pcs, depth + 1, writer, arg);
    } else {
      callback(pcs + 1, depth, writer, arg);
    }
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackText() {
  std::string text = "Stack trace:\n";
  // Skip 1 leaves this function out too, so the text begins with its caller.
  DumpStack(1, &WriteToString, &text);
  return text;
}

ABSL_ATTRIBUTE_NOINLINE int32_t CaptureStack(StackRecord* record, int32_t skip) {
  // Stores at most 32 addresses whatever the frame limit flag says, so the record's array needs
  // room for that many. As in DumpStack, the extra 1 hides this function's own frame.
  record->depth = absl::GetStackTrace(record->addresses, 32, skip + 1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return record->depth;
}

void DumpRegisters(const void*, StackLineWriter writer, void* arg) {
  writer("Register dump on this platform in not yet supported\n", arg);
}
