// Streams of bit fields packed least-significant bit first: the first bit
// written is bit 0 of the first byte, and a field of n bits is written from
// its least significant bit up. Read as one long little-endian number, the
// stream holds its fields side by side, the earliest in the lowest bits.
//
// Elias gamma code of v >= 1, with k = floor(log2 v): k one-bits, a zero-bit,
// then the k low bits of v, least significant first (2k + 1 bits; 1 is the
// single bit 0).
#ifndef UTIL_CODING_BITCODING_H_
#define UTIL_CODING_BITCODING_H_

#include <cstddef>
#include <cstdint>

#include "util/coding/coder.h"

class BitEncoder {
 public:
  // Writes whole bytes to *encoder, which must outlive this object. An owning
  // encoder grows as needed; a borrowed one must have room for the stream.
  explicit BitEncoder(ByteEncoder* encoder) : encoder_(encoder) {}

  // Appends the n low bits of value. REQUIRES: 0 <= n <= 64.
  void PutBits(uint64_t value, int n);
  // Appends the gamma code of v. REQUIRES: v >= 1; GetGamma reads back
  // values below 2^32 only.
  void PutGamma(uint64_t v);
  // Pads with zero bits to a whole byte and writes every pending byte. Call it
  // before using the encoder's bytes.
  void Flush();

 private:
  void PutWord(uint64_t word);

  uint64_t pending_ = 0;
  int pending_bits_ = 0;  // 0 to 63
  ByteEncoder* encoder_;
};

class BitDecoder {
 public:
  // Reads the n bytes at p, which must outlive this object.
  BitDecoder(const void* p, size_t n)
      : next_(static_cast<const unsigned char*>(p)), limit_(next_ + n) {}

  // Reads one gamma code into *value. False, leaving *value unset, when the
  // code has more than 31 one-bits or the input ends first.
  bool GetGamma(uint32_t* value);

 private:
  // Loads the next eight bytes (fewer at the end) as unread bits; false at
  // the end of the input.
  bool Refill();
  // Takes the n low unread bits. REQUIRES: n <= unread_bits_.
  uint64_t Take(int n);

  const unsigned char* next_;
  const unsigned char* limit_;
  uint64_t word_ = 0;    // unread bits, the next in bit 0
  int unread_bits_ = 0;  // 0 to 64
};

// The n low bits of value in reverse order; 0 when n is 0. REQUIRES: 0 <= n <= 32.
uint32_t ReverseBits(int n, uint32_t value);

// Writes '0' or '1' for bits 0, 1, ..., n - 1 of value, then a NUL; returns
// out. REQUIRES: 0 <= n <= 32 and room for n + 1 characters.
char* BitsToText(char* out, uint32_t value, int n);

// The number of leading zero bits of value; 64 for 0.
int CountLeadingZeros64(uint64_t value);

// The gamma codes of 1 to 255, built and checked when the library loads:
// the code's bits in stream order in the low 24 bits, its length in the top 8.
// REQUIRES: 1 <= v <= 255.
uint32_t GammaTableEntry(int v);

namespace bitcoding_internal {

// The steps of the load-time table set-up, apart so that tests can feed the
// check a damaged table. Entry 0 is unused.
void BuildGammaTable(uint32_t table[256]);
// Writes the table's codes as one stream and requires a BitDecoder to read
// back 1 to 255; a fatal check otherwise.
void CheckGammaTableDecodes(const uint32_t table[256]);

}  // namespace bitcoding_internal

#endif  // UTIL_CODING_BITCODING_H_
