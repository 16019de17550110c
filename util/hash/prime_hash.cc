/*
 * Gives the block hashes fixed-seed forms for byte strings and cords. A cord held in one piece
 * goes to the byte-string form, while a split one is fed chunk by chunk to Hasher32. Both paths
 * must keep the same seeds and remapping, or a cord's hash would depend on how it is split.
 */
#include "util/hash/prime_hash.h"

#include "util/hash/hasher.h"
#include "util/hash/prime_hash_internal.h"

using prime_hash_internal::kBlockSize32;
using prime_hash_internal::kBlockSize64;

namespace {

constexpr uint32_t kHashTo32Seed = 314159265;
constexpr uint32_t kFingerprintHighSeed = 2748;
constexpr uint32_t kFingerprintLowSeed = 3567;

// Hasher32::ResultTo32 makes the same replacement for split cords, so the two must change
// together.
uint32_t RemapTo32(uint32_t h) { return h == 0xffffffff ? 0xfffffffe : h; }

uint64_t CombineFingerprint(uint32_t high, uint32_t low) {
  const uint64_t f = static_cast<uint64_t>(high) << 32 | low;
  // Reached only with high 0 and low 0 or 1; the XOR keeps those two apart, as they differ in the
  // lowest bit.
  return f <= 1 ? f ^ 0x130f9bef94a0a928ULL : f;
}

}  // namespace

uint32_t PrimeHash32(const char* data, size_t length, uint32_t seed) {
  return prime_hash_internal::HashBlocks<uint32_t, kBlockSize32>(
      data, length, prime_hash_internal::kInitial32, seed);
}

uint64_t PrimeHash64(const char* data, size_t length, uint64_t seed) {
  return prime_hash_internal::HashBlocks<uint64_t, kBlockSize64>(
      data, length, prime_hash_internal::kInitial64, seed);
}

uint32_t HashTo32(const char* data, size_t length) {
  return RemapTo32(PrimeHash32(data, length, kHashTo32Seed));
}

uint32_t HashTo32(const absl::Cord& cord) {
  if (auto flat = cord.TryFlat()) return HashTo32(flat->data(), flat->size());
  Hasher32 hasher(kHashTo32Seed);
  for (absl::string_view chunk : cord.Chunks()) hasher.AddString(chunk.data(), chunk.size());
  return hasher.ResultTo32();
}

uint64_t PrimeFingerprint64(const char* data, size_t length) {
  return CombineFingerprint(PrimeHash32(data, length, kFingerprintHighSeed),
                            PrimeHash32(data, length, kFingerprintLowSeed));
}

uint64_t PrimeFingerprint64(const absl::Cord& cord) {
  if (auto flat = cord.TryFlat()) return PrimeFingerprint64(flat->data(), flat->size());
  Hasher32 high(kFingerprintHighSeed);
  Hasher32 low(kFingerprintLowSeed);
  for (absl::string_view chunk : cord.Chunks()) {
    high.AddString(chunk.data(), chunk.size());
    low.AddString(chunk.data(), chunk.size());
  }
  // Takes Result, not ResultTo32, because PrimeHash32 in the byte-string form leaves 0xffffffff
  // unchanged.
  return CombineFingerprint(high.Result(), low.Result());
}
