#include "orbin/transport/buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace orbin {

Buffer::Buffer(const void* source, int64_t size) : size_(size), capacity_(size) {
  if (size < 0) throw std::bad_alloc();
  if (size > 0) {
    // Every byte is overwritten at once, so there is nothing to zero.
    data_.reset(new char[static_cast<size_t>(size)]);
    std::memcpy(data_.get(), source, static_cast<size_t>(size));
  }
}

Buffer::Buffer(Buffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::move(other.data_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::move(other.data_);
  }
  return *this;
}

Buffer::~Buffer() = default;

std::unique_ptr<char[]> Buffer::Reallocate(int64_t new_capacity) {
  if (new_capacity < 0) throw std::bad_alloc();
  std::unique_ptr<char[]> fresh;
  if (new_capacity > 0) {
    fresh.reset(new char[static_cast<size_t>(new_capacity)]);
    const int64_t kept = std::min(size_, new_capacity);
    if (kept > 0) std::memcpy(fresh.get(), data_.get(), static_cast<size_t>(kept));
    // Only the bytes not overwritten need zeroing; the result is the same as
    // zero-filling first.
    std::memset(fresh.get() + kept, 0, static_cast<size_t>(new_capacity - kept));
  }
  capacity_ = new_capacity;
  return std::exchange(data_, std::move(fresh));
}

std::unique_ptr<char[]> Buffer::GrowTo(int64_t needed) {
  if (capacity_ >= needed) return nullptr;
  return Reallocate(std::max(2 * capacity_, needed));
}

void Buffer::Reserve(int64_t n) { GrowTo(n); }

void Buffer::Resize(int64_t n) {
  GrowTo(n);
  size_ = n;
}

void Buffer::Append(const void* source, int64_t n) {
  const int64_t old_size = size_;
  // `source` may lie in the storage that growing replaces: that storage is
  // freed only once the bytes are copied.
  const std::unique_ptr<char[]> replaced = GrowTo(old_size + n);
  size_ = old_size + n;
  if (n > 0) std::memcpy(data_.get() + old_size, source, static_cast<size_t>(n));
}

bool Buffer::Next(void** data, int* size) {
  if (size_ == capacity_) Reallocate(std::max(size_ + 16, 2 * size_));
  *data = data_.get() + size_;
  const int64_t length = std::min<int64_t>(capacity_ - size_,
                                           std::numeric_limits<int>::max());
  *size = static_cast<int>(length);
  size_ += length;
  return true;
}

void Buffer::BackUp(int count) {
  if (count > 0) size_ -= count;
}

}  // namespace orbin
