// UTF-8 well-formedness and case conversion speed. The well-formedness check
// runs beside a plain byte-at-a-time loop and ICU's own decoder on the same
// text, so the figures compare within one run.

#include <cstdint>
#include <string>

#include <unicode/utf8.h>

#include "benchmark/benchmark.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"

namespace {

// Text of `size` bytes made of characters of `width` bytes (whole characters
// only; ASCII fills what is left).
std::string TextOf(int width, int64_t size) {
  // Indexed by width - 1: the entries are U+0061, U+00E9, U+20AC and U+1F600, taking 1, 2, 3 and 4
  // bytes. A width outside 1 to 4 would read outside the array.
  static const char* const kSample[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string text;
  text.reserve(size);
  while (static_cast<int64_t>(text.size()) + width <= size) text += kSample[width - 1];
  // Only ever pads: for width 3 and size 64 the loop stops at 21 characters, 63 bytes, and one 'a'
  // is added.
  text.resize(size, 'a');
  return text;
}

// A straightforward validator: one character at a time, no ASCII skipping.
bool ByteLoopWellFormed(const std::string& text) {
  // Unsigned bytes are needed because plain char may be signed, and lead bytes would then compare
  // as negative.
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    int length;
    uint32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      // The smallest code point that needs this length; a smaller result means an overlong form.
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      min = 0x10000;
    } else {
      // Reached by stray continuation bytes 80 to BF, by C0 and C1, which could only start
      // overlong forms, and by F5 upwards, which would pass U+10FFFF.
      return false;
    }
    // Rejects a character cut off by the end of the text before its missing bytes are read.
    if (i + length > n) return false;
    // Keeps the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    uint32_t c = b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = c << 6 | (s[i + k] & 0x3F);
    }
    // Catches what the byte patterns let through: E0 80 80 decodes to 0, below 0x800; F4 90 80 80
    // passes U+10FFFF; ED A0 80 is the surrogate D800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool IcuWellFormed(const std::string& text) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // The macro itself advances i and sets c negative for an ill-formed sequence.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// The validator is a template argument, so each row calls it directly and not through a run-time
// pointer.
template <bool (*Check)(const std::string&)>
void BM_Check(benchmark::State& state) {
  const std::string text = TextOf(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(Check(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

bool OurWellFormed(const std::string& text) {
  return IsWellFormedUtf8(text.data(), static_cast<int>(text.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int width : {1, 2, 3, 4}) {
    for (int64_t size : {64, 4096, 1 << 20}) b->Args({width, size});
  }
  // The names follow the order in which BM_Check reads its ranges: width first, then bytes.
  b->ArgNames({"width", "bytes"});
}

BENCHMARK_TEMPLATE(BM_Check, OurWellFormed)->Name("BM_IsWellFormedUtf8")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_Check, ByteLoopWellFormed)->Name("BM_ByteLoopWellFormed")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_Check, IcuWellFormed)->Name("BM_IcuU8NextWellFormed")->Apply(Sizes);

// Mixed scripts: Latin with accents, Greek, Cyrillic, CJK and ASCII.
std::string MixedText(int64_t size) {
  const std::string piece =
      "The Quick \xC3\x89L\xC3\x89PHANT \xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 "
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE6\x9D\xB1\xE4\xBA\xAC ";
  // Grows by whole pieces so that no character is cut, and may therefore end a little above the
  // requested size.
  std::string text;
  while (static_cast<int64_t>(text.size()) < size) text += piece;
  return text;
}

template <std::string (*Convert)(absl::string_view)>
void BM_Convert(benchmark::State& state) {
  // The ASCII text is nothing but the letter a, so it is already in lower case, while upper-casing
  // has every byte to change.
  const std::string text = state.range(0) == 0 ? TextOf(1, 1 << 16) : MixedText(1 << 16);
  for (auto _ : state) benchmark::DoNotOptimize(Convert(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}

BENCHMARK_TEMPLATE(BM_Convert, ToLower)->Name("BM_ToLower")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Convert, ToUpper)->Name("BM_ToUpper")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Convert, FoldCase)->Name("BM_FoldCase")->Arg(0)->Arg(1);

}  // namespace
