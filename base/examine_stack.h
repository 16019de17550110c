// Failure stack dumps: the current call stack, or given program counters, as
// text lines handed one by one to a writer callback.
//
// Frame lines read "    @ <address right-aligned in 18 columns>  <symbol>\n";
// the program counter of a failure reads "PC: @ ...". Dumps allocate nothing
// (addresses and line buffers live on the stack), so they can run on the
// FATAL path; CurrentStackText and WriteToString allocate.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(bool, skip_address_map);
ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);

// Receives one NUL-terminated line and the caller's argument.
using StackLineWriter = void (*)(const char* line, void* arg);

// The writers: stderr with a raw write (errno preserved), a std::ostream*,
// a FILE* (one fwrite per line) and a std::string* (appends).
void WriteToStderr(const char* line, void* arg);
void WriteToStream(const char* line, void* arg);
void WriteToFile(const char* line, void* arg);
void WriteToString(const char* line, void* arg);

// Called after every DumpStack and DumpPCAndFrameSizesAndStack with the
// dumped addresses, so it can add lines of its own.
using StackTraceUrlCallback = void (*)(void* const* pcs, int32_t count, StackLineWriter writer,
                                       void* arg);

namespace base {
// Set once, normally at load; no lock.
void SetStackTraceUrlCallback(StackTraceUrlCallback callback);
StackTraceUrlCallback GetStackTraceUrlCallback();
}  // namespace base

// The current stack without this function's frame and `skip` more, at most
// min(--dump_stack_frames_limit, 64) frames, innermost first; then the link
// callback.
void DumpStack(int32_t skip, StackLineWriter writer, void* arg);

// A "PC: " line when `pc` is not null, then one line per given frame.
void DumpPCAndStack(void* pc, void* const* frames, int32_t count, StackLineWriter writer,
                    void* arg);

// The stack of a failure with frame sizes and a count of dropped frames.
// `context` is the machine context of a signal; its program counter is not
// read on this platform.
void DumpPCAndFrameSizesAndStack(const void* context, StackLineWriter writer, void* arg);

// "Stack trace:\n" and the lines of DumpStack, this frame left out.
std::string CurrentStackText();

struct StackRecord {
  int32_t depth = 0;
  void* addresses[32] = {};
};
// Fills `record` with up to 32 frames, skipping this function and `skip`
// more; returns the depth.
int32_t CaptureStack(StackRecord* record, int32_t skip);

// Writes that registers cannot be dumped here.
void DumpRegisters(const void* context, StackLineWriter writer, void* arg);

#endif  // BASE_EXAMINE_STACK_H_
