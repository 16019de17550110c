/*
 * Keeps the chunks in a deque and hands whole buffers over by move; only CopyTo copies bytes, and
 * size adds up the chunks on each call.
 */
#include "orbin/transport/chunked_buffer.h"

#include <utility>

namespace orbin {

ChunkedBuffer::ChunkedBuffer(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

ChunkedBuffer::ChunkedBuffer(ChunkedBuffer&& other) { chunks_.swap(other.chunks_); }

ChunkedBuffer& ChunkedBuffer::operator=(ChunkedBuffer&& other) {
  // Without this test, self-assignment would reach the clear below and lose the chunks.
  if (this != &other) {
    chunks_ = std::move(other.chunks_);
    // A moved-from deque has unspecified contents.
    other.chunks_.clear();
  }
  return *this;
}

void ChunkedBuffer::Append(ChunkedBuffer other) {
  for (Buffer& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
}

void ChunkedBuffer::Append(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

uint64_t ChunkedBuffer::size() const {
  uint64_t total = 0;
  for (const Buffer& chunk : chunks_) total += static_cast<uint64_t>(chunk.size());
  return total;
}

void ChunkedBuffer::CopyTo(Buffer* target) const {
  for (const Buffer& chunk : chunks_) target->Append(chunk.data(), chunk.size());
}

}  // namespace orbin
