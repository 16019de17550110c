/*
 * Turns names and 32-bit values into 16-bit numbers and prints which number stands for which name.
 * A name is hashed, pending one-shot flags are applied to a process-wide bitmap with one bit per
 * number, and the name is announced if its bit was still clear. Values take a separate path that
 * keeps no state.
 */
#include "base/tracecontext-skelvo.h"

#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/numeric/bits.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "port/stderr.h"

#define BASE_FLAG_MODULE "base/tracecontext-skelvo"
#include "base/flag_module.inc"

std::atomic<bool> rpc_add_skelvo_annotations_enabled{false};

ABSL_FLAG(bool, rpc_add_skelvo_annotations, false,
          "Make extra system calls when sending and receiving messages so that skelvo can easily "
          "get timestamps for message activity. Put each new hash/name into stderr once.")
    .OnUpdate([] {
      rpc_add_skelvo_annotations_enabled.store(absl::GetFlag(FLAGS_rpc_add_skelvo_annotations),
                                               std::memory_order_relaxed);
    });
ABSL_FLAG(bool, rpc_add_skelvo_clear_once, true, "Clear all new hash/name bits.");
ABSL_FLAG(bool, rpc_add_skelvo_set_once, false, "Set all new hash/name bits.");
ABSL_RETIRED_FLAG(bool, tracer_debug_refcounts, false, "retired");

namespace {

constexpr int kNameBits = 1 << 16;
constexpr int kWords = kNameBits / 32;

// Which numbers have been announced. Two threads announcing one new name at
// once may both print it; neither loses another's bit.
std::atomic<uint32_t> announced[kWords];

void Announce(const std::string& line) {
  const std::string with_newline = line + "\n";
  orbin::port::WriteToStderrRaw(with_newline.data(), with_newline.size());
  ABSL_INTERNAL_LOG(INFO, line);
}

void FillBitmap(uint32_t word) {
  for (std::atomic<uint32_t>& bits : announced) bits.store(word, std::memory_order_relaxed);
}

}  // namespace

uint16_t PackNameTo16(absl::string_view name) {
  uint16_t h = 0;
  for (const char c : name) {
    // The unsigned cast keeps bytes above 0x7F from sign-extending into the high bits. For abc, h
    // runs 0x61, 0x0C42, 0x8822 (34850).
    h = static_cast<uint16_t>(absl::rotl(h, 5) ^ static_cast<unsigned char>(c));
  }
  // On by default, so the first call normally announces a clear. With both flags on, the clear
  // runs first and the bitmap ends up full.
  if (absl::GetFlag(FLAGS_rpc_add_skelvo_clear_once)) {
    Announce("PackNameTo16=clear once");
    FillBitmap(0);
    absl::SetFlag(&FLAGS_rpc_add_skelvo_clear_once, false);
  }
  if (absl::GetFlag(FLAGS_rpc_add_skelvo_set_once)) {
    Announce("PackNameTo16=set once");
    FillBitmap(~uint32_t{0});
    absl::SetFlag(&FLAGS_rpc_add_skelvo_set_once, false);
  }
  const uint32_t bit = uint32_t{1} << (h % 32);
  // fetch_or returns the old word, so of several threads racing on a clear bit, one sees it clear
  // and announces. Names with equal hashes share a bit, and the later ones stay silent.
  if (announced[h / 32].fetch_or(bit, std::memory_order_relaxed) & bit) return h;
  Announce(absl::StrCat("PackNameTo16 ", h, ";", name));
  return h;
}

uint16_t PackValueTo16(uint32_t value) {
  if (value < 0x6000) return static_cast<uint16_t>(value);
  const int e = 31 - absl::countl_zero(value);  // 14 to 31
  // 0x6123 has e = 14 and next bits 4: 0x7000 | 0x400 | 0x23 = 0x7423. As e - 3 is at least 11,
  // those bits never overlap the low byte.
  return static_cast<uint16_t>((e << 11) | (((value >> (e - 3)) & 7) << 8) | (value & 0xFF));
}

uint32_t UnpackValueFrom16(uint16_t packed) {
  if (packed < 0x6000) return packed;
  return ((((packed >> 8) & 7u) | 8u) << ((packed >> 11) - 3)) | (packed & 0xFFu);
}
