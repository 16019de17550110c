/*
 * Packs bit fields into 64-bit words for a ByteEncoder and reads Elias gamma codes back. The
 * encoder gathers bits in pending_ and passes on each full word, so the tail reaches the bytes
 * only at Flush. The decoder loads up to eight bytes into word_ and shifts bits out at the bottom.
 * While the library loads, both run over 1 to 255 to fill gamma_table and check it.
 */
#include "util/coding/bitcoding.h"

#include <algorithm>

#include "absl/numeric/bits.h"
#include "base/logging.h"

namespace {

uint64_t LowBits(uint64_t value, int n) {
  // A shift by 64 would be undefined, so full width is handled apart.
  return n >= 64 ? value : value & ((uint64_t{1} << n) - 1);
}

uint64_t LoadLittleEndian(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// Entry v of the gamma table; filled once while the library loads.
uint32_t gamma_table[256];

}  // namespace

// With 60 bits pending and n = 10, the low 4 bits of value complete the word and the other 6 stay
// as value >> 4. With nothing left over the shift is skipped, as it could be by 64.
void BitEncoder::PutBits(uint64_t value, int n) {
  value = LowBits(value, n);
  pending_ |= value << pending_bits_;
  pending_bits_ += n;
  if (pending_bits_ >= 64) {
    PutWord(pending_);
    pending_bits_ -= 64;
    // The bits of value that did not fit in the word just written.
    pending_ = pending_bits_ > 0 ? value >> (n - pending_bits_) : 0;
  }
}

void BitEncoder::PutGamma(uint64_t v) {
  const int k = 63 - absl::countl_zero(v);
  // For v = 5, k is 2: this writes 1, 1, 0, and the next call drops the top bit of v and writes 1,
  // 0.
  PutBits((uint64_t{1} << k) - 1, k + 1);
  PutBits(v, k);
}

void BitEncoder::Flush() {
  const int bytes = (pending_bits_ + 7) / 8;
  if (bytes == 8) {
    PutWord(pending_);
  } else {
    if (encoder_->avail() < static_cast<size_t>(bytes)) encoder_->Grow(bytes);
    for (int i = 0; i < bytes; ++i) encoder_->put8(static_cast<uint8_t>(pending_ >> (8 * i)));
  }
  pending_ = 0;
  pending_bits_ = 0;
}

void BitEncoder::PutWord(uint64_t word) {
  if (encoder_->avail() < 8) encoder_->Grow(8);
  encoder_->put64(word);
}

// Overwrites word_, so every unread bit must have been taken first.
bool BitDecoder::Refill() {
  if (next_ == limit_) return false;
  const size_t n = std::min<size_t>(8, limit_ - next_);
  word_ = LoadLittleEndian(next_, n);
  next_ += n;
  unread_bits_ = static_cast<int>(8 * n);
  return true;
}

uint64_t BitDecoder::Take(int n) {
  const uint64_t bits = LowBits(word_, n);
  word_ = n >= 64 ? 0 : word_ >> n;
  unread_bits_ -= n;
  return bits;
}

bool BitDecoder::GetGamma(uint32_t* value) {
  constexpr int kMaxOnes = 31;
  int k = 0;
  for (;;) {
    if (unread_bits_ == 0 && !Refill()) return false;
    // Take shifts in zeros above the unread bits; unmasked, they would pass for the zero that ends
    // the ones.
    const uint64_t zeros = LowBits(~word_, unread_bits_);
    if (zeros == 0) {  // every unread bit is a one: count on in the next word
      k += unread_bits_;
      Take(unread_bits_);
      if (k > kMaxOnes) return false;
      continue;
    }
    const int ones = absl::countr_zero(zeros);
    k += ones;
    if (k > kMaxOnes) return false;
    Take(ones + 1);
    break;
  }
  uint64_t low;
  if (k <= unread_bits_) {
    low = Take(k);
  } else {
    const int have = unread_bits_;
    // Empties word_ before Refill replaces it. With k = 5 and have = 2, the next word supplies
    // three bits, placed from bit 2 up.
    low = Take(have);
    if (!Refill() || k - have > unread_bits_) return false;
    low |= Take(k - have) << have;
  }
  *value = static_cast<uint32_t>((uint64_t{1} << k) | low);
  return true;
}

uint32_t ReverseBits(int n, uint32_t value) {
  if (n == 0) return 0;
  // The swaps reverse all 32 bits, leaving the wanted n at the top: 0b110 with n = 3 becomes
  // 0x60000000, and >> 29 gives 0b011.
  value = ((value >> 1) & 0x55555555) | ((value & 0x55555555) << 1);
  value = ((value >> 2) & 0x33333333) | ((value & 0x33333333) << 2);
  value = ((value >> 4) & 0x0f0f0f0f) | ((value & 0x0f0f0f0f) << 4);
  value = __builtin_bswap32(value);
  return value >> (32 - n);
}

char* BitsToText(char* out, uint32_t value, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>('0' + ((value >> i) & 1));
  out[n] = '\0';
  return out;
}

int CountLeadingZeros64(uint64_t value) { return absl::countl_zero(value); }

uint32_t GammaTableEntry(int v) { return gamma_table[v]; }

namespace bitcoding_internal {

void BuildGammaTable(uint32_t table[256]) {
  for (uint32_t v = 1; v <= 255; ++v) {
    char code[8];
    ByteEncoder bytes(code, sizeof(code));
    BitEncoder bits(&bytes);
    bits.PutGamma(v);
    bits.Flush();
    const int length = 2 * (31 - absl::countl_zero(v)) + 1;
    // Loads only the bytes written, since the rest of code is uninitialized. For v = 5 the entry
    // becomes 0x0500000b.
    const uint64_t value = LowBits(
        LoadLittleEndian(reinterpret_cast<const unsigned char*>(code), bytes.length()), length);
    CHECK((value & 0xffffff) == value);
    table[v] = static_cast<uint32_t>(value) | static_cast<uint32_t>(length) << 24;
  }
}

void CheckGammaTableDecodes(const uint32_t table[256]) {
  // The correct codes take 3331 bits, or 417 bytes, so this borrowed buffer need not grow.
  char buffer[2048] = {};
  ByteEncoder bytes(buffer, sizeof(buffer));
  BitEncoder bits(&bytes);
  for (int v = 1; v <= 255; ++v) bits.PutBits(table[v] & 0xffffff, static_cast<int>(table[v] >> 24));
  bits.Flush();

  BitDecoder bd(buffer, bytes.length());
  for (uint32_t i = 1; i <= 255; ++i) {
    uint32_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK_EQ(v, i);
  }
}

}  // namespace bitcoding_internal

namespace {

// A table that does not decode stops the load.
[[maybe_unused]] const bool gamma_table_checked = [] {
  bitcoding_internal::BuildGammaTable(gamma_table);
  bitcoding_internal::CheckGammaTableDecodes(gamma_table);
  return true;
}();

}  // namespace
