// The string hashes and fingerprints against the packaged FarmHash functions
// they build on, and the Murmur and prime-table hashes against memcpy of the
// same bytes, at 16 B, 256 B, 4 KiB and 1 MiB. Compare bytes/second within
// one run: the ratio holds on a noisy machine.
#include <cstring>
#include <random>
#include <string>

#include <farmhash.h>

#include "benchmark/benchmark.h"
#include "util/hash/fingerprint.h"
#include "util/hash/murmur.h"
#include "util/hash/prime_hash.h"
#include "util/hash/string_hash.h"

namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

template <typename Hash>
void BM_Hash(benchmark::State& state, Hash hash) {
  const std::string data = RandomBytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hash(data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_Memcpy(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  std::string copy(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

#define HASH_BENCHMARK(name, expression)                                               \
  BENCHMARK_CAPTURE(BM_Hash, name, [](const char* s, size_t n) { return expression; }) \
      ->Arg(16)                                                                        \
      ->Arg(256)                                                                       \
      ->Arg(4096)                                                                      \
      ->Arg(1 << 20)

// FarmHash-based hashes, each after the library function it is measured against.
HASH_BENCHMARK(FarmHashHash64, util::Hash64(s, n));
HASH_BENCHMARK(HashString64, HashString64(s, n));
HASH_BENCHMARK(FarmHashFingerprint64, util::Fingerprint64(s, n));
HASH_BENCHMARK(HashString64WithSeed, HashString64WithSeed(s, n, 17));
HASH_BENCHMARK(HashString64WithSeeds, HashString64WithSeeds(s, n, 17, 18));
HASH_BENCHMARK(FarmHashHash128WithSeed, util::Hash128WithSeed(s, n, util::Uint128(1, 2)));
HASH_BENCHMARK(HashString128, HashString128(s, n));
HASH_BENCHMARK(HashString128WithSeed, HashString128WithSeed(s, n, Uint128Pair{1, 2}));
HASH_BENCHMARK(FarmHashFingerprint32, util::Fingerprint32(s, n));
HASH_BENCHMARK(HashString32, HashString32(s, n));
HASH_BENCHMARK(FarmHashHash32WithSeed, util::Hash32WithSeed(s, n, 17));
HASH_BENCHMARK(HashString32WithSeed, HashString32WithSeed(s, n, 17));
HASH_BENCHMARK(StringFingerprint64, StringFingerprint64(s, n));

// Murmur and prime-table hashes against copying the bytes.
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);
HASH_BENCHMARK(Murmur64, Murmur64(s, n, 17));
HASH_BENCHMARK(Murmur128, Murmur128(s, n, Uint128Pair{1, 2}));
HASH_BENCHMARK(PrimeHash32, PrimeHash32(s, n, 17));
HASH_BENCHMARK(PrimeHash64, PrimeHash64(s, n, 17));
HASH_BENCHMARK(HashTo32, HashTo32(s, n));
HASH_BENCHMARK(PrimeFingerprint64, PrimeFingerprint64(s, n));

}  // namespace
