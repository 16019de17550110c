#include "util/hash/hasher.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"

namespace prime_hash_internal {

// A block is hashed the moment it fills, so that any split of the input gives
// the same blocks as the one-shot hash.
template <typename Word, size_t kBlockSize, typename Count>
void IncrementalHasher<Word, kBlockSize, Count>::AddString(const char* data, uint32_t length) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  bytes_added_ += length;
  while (length > 0) {
    const uint32_t n = std::min<uint32_t>(length, kBlockSize - buffered_);
    std::memcpy(buffer_ + buffered_, data, n);
    buffered_ += n;
    data += n;
    length -= n;
    if (buffered_ == kBlockSize) {
      BlockStep(buffer_, kBlockSize, a_, b_, c_);
      buffered_ = 0;
    }
  }
}

template <typename Word, size_t kBlockSize, typename Count>
Word IncrementalHasher<Word, kBlockSize, Count>::Result() {
  if (buffered_ > 0) {
    BlockStep(buffer_, buffered_, a_, b_, c_);
    buffered_ = 0;
  }
  done_ = true;
  return c_;
}

template class IncrementalHasher<uint32_t, kBlockSize32, uint32_t>;
template class IncrementalHasher<uint64_t, kBlockSize64, uint64_t>;

}  // namespace prime_hash_internal

uint32_t Hasher32::ResultTo32() {
  const uint32_t h = Result();
  return h == 0xffffffff ? 0xfffffffe : h;
}
