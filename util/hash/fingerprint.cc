/*
 * Maps a byte string to a 64-bit value by one of three routes, chosen by length: Murmur64 up to 32
 * bytes, two 32-byte halves up to 64, and a seven-word state fed with 64-byte chunks beyond that.
 * Each route's result is then mixed with the input's first and last words, and 0 and 1 are
 * remapped. The Cord entry point passes short input to the string one and drives the same state
 * for longer input, so both must keep the same set-up, chunk boundaries and final mix.
 */
#include "util/hash/fingerprint.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/endian.h"
#include "util/hash/murmur.h"

namespace {

constexpr uint64_t K0 = 0xa5b85c5e198ed849ULL;
constexpr uint64_t K1 = 0x8d58ac26afe12e47ULL;
constexpr uint64_t K2 = 0xc47b6e9e3a970ed3ULL;
constexpr uint64_t KMUL = 0x9ddfea08eb382d69ULL;
constexpr uint64_t kShortSeed = 0xec9b9ee68cf8f8ddULL;
constexpr size_t kChunkSize = 64;

uint64_t W(const char* p) { return absl::little_endian::Load64(p); }

uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

uint64_t ShiftMix(uint64_t z) { return z ^ (z >> 47); }

uint64_t Combine(uint64_t u, uint64_t v) {
  uint64_t z = (u + v) * KMUL;
  z = (z ^ (z >> 46) ^ v) * KMUL;
  return (z ^ (z >> 47)) * KMUL;
}

// 33 to 64 bytes: two 32-byte halves overlapping in the middle.
uint64_t Core33To64(const char* s, size_t n) {
  // Needs n >= 32, or s + n - 32 would point before the input. At n = 33 the second half starts at
  // byte 1 and shares 31 bytes with the first; at n = 64 they share none.
  const uint64_t z = W(s + 24);
  uint64_t a = W(s) + (n + W(s + n - 16)) * K0;
  uint64_t b = Rotl(a + z, 12);
  uint64_t c = Rotl(a, 27);
  a += W(s + 8);
  c += Rotl(a, 57);
  a += W(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotl(a, 33) + c;

  a = W(s + 16) + W(s + n - 32);
  const uint64_t z2 = W(s + n - 8);
  b = Rotl(a + z2, 12);
  c = Rotl(a, 27);
  a += W(s + n - 24);
  c += Rotl(a, 57);
  a += W(s + n - 16);
  const uint64_t wf = a + z2;
  const uint64_t ws = b + Rotl(a, 33) + c;

  const uint64_t r = ShiftMix((vf + ws) * K2 + (wf + vs) * K0);
  return ShiftMix(r * K0 + vs) * K2;
}

// More than 64 bytes: a state set up from the first word and the last 64
// bytes, then one round per 64-byte chunk from the start. The chunks stop
// before the last 1 to 64 bytes, which the set-up covers.
class LongCore {
 public:
  LongCore(uint64_t first_word, const char* last64, uint64_t n) {
    const char* t = last64;  // t + i holds byte n - 64 + i
    const uint64_t p = W(t + 48) ^ K1;
    const uint64_t q = W(t) + n;
    const uint64_t s1 = W(t + 8) + W(t + 16) + q;
    a_ = Rotl(s1, 41) + q + Rotl(W(t + 24) + p + q, 13);
    b_ = s1 + W(t + 24);
    const uint64_t u = n * K1 + W(t + 32);
    c_ = W(t + 48) + W(t + 40) + u;
    d_ = Rotl(c_, 41) + u + Rotl(K0 + W(t + 56) + u, 13);
    e_ = ShiftMix(a_) * K1 + (W(t + 8) ^ K0);
    f_ = Rotl(e_ + first_word, 25) * K1;
    // The last word joins c_ only now, because d_ above is built from the earlier c_.
    c_ += W(t + 56);
    g_ = Rotl(p, 31) * K1;
  }

  void AddChunk(const char* w) {
    // Saves e_, which f_ needs after e_ has been overwritten. Order matters throughout the round:
    // f_ and g_ read b_ as the previous round left it, before b_ is rebuilt from this chunk.
    const uint64_t h = e_;
    f_ = Rotl(f_ + g_ + b_ + W(w + 16), 27) * K1;
    g_ = Rotl(g_ + a_ + W(w + 48), 22) * K1;
    e_ = f_ ^ d_;
    g_ ^= b_;
    f_ = Rotl(h ^ c_, 31);
    a_ = a_ * K1 + W(w);
    c_ = Rotl(c_ + a_ + W(w + 24) + e_, 13);
    b_ = W(w + 16) + a_ + W(w + 8);
    a_ += Rotl(b_, 41) + c_;
    d_ += f_ + W(w + 32);
    const uint64_t t = Rotl(g_ + W(w + 56) + d_, 13);
    c_ = W(w + 48) + W(w + 40) + d_;
    d_ += Rotl(c_, 41) + t;
    b_ += W(w + 24);
    c_ += W(w + 56);
  }

  uint64_t Result() const {
    return Combine(f_ + Combine(d_, a_), ShiftMix(g_) * K1 + e_ + Combine(c_, b_));
  }

 private:
  uint64_t a_, b_, c_, d_, e_, f_, g_;
};

// Copies the (short) cord's bytes to out.
void CopyCordTo(const absl::Cord& cord, char* out) {
  for (absl::string_view piece : cord.Chunks()) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

// Bytes covered by whole chunks for an input of n > 64 bytes.
uint64_t ChunkedBytes(uint64_t n) { return (n - 1) / kChunkSize * kChunkSize; }

// Subtracting 2 wraps around: 0 becomes 2^64 - 2 and 1 becomes 2^64 - 1.
uint64_t Finish(uint64_t first_word, uint64_t last_word, uint64_t core) {
  const uint64_t f = Combine(first_word, last_word + core);
  return f <= 1 ? f - 2 : f;
}

}  // namespace

uint64_t StringFingerprint64(const char* data, size_t length) {
  // K0 fills in where there is no whole word to load, so a short input is not read out of bounds.
  // At exactly 8 bytes the last word would equal the first, so b stays K0; at 9 bytes it covers
  // bytes 1 to 8.
  const uint64_t a = length >= 8 ? W(data) : K0;
  const uint64_t b = length > 8 ? W(data + length - 8) : K0;
  uint64_t core;
  if (length <= 32) {
    core = Murmur64(data, length, kShortSeed);
  } else if (length <= 64) {
    core = Core33To64(data, length);
  } else {
    LongCore state(a, data + length - kChunkSize, length);
    // For 128 bytes this stops after 64, since 127 / 64 is 1; for 129 bytes it stops after 128.
    const char* const end = data + ChunkedBytes(length);
    for (const char* p = data; p != end; p += kChunkSize) state.AddChunk(p);
    core = state.Result();
  }
  return Finish(a, b, core);
}

uint64_t CordFingerprint64(const absl::Cord& cord) {
  const size_t length = cord.size();
  if (length <= kChunkSize) {
    if (auto flat = cord.TryFlat()) return StringFingerprint64(flat->data(), flat->size());
    char copy[kChunkSize];
    CopyCordTo(cord, copy);
    return StringFingerprint64(copy, length);
  }

  char first[8];
  CopyCordTo(cord.Subcord(0, 8), first);
  char last64[kChunkSize];
  CopyCordTo(cord.Subcord(length - kChunkSize, kChunkSize), last64);
  const uint64_t first_word = W(first);
  LongCore state(first_word, last64, length);

  // Chunks lying inside one piece are read in place; one that straddles
  // pieces is gathered into a fixed buffer.
  uint64_t remaining = ChunkedBytes(length);
  char straddling[kChunkSize];
  // Bytes gathered here still count in remaining, which drops only when a whole chunk is hashed
  // and so stays a multiple of 64.
  size_t gathered = 0;
  for (absl::string_view piece : cord.Chunks()) {
    if (remaining == 0) break;
    // Cuts the piece where the chunked range ends, allowing for bytes already gathered. With 100
    // bytes split as 1, 50 and 49 the range is 64 bytes: the first two pieces give 51, and the
    // third is cut to the 13 that complete the chunk.
    piece = piece.substr(0, std::min<uint64_t>(piece.size(), remaining - gathered));
    if (gathered > 0) {
      const size_t n = std::min(piece.size(), kChunkSize - gathered);
      std::memcpy(straddling + gathered, piece.data(), n);
      gathered += n;
      piece.remove_prefix(n);
      // The piece is used up but the chunk is not full. Falling through would reset gathered to 0
      // and lose the bytes held so far.
      if (gathered < kChunkSize) continue;
      state.AddChunk(straddling);
      remaining -= kChunkSize;
      gathered = 0;
    }
    for (; piece.size() >= kChunkSize; piece.remove_prefix(kChunkSize)) {
      state.AddChunk(piece.data());
      remaining -= kChunkSize;
    }
    // Fewer than 64 bytes are left, so they fit and begin the next gathered chunk.
    std::memcpy(straddling, piece.data(), piece.size());
    gathered = piece.size();
  }
  return Finish(first_word, W(last64 + kChunkSize - 8), state.Result());
}
