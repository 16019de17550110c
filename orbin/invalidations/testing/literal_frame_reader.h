// The stream framing in its first, literal form, kept as the reference the
// incremental StreamFrameReader is checked against: after every byte, try to
// parse all pending bytes as one StreamBody; check the size limit only after
// a failed parse, and drop the rest of the data once it trips.

#ifndef ORBIN_INVALIDATIONS_TESTING_LITERAL_FRAME_READER_H_
#define ORBIN_INVALIDATIONS_TESTING_LITERAL_FRAME_READER_H_

#include <string>
#include <vector>

#include "orbin/invalidations/stream_frame_reader.h"
#include "varnel/rpc/stream_body.pb.h"

namespace orbin {
namespace invalidations {
namespace testing {

class LiteralFrameReader {
 public:
  // Appends each completed frame, re-encoded, to `frames`; false when the
  // limit tripped.
  bool Append(const std::string& data, std::vector<std::string>* frames) {
    for (char byte : data) {
      buffer_.push_back(byte);
      if (frame_.ParseFromString(buffer_)) {
        buffer_.clear();
        frames->push_back(frame_.SerializePartialAsString());
        continue;
      }
      if (buffer_.size() > internal::StreamFrameReader::kMaxPendingBytes) return false;
    }
    return true;
  }
  size_t pending_size() const { return buffer_.size(); }

 private:
  std::string buffer_;
  varnel::rpc::StreamBody frame_;
};

// What a reader made of a sequence of chunks: every frame re-encoded, the
// indexes of the chunks at which the limit tripped, and what stayed pending.
struct FramingOutcome {
  std::vector<std::string> frames;
  std::vector<int> limit_trips;
  size_t pending = 0;

  bool operator==(const FramingOutcome& other) const {
    return frames == other.frames && limit_trips == other.limit_trips &&
           pending == other.pending;
  }
};

inline FramingOutcome RunLiteralFraming(const std::vector<std::string>& chunks) {
  LiteralFrameReader reader;
  FramingOutcome outcome;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!reader.Append(chunks[i], &outcome.frames)) {
      outcome.limit_trips.push_back(static_cast<int>(i));
    }
  }
  outcome.pending = reader.pending_size();
  return outcome;
}

inline FramingOutcome RunIncrementalFraming(const std::vector<std::string>& chunks) {
  internal::StreamFrameReader reader;
  FramingOutcome outcome;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool ok = reader.Append(chunks[i], [&](const varnel::rpc::StreamBody& frame) {
      outcome.frames.push_back(frame.SerializePartialAsString());
    });
    if (!ok) outcome.limit_trips.push_back(static_cast<int>(i));
  }
  outcome.pending = reader.pending_size();
  return outcome;
}

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_LITERAL_FRAME_READER_H_
