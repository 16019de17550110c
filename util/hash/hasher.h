// Incremental forms of the prime-table hashes: bytes may arrive in pieces
// (AddString any number of times), and Result gives exactly the one-shot
// PrimeHash32 or PrimeHash64 of everything added, with the constructor's seed.
//
// Example:
//   Hasher32 hasher(314159265);
//   hasher.AddString(header, header_size);
//   hasher.AddString(body, body_size);
//   uint32_t checksum = hasher.ResultTo32();  // == HashTo32 of header + body
#ifndef UTIL_HASH_HASHER_H_
#define UTIL_HASH_HASHER_H_

#include <cstddef>
#include <cstdint>

#include "util/hash/prime_hash_internal.h"

namespace prime_hash_internal {

// The state and steps both widths share.
template <typename Word, size_t kBlockSize, typename Count>
class IncrementalHasher {
 public:
  // REQUIRES: Result has not been called (a fatal check otherwise).
  void AddString(const char* data, uint32_t length);

  // Hashes what is still buffered and ends the input; calling it again
  // returns the same value.
  Word Result();

 protected:
  IncrementalHasher(Word initial, Word seed) : a_(initial), b_(initial), c_(seed) {}

 private:
  Word a_;
  Word b_;
  Word c_;
  unsigned char buffer_[kBlockSize];
  uint32_t buffered_ = 0;
  Count bytes_added_ = 0;  // wraps; takes no part in the value
  bool done_ = false;
};

}  // namespace prime_hash_internal

class Hasher32 : public prime_hash_internal::IncrementalHasher<
                     uint32_t, prime_hash_internal::kBlockSize32, uint32_t> {
 public:
  explicit Hasher32(uint32_t seed) : IncrementalHasher(prime_hash_internal::kInitial32, seed) {}

  // Result with 0xffffffff replaced by 0xfffffffe, as HashTo32 does.
  uint32_t ResultTo32();
};

class Hasher64 : public prime_hash_internal::IncrementalHasher<
                     uint64_t, prime_hash_internal::kBlockSize64, uint64_t> {
 public:
  explicit Hasher64(uint64_t seed) : IncrementalHasher(prime_hash_internal::kInitial64, seed) {}
};

#endif  // UTIL_HASH_HASHER_H_
