// Cuts a streaming response body into varnel.rpc.StreamBody frames. The
// body has no length prefixes: a frame ends at the first byte after which
// all pending bytes parse as one complete StreamBody. More than 10000
// pending bytes without a frame end the stream.
//
// The reader scans tags and lengths as bytes arrive and parses only where
// the pending bytes end on a field boundary, so each byte is visited a
// bounded number of times. Input it does not model (groups, malformed tags)
// falls back to a trial parse after every byte, which the size limit bounds.

#ifndef ORBIN_INVALIDATIONS_STREAM_FRAME_READER_H_
#define ORBIN_INVALIDATIONS_STREAM_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/string_view.h"
#include "varnel/rpc/stream_body.pb.h"

namespace orbin {
namespace invalidations {
namespace internal {

class StreamFrameReader {
 public:
  // Pending bytes tolerated without a complete frame.
  static constexpr size_t kMaxPendingBytes = 10000;

  using FrameCallback = std::function<void(const varnel::rpc::StreamBody& frame)>;

  StreamFrameReader() = default;
  StreamFrameReader(const StreamFrameReader&) = delete;
  StreamFrameReader& operator=(const StreamFrameReader&) = delete;

  // Takes the bytes of `data` in order, calling `on_frame` for each frame as
  // its last byte arrives. Returns false when a byte that ends no frame left
  // more than kMaxPendingBytes pending: that byte is kept, the rest of
  // `data` is dropped. Every later call then fails after its first byte,
  // unless that byte ends a frame.
  bool Append(absl::string_view data, const FrameCallback& on_frame);

  // Bytes received that are not yet part of a complete frame.
  size_t pending_size() const { return pending_.size(); }
  // How many times the pending bytes were parsed, so far.
  uint64_t parse_count() const { return parse_count_; }

 private:
  // Where the scan of the field under way stands.
  enum class ScanState { kTag, kVarint, kFixed, kLength, kPayload };

  // Advances the scan by `byte`; true when it completed a field.
  bool ScanByte(uint8_t byte);
  // Payload bytes that can be taken without an event, at most `available`.
  size_t SkippableBytes(size_t available) const;
  void ResetScan();

  std::string pending_;
  varnel::rpc::StreamBody frame_;
  ScanState state_ = ScanState::kTag;
  uint32_t varint_ = 0;       // tag or length read so far
  int varint_bytes_ = 0;      // bytes of the varint read so far
  uint64_t remaining_ = 0;    // bytes left in a fixed value or payload
  // A parse at a field boundary failed: the fields before it are complete,
  // so every longer prefix fails too until the limit ends the stream.
  bool failed_ = false;
  // The bytes left the modelled wire format: trial-parse after every byte.
  bool trial_parse_ = false;
  uint64_t parse_count_ = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_STREAM_FRAME_READER_H_
