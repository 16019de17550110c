// A move-only sequence of byte buffers (chunks) in arrival order. Response
// bodies travel this way: chunks change hands by move, never by copy.

#ifndef ORBIN_TRANSPORT_CHUNKED_BUFFER_H_
#define ORBIN_TRANSPORT_CHUNKED_BUFFER_H_

#include <cstdint>
#include <deque>

#include "orbin/transport/buffer.h"

namespace orbin {

class ChunkedBuffer {
 public:
  using const_iterator = std::deque<Buffer>::const_iterator;

  ChunkedBuffer() = default;
  // One chunk holding `buffer`'s bytes.
  explicit ChunkedBuffer(Buffer buffer);

  // Moving takes every chunk and leaves the source with none.
  ChunkedBuffer(ChunkedBuffer&& other);
  ChunkedBuffer& operator=(ChunkedBuffer&& other);
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

  // Moves every chunk of `other` to the end, in order.
  void Append(ChunkedBuffer other);
  // Adds `buffer` as the last chunk.
  void Append(Buffer buffer);

  // Total bytes over all chunks. Walks the chunks: a consumer that needs one
  // contiguous block computes it once and reserves.
  uint64_t size() const;
  // True when there is no chunk; one empty chunk counts as a chunk.
  bool empty() const { return chunks_.empty(); }
  size_t chunk_count() const { return chunks_.size(); }

  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }

  // Appends the bytes of every chunk, in order, at the end of `target`.
  void CopyTo(Buffer* target) const;

 private:
  std::deque<Buffer> chunks_;
};

}  // namespace orbin

#endif  // ORBIN_TRANSPORT_CHUNKED_BUFFER_H_
