// A growable, move-only array of bytes that owns its storage. It is also a
// zero-copy output stream, so a message can be serialised straight into it.
//
// The contents are the first size() bytes at data(); the bytes from size() up
// to the capacity are spare. Spare bytes that come from a fresh allocation
// read as zero. A moved-from buffer is empty (no storage) and stays usable.

#ifndef ORBIN_TRANSPORT_BUFFER_H_
#define ORBIN_TRANSPORT_BUFFER_H_

#include <cstdint>
#include <memory>

#include "google/protobuf/io/zero_copy_stream.h"

namespace orbin {

class Buffer : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Holds exactly `size` bytes copied from `source`; capacity equals size.
  // REQUIRES: `source` points at `size` readable bytes when size > 0.
  // A negative size throws std::bad_alloc.
  Buffer(const void* source, int64_t size);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  // Capacity at least n (at least twice the old one when it grows); size and
  // contents stay.
  void Reserve(int64_t n);
  // Grows like Reserve, then sets the size to n. Shrinking keeps the bytes
  // beyond the new size; growing within capacity exposes the spare bytes.
  void Resize(int64_t n);
  // Size 0; capacity and storage stay.
  void Clear() { size_ = 0; }
  // Adds n bytes from `source` at the end.
  void Append(const void* source, int64_t n);

  // ZeroCopyOutputStream. Next hands out all spare storage (at most 2^31-1
  // bytes), growing first when there is none; the handed-out bytes count as
  // written until backed up. BackUp trusts its caller to give back no more
  // than the last Next handed out; a count <= 0 changes nothing.
  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override { return size_; }

 private:
  // Moves to fresh storage of `new_capacity` bytes, keeping the contents and
  // zeroing the rest; returns the storage left, for the caller to free.
  std::unique_ptr<char[]> Reallocate(int64_t new_capacity);
  // Reallocates to max(2 * capacity, needed) when capacity < needed; returns
  // the storage left, if any.
  std::unique_ptr<char[]> GrowTo(int64_t needed);

  int64_t size_ = 0;
  int64_t capacity_ = 0;
  std::unique_ptr<char[]> data_;
};

}  // namespace orbin

#endif  // ORBIN_TRANSPORT_BUFFER_H_
