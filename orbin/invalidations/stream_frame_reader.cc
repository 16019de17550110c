#include "orbin/invalidations/stream_frame_reader.h"

#include <algorithm>

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

// Wire types as the parser reads them.
constexpr uint32_t kVarintWireType = 0;
constexpr uint32_t kFixed64WireType = 1;
constexpr uint32_t kLengthDelimitedWireType = 2;
constexpr uint32_t kFixed32WireType = 5;

// The longest encodings the scan models; longer ones (legal or not) are
// left to the trial parse. The parser reads tags of up to 5 bytes, values of
// up to 10 and lengths of up to 5; real frames use far fewer.
constexpr int kMaxTagBytes = 2;
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxLengthBytes = 4;

}  // namespace

void StreamFrameReader::ResetScan() {
  state_ = ScanState::kTag;
  varint_ = 0;
  varint_bytes_ = 0;
  remaining_ = 0;
}

bool StreamFrameReader::ScanByte(uint8_t byte) {
  const bool more = (byte & 0x80) != 0;
  switch (state_) {
    case ScanState::kTag: {
      varint_ |= static_cast<uint32_t>(byte & 0x7f) << (7 * varint_bytes_);
      ++varint_bytes_;
      if (more) {
        if (varint_bytes_ == kMaxTagBytes) trial_parse_ = true;
        return false;
      }
      const uint32_t field_number = varint_ >> 3;
      const uint32_t wire_type = varint_ & 7;
      varint_ = 0;
      varint_bytes_ = 0;
      if (field_number == 0) {
        trial_parse_ = true;
      } else if (wire_type == kVarintWireType) {
        state_ = ScanState::kVarint;
      } else if (wire_type == kFixed64WireType) {
        state_ = ScanState::kFixed;
        remaining_ = 8;
      } else if (wire_type == kFixed32WireType) {
        state_ = ScanState::kFixed;
        remaining_ = 4;
      } else if (wire_type == kLengthDelimitedWireType) {
        state_ = ScanState::kLength;
      } else {
        // Groups and the wire types that do not exist.
        trial_parse_ = true;
      }
      return false;
    }
    case ScanState::kVarint:
      ++varint_bytes_;
      if (more) {
        if (varint_bytes_ == kMaxVarintBytes) trial_parse_ = true;
        return false;
      }
      ResetScan();
      return true;
    case ScanState::kFixed:
    case ScanState::kPayload:
      if (--remaining_ > 0) return false;
      ResetScan();
      return true;
    case ScanState::kLength:
      varint_ |= static_cast<uint32_t>(byte & 0x7f) << (7 * varint_bytes_);
      ++varint_bytes_;
      if (more) {
        if (varint_bytes_ == kMaxLengthBytes) trial_parse_ = true;
        return false;
      }
      if (varint_ == 0) {
        ResetScan();
        return true;
      }
      state_ = ScanState::kPayload;
      remaining_ = varint_;
      varint_ = 0;
      varint_bytes_ = 0;
      return false;
  }
  return false;
}

size_t StreamFrameReader::SkippableBytes(size_t available) const {
  if (failed_) return available;
  if (trial_parse_) return 0;
  if (state_ == ScanState::kPayload || state_ == ScanState::kFixed) {
    // All but the byte that ends the field.
    return static_cast<size_t>(std::min<uint64_t>(remaining_ - 1, available));
  }
  return 0;
}

bool StreamFrameReader::Append(absl::string_view data, const FrameCallback& on_frame) {
  const size_t size = data.size();
  size_t start = 0;  // the first byte of `data` not yet moved to pending_
  size_t next = 0;   // the next byte to look at
  while (next < size) {
    // Bytes that can neither end a field nor pass the limit go in one step.
    const size_t pending_before = pending_.size() + (next - start);
    const size_t room =
        pending_before < kMaxPendingBytes ? kMaxPendingBytes - pending_before : 0;
    const size_t skip = std::min(SkippableBytes(size - next), room);
    if (!failed_) remaining_ -= skip;
    next += skip;
    if (next == size) break;

    const uint8_t byte = static_cast<uint8_t>(data[next++]);
    // ScanByte may switch to trial parsing, which then starts with this byte.
    const bool boundary = !failed_ && (trial_parse_ || ScanByte(byte) || trial_parse_);
    if (boundary) {
      absl::string_view candidate;
      if (pending_.empty()) {
        candidate = data.substr(start, next - start);
      } else {
        pending_.append(data.data() + start, next - start);
        start = next;
        candidate = pending_;
      }
      ++parse_count_;
      if (frame_.ParseFromArray(candidate.data(), static_cast<int>(candidate.size()))) {
        pending_.clear();
        start = next;
        ResetScan();
        trial_parse_ = false;
        on_frame(frame_);
        continue;
      }
      if (!trial_parse_) failed_ = true;
    }
    if (pending_.size() + (next - start) > kMaxPendingBytes) {
      pending_.append(data.data() + start, next - start);
      return false;
    }
  }
  pending_.append(data.data() + start, size - start);
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
