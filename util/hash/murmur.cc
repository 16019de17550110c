/*
 * Hashes input as little-endian 64-bit words, with a multiply-and-shift step per word, a simpler
 * step for a tail of 1 to 7 bytes, and a final mix. The one-shot, streaming and 128-bit forms
 * share the absorbing steps and put the total length into the starting state. The stream holds
 * back an incomplete word, so its words fall at the same offsets as in the one-shot hash however
 * the input is split.
 */
#include "util/hash/murmur.h"

#include "absl/base/internal/endian.h"

namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr int kShift = 47;
constexpr uint64_t kGolden = 0x9e3779b97f4a7835ULL;

// The 1 to 7 bytes of a tail as a little-endian value.
uint64_t LoadTail(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

uint64_t AbsorbWord(uint64_t h, uint64_t k) {
  k *= kMul;
  k ^= k >> kShift;
  k *= kMul;
  return (h ^ k) * kMul;
}

uint64_t AbsorbTail(uint64_t h, uint64_t tail) { return (h ^ tail) * kMul; }

uint64_t Finalize(uint64_t h) {
  h ^= h >> kShift;
  h *= kMul;
  return h ^ (h >> kShift);
}

}  // namespace

uint64_t Murmur64(const char* data, size_t length, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint64_t h = seed ^ (length * kMul);
  for (const unsigned char* end = p + (length & ~size_t{7}); p != end; p += 8) {
    h = AbsorbWord(h, absl::little_endian::Load64(p));
  }
  if (length & 7) h = AbsorbTail(h, LoadTail(p, length & 7));
  return Finalize(h);
}

void Murmur64Stream::Init(uint64_t seed, uint64_t total_length) {
  h_ = seed ^ (total_length * kMul);
  pending_ = 0;
  pending_count_ = 0;
}

void Murmur64Stream::Update(const char* data, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (pending_count_ + length < 8) {
    // Still no whole word. The new bytes go just above the pending ones, where pending_ is zero,
    // so OR is enough to join them.
    pending_ |= LoadTail(p, length) << (8 * pending_count_);
    pending_count_ += static_cast<int32_t>(length);
    return;
  }
  if (pending_count_ > 0) {
    // With 3 bytes pending and 7 arriving, fill is 5: one word is absorbed and the other 2 bytes
    // become the new pending tail.
    const size_t fill = 8 - pending_count_;
    h_ = AbsorbWord(h_, pending_ | LoadTail(p, fill) << (8 * pending_count_));
    p += fill;
    length -= fill;
  }
  for (; length >= 8; p += 8, length -= 8) h_ = AbsorbWord(h_, absl::little_endian::Load64(p));
  pending_ = LoadTail(p, length);
  pending_count_ = static_cast<int32_t>(length);
}

uint64_t Murmur64Stream::Finish() const {
  // Tests the count and not pending_, because a tail of zero bytes must still go through
  // AbsorbTail's multiplication.
  return Finalize(pending_count_ > 0 ? AbsorbTail(h_, pending_) : h_);
}

Uint128Pair Murmur128(const char* data, size_t length, Uint128Pair seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint64_t h = (length * kMul) ^ seed.high;
  uint64_t acc = seed.low;
  for (const unsigned char* end = p + (length & ~size_t{7}); p != end; p += 8) {
    h = AbsorbWord(h, absl::little_endian::Load64(p));
    acc ^= h;
  }
  if (length & 7) {
    h = AbsorbTail(h, LoadTail(p, length & 7));
    acc ^= h;
  }
  // d ^ (d >> kShift) below equals Finalize(h); the steps are written out here because d also
  // feeds the high half.
  const uint64_t d = (h ^ (h >> kShift)) * kMul;
  const uint64_t y = (acc ^ d) * kGolden;
  return Uint128Pair{d ^ (d >> kShift), (y ^ (y >> kShift)) * kGolden};
}

uint64_t MixTwo64(uint64_t u, uint64_t v) {
  const uint64_t t = u * kMul + v * 0x0228876a7198b743ULL;
  return t + ((~t) >> kShift);
}
