// ByteEncoder appends fixed-width values to a buffer it either borrows (the
// caller's fixed memory, never grown) or owns and grows; ByteDecoder reads
// them back. Multi-byte values are little-endian: least significant byte first.
#ifndef UTIL_CODING_CODER_H_
#define UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

class ByteEncoder {
 public:
  // An empty encoder that owns (and grows) its memory.
  ByteEncoder() = default;
  // Writes into the n bytes at p, which must outlive the encoder.
  ByteEncoder(void* p, size_t n);

  ByteEncoder(ByteEncoder&& other) noexcept;
  ByteEncoder& operator=(ByteEncoder&& other) noexcept;
  ByteEncoder(const ByteEncoder&) = delete;
  ByteEncoder& operator=(const ByteEncoder&) = delete;
  ~ByteEncoder();

  // Reallocates so that at least n bytes are available: to max(2 * length(),
  // length() + n) bytes, keeping what was written. It reallocates whether or
  // not the room is already there.
  // REQUIRES: the encoder owns its memory (a fatal check otherwise).
  void Grow(size_t n);

  // Drops the bytes written after the first n, keeping the memory.
  // REQUIRES: length() >= n.
  void TruncateTo(size_t n);

  // REQUIRES: avail() >= 1, 4 or 8.
  void put8(uint8_t v) { *buf_++ = static_cast<char>(v); }
  void put32(uint32_t v) { PutLittleEndian(v, 4); }
  void put64(uint64_t v) { PutLittleEndian(v, 8); }

  size_t length() const { return buf_ - start_; }
  size_t avail() const { return limit_ - buf_; }
  // The first encoded byte.
  char* base() const { return start_; }

 private:
  // Borrowed memory never grows. An empty encoder counts as owning.
  bool ensure_allowed() const { return start_ == owned_buffer_.get(); }

  void PutLittleEndian(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) buf_[i] = static_cast<char>(v >> (8 * i));
    buf_ += bytes;
  }

  char* buf_ = nullptr;    // next byte to write
  char* limit_ = nullptr;  // one past the last writable byte
  std::unique_ptr<char[]> owned_buffer_;  // null while writing into borrowed memory
  char* start_ = nullptr;  // first encoded byte
};

class ByteDecoder {
 public:
  ByteDecoder(const void* p, size_t n)
      : p_(static_cast<const unsigned char*>(p)), limit_(p_ + n) {}

  size_t avail() const { return limit_ - p_; }

  // REQUIRES: avail() >= 1 or 4.
  uint8_t get8() { return *p_++; }
  uint32_t get32() {
    const uint32_t v = p_[0] | p_[1] << 8 | p_[2] << 16 | static_cast<uint32_t>(p_[3]) << 24;
    p_ += 4;
    return v;
  }

 private:
  const unsigned char* p_;
  const unsigned char* limit_;
};

#endif  // UTIL_CODING_CODER_H_
