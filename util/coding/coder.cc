/*
 * Manages the memory behind ByteEncoder: it borrows a buffer or owns one, and start_ equal to
 * owned_buffer_ marks the owning state, which moves, growth and destruction must keep consistent.
 */
#include "util/coding/coder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"

ByteEncoder::ByteEncoder(void* p, size_t n)
    : buf_(static_cast<char*>(p)), limit_(buf_ + n), start_(buf_) {}

// Leaves other with null pointers throughout, which counts as an empty owning encoder. Moving a
// borrowed encoder keeps it borrowed, since owned_buffer_ stays null.
ByteEncoder::ByteEncoder(ByteEncoder&& other) noexcept
    : buf_(std::exchange(other.buf_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      owned_buffer_(std::move(other.owned_buffer_)),
      start_(std::exchange(other.start_, nullptr)) {}

ByteEncoder& ByteEncoder::operator=(ByteEncoder&& other) noexcept {
  if (this != &other) {
    buf_ = std::exchange(other.buf_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    owned_buffer_ = std::move(other.owned_buffer_);
    start_ = std::exchange(other.start_, nullptr);
  }
  return *this;
}

ByteEncoder::~ByteEncoder() {
  // Compared as addresses, so that a failure prints them rather than the bytes.
  const void* const buf_ = this->buf_;
  const void* const limit_ = this->limit_;
  CHECK_LE(buf_, limit_);
}

void ByteEncoder::Grow(size_t N) {
  CHECK(ensure_allowed());
  const size_t L = length();
  const size_t new_size = std::max(2 * L, L + N);
  auto storage = std::unique_ptr<char[]>(new char[new_size]);
  // Copies before the old storage is freed below; an empty encoder may have a null start_, which
  // memcpy must not get.
  if (L > 0) std::memcpy(storage.get(), start_, L);
  owned_buffer_ = std::move(storage);
  start_ = owned_buffer_.get();
  buf_ = start_ + L;
  limit_ = start_ + new_size;
  CHECK(avail() >= N);
}

void ByteEncoder::TruncateTo(size_t N) {
  CHECK(length() >= N);
  buf_ = start_ + N;
}
