// Name packing for a kernel-level event tracer, which carries 16-bit numbers
// where the program has names and 32-bit values.
//
// PackNameTo16 hashes a name to 16 bits and announces each number the first
// time the process uses it, on standard error and in the log:
//   PackNameTo16 34850;abc
// so a reader of the trace can map numbers back to names. The flags
// --rpc_add_skelvo_clear_once and --rpc_add_skelvo_set_once forget or mark
// every number at the next call, then switch themselves off.
#ifndef BASE_TRACECONTEXT_SKELVO_H_
#define BASE_TRACECONTEXT_SKELVO_H_

#include <atomic>
#include <cstdint>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(bool, rpc_add_skelvo_annotations);
ABSL_DECLARE_FLAG(bool, rpc_add_skelvo_clear_once);
ABSL_DECLARE_FLAG(bool, rpc_add_skelvo_set_once);

// The value of --rpc_add_skelvo_annotations, for the remote-call layer to read
// without the flag library.
extern std::atomic<bool> rpc_add_skelvo_annotations_enabled;

// h = rotl16(h, 5) ^ byte over the name's bytes; announced once per number.
uint16_t PackNameTo16(absl::string_view name);

// Values below 0x6000 travel unchanged; larger ones as a 5-bit exponent, the
// three bits below the top bit, and the exact low byte (always >= 0x7400).
uint16_t PackValueTo16(uint32_t value);
uint32_t UnpackValueFrom16(uint16_t packed);
inline uint16_t PackLow16(uint32_t value) { return static_cast<uint16_t>(value); }

#endif  // BASE_TRACECONTEXT_SKELVO_H_
