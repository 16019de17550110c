// Varint encoding and decoding per value (items/second; ns per value is its
// inverse), and building Huffman lengths and codes for 2^16 symbols.
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "util/coding/huffcoding.h"
#include "util/coding/varint.h"

namespace {

// Values of every varint length, 1 to 10 bytes, in a fixed random order.
std::vector<uint64_t> MixedValues() {
  std::mt19937_64 rng(122);
  std::vector<uint64_t> values(4096);
  for (uint64_t& v : values) v = rng() >> (rng() % 64);
  return values;
}

void BM_AppendVarint64(benchmark::State& state) {
  const std::vector<uint64_t> values = MixedValues();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (uint64_t v : values) AppendVarint64(&out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_AppendVarint64);

void BM_WriteVarint64(benchmark::State& state) {
  const std::vector<uint64_t> values = MixedValues();
  std::string out(10 * values.size(), '\0');
  for (auto _ : state) {
    char* p = out.data();
    for (uint64_t v : values) p = WriteVarint64(p, v);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_WriteVarint64);

// Reads the whole stream with read(p, limit, &value), which returns the next p.
template <typename Read>
void BM_ReadVarints(benchmark::State& state, Read read) {
  const std::vector<uint64_t> values = MixedValues();
  std::string encoded;
  for (uint64_t v : values) AppendVarint64(&encoded, v);
  const char* limit = encoded.data() + encoded.size();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const char* p = encoded.data(); p != limit;) {
      uint64_t v;
      p = read(p, limit, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK_CAPTURE(BM_ReadVarints, WithLimit, ReadVarint64WithLimit);
// The unbounded reader, with the one-byte case handled by the caller.
BENCHMARK_CAPTURE(BM_ReadVarints, MultiByte, [](const char* p, const char*, uint64_t* v) {
  if (static_cast<unsigned char>(*p) < 128) {
    *v = static_cast<unsigned char>(*p);
    return p + 1;
  }
  return ReadVarint64MultiByte(p, v);
});

std::vector<int32_t> SymbolFrequencies() {
  std::mt19937_64 rng(127);
  std::vector<int32_t> frequencies(1 << 16);
  // Roughly Zipf-like: a few frequent symbols, a long tail.
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frequencies[i] = static_cast<int32_t>(1000000 / (1 + i) + rng() % 8);
  }
  return frequencies;
}

void BM_HuffmanLengths64KSymbols(benchmark::State& state) {
  const std::vector<int32_t> frequencies = SymbolFrequencies();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        HuffmanTable::FromFrequencies(frequencies.data(), frequencies.size(), 20));
  }
  state.SetItemsProcessed(state.iterations() * frequencies.size());
}
BENCHMARK(BM_HuffmanLengths64KSymbols)->Unit(benchmark::kMillisecond);

void BM_HuffmanCodes64KSymbols(benchmark::State& state) {
  const std::vector<int32_t> frequencies = SymbolFrequencies();
  const auto lengths = HuffmanTable::FromFrequencies(frequencies.data(), frequencies.size(), 20);
  HuffmanTable codes;
  for (auto _ : state) BuildHuffmanCodes(*lengths, &codes);
  state.SetItemsProcessed(state.iterations() * frequencies.size());
}
BENCHMARK(BM_HuffmanCodes64KSymbols)->Unit(benchmark::kMillisecond);

}  // namespace
