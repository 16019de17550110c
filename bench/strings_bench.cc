// Text utilities against their baselines in the same run: number formatting
// against snprintf("%.17g"), number reading against strtod, escape decoding against memcpy of the same
// bytes, the skip-table search against memmem.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "strings/escaping.h"
#include "strings/faststringmatcher.h"
#include "strings/numbers.h"

namespace {

// Values of every magnitude, as a text printer meets them.
std::vector<double> SampleDoubles() {
  // The fixed seed restarts the same sequence on every call, so the formatting rows and the
  // reading rows all work on the same inputs.
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> mantissa(1, 10);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> values;
  // The count is a power of two because the rows pick their input with `i++ & 1023`: index 1024
  // wraps to 0. With fewer values that mask would reach past the end of the vector.
  for (int i = 0; i < 1024; ++i) {
    // Drawing the exponent separately spreads the values evenly over the powers of ten; a mantissa
    // of 4.2 with exponent -3 gives 0.0042.
    values.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
    if (i % 4 == 0) values.back() = static_cast<int>(values.back() * 1000) / 1000.0;
  }
  return values;
}

void BM_FormatDouble(benchmark::State& state) {
  const std::vector<double> values = SampleDoubles();
  char buffer[kFastToBufferSize];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatDoubleInto(values[i++ & 1023], buffer));
  }
}
BENCHMARK(BM_FormatDouble);

void BM_FormatFloat(benchmark::State& state) {
  const std::vector<double> values = SampleDoubles();
  char buffer[kFastToBufferSize];
  size_t i = 0;
  for (auto _ : state) {
    // The largest sample stays below 1e31 and the smallest nonzero ones near 1e-30, both inside
    // float's normal range, so the narrowing loses digits but not magnitude.
    benchmark::DoNotOptimize(FormatFloatInto(static_cast<float>(values[i++ & 1023]), buffer));
  }
}
BENCHMARK(BM_FormatFloat);

void BM_Snprintf17g(benchmark::State& state) {
  const std::vector<double> values = SampleDoubles();
  char buffer[kFastToBufferSize];
  size_t i = 0;
  for (auto _ : state) {
    // Seventeen significant digits are enough to read any double back exactly.
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "%.17g", values[i++ & 1023]));
  }
}
BENCHMARK(BM_Snprintf17g);

// Reading numbers through the "C" locale object, against the bare strtod
// that follows whatever locale is current.
std::vector<std::string> SampleDoubleTexts() {
  std::vector<std::string> texts;
  // One text per value in the same order, which keeps the 1024 entries that the readers' mask
  // relies on.
  for (const double value : SampleDoubles()) texts.push_back(FormatDouble(value));
  return texts;
}

void BM_ReadDoubleOr(benchmark::State& state) {
  const std::vector<std::string> texts = SampleDoubleTexts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReadDoubleOr(texts[i++ & 1023].c_str(), 0));
}
BENCHMARK(BM_ReadDoubleOr);

void BM_Strtod(benchmark::State& state) {
  const std::vector<std::string> texts = SampleDoubleTexts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod(texts[i++ & 1023].c_str(), nullptr));
}
BENCHMARK(BM_Strtod);

// 64 KiB of text with an escape sequence about every 16 bytes.
std::string EscapedText() {
  static const char* const kPieces[] = {"plain text here ", "tab\\t", "\\x41\\101", "\\u00e9 ",
                                        "quote\\\"", "more plain words"};
  std::mt19937 random(17);
  std::string text;
  while (text.size() < 64 * 1024) text += kPieces[random() % 6];
  return text;
}

void BM_DecodeCEscapes(benchmark::State& state) {
  const std::string text = EscapedText();
  // Every escape in the text is longer than the bytes it stands for, so the source length plus one
  // holds the result and a terminating NUL.
  std::vector<char> out(text.size() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeCEscapes(text.c_str(), out.data()));
  }
  // Throughput counts source bytes, not decoded ones, which puts this row in the same unit as the
  // memcpy row.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_DecodeCEscapes);

void BM_MemcpyEscapedText(benchmark::State& state) {
  const std::string text = EscapedText();
  std::vector<char> out(text.size() + 1);
  for (auto _ : state) {
    std::memcpy(out.data(), text.c_str(), text.size() + 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_MemcpyEscapedText);

// 1 MiB of lower-case letters and blanks with the pattern planted 64 times.
std::string SearchText(const std::string& pattern) {
  std::mt19937 random(17);
  std::string text;
  while (text.size() < (1 << 20)) {
    // Of the 27 outcomes, 0 to 25 become the letters a to z and 26 becomes a blank.
    const int r = random() % 27;
    text.push_back(r == 26 ? ' ' : static_cast<char>('a' + r));
  }
  // Replacing equal lengths keeps the text's size, and the bound on the offset keeps each plant
  // whole. Plants may overlap, and "fuzz" can also arise by chance, at about one position in 27^4
  // = 531,441, so the number of matches need not be 64.
  for (int i = 0; i < 64; ++i) text.replace(random() % (text.size() - pattern.size()), pattern.size(), pattern);
  return text;
}

const std::string& Pattern(int64_t length) {
  static const std::string kShort = "fuzz";
  static const std::string kLong = "the quick brown fox jumps over it";
  // Any length other than 4 selects the long pattern, which has 33 characters, so the registered
  // arguments 4 and 33 are the true lengths. A new argument needs its own string here.
  return length == 4 ? kShort : kLong;
}

void BM_SkipTableMatcher(benchmark::State& state) {
  const std::string& pattern = Pattern(state.range(0));
  const std::string text = SearchText(pattern);
  // Built once before the loop, so preparing the matcher is not part of the timed search.
  const SkipTableMatcher matcher(pattern);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.FindAllOccurrences(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SkipTableMatcher)->Arg(4)->Arg(33);

void BM_Memmem(benchmark::State& state) {
  const std::string& pattern = Pattern(state.range(0));
  const std::string text = SearchText(pattern);
  for (auto _ : state) {
    std::vector<size_t> matches;
    const char* start = text.data();
    const char* const end = text.data() + text.size();
    while (const void* found = memmem(start, end - start, pattern.data(), pattern.size())) {
      const char* at = static_cast<const char*>(found);
      matches.push_back(at - text.data());
      // Stepping one byte past the start of a match, not past its end, also finds overlapping
      // matches: "aa" in "aaa" is found at 0 and 1.
      start = at + 1;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Memmem)->Arg(4)->Arg(33);

}  // namespace
