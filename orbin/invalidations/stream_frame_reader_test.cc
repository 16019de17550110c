/*
 * Checks how a byte stream is cut into StreamBody frames, with hand-built wire bytes for the exact
 * rules and seeded random streams for the rest. The helpers build serialized frames and split them
 * into chunks; the chunks then go through the incremental reader, and in the comparison tests
 * through a reference reader as well. Both runs yield an Outcome holding the frames, the indexes
 * of the chunks that tripped the limit and the bytes left pending, so one equality check covers
 * all three.
 */
#include "orbin/invalidations/stream_frame_reader.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/invalidations/testing/literal_frame_reader.h"
#include "orbin/testing/proto_wire.h"
#include "varnel/rpc/stream_body.pb.h"

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using orbin::testing::Hex;
using orbin::testing::Tag;
using orbin::testing::Varint;

using Outcome = testing::FramingOutcome;

std::string Encode(const varnel::rpc::StreamBody& frame) {
  return frame.SerializePartialAsString();
}

Outcome RunReference(const std::vector<std::string>& chunks) {
  return testing::RunLiteralFraming(chunks);
}

Outcome RunIncremental(const std::vector<std::string>& chunks) {
  return testing::RunIncrementalFraming(chunks);
}

std::string MessagesFrame(const std::vector<std::string>& entries) {
  varnel::rpc::StreamBody frame;
  for (const std::string& entry : entries) frame.add_messages(entry);
  return Encode(frame);
}

// Each byte becomes its own chunk, zero bytes included, so scan state has to survive from one
// Append call to the next.
std::vector<std::string> Bytewise(const std::string& data) {
  std::vector<std::string> chunks;
  for (char c : data) chunks.push_back(std::string(1, c));
  return chunks;
}

TEST(StreamFrameReaderTest, SeveralFramesInOneChunk) {
  const std::string data =
      MessagesFrame({"a"}) + MessagesFrame({"bb"}) + MessagesFrame({"ccc"});
  const Outcome outcome = RunIncremental({data});
  ASSERT_EQ(outcome.frames.size(), 3u);
  EXPECT_EQ(outcome.frames[2], MessagesFrame({"ccc"}));
  EXPECT_EQ(outcome.pending, 0u);
}

TEST(StreamFrameReaderTest, EachFieldEndsAFrame) {
  // Concatenated frames join, so the reader cuts after every whole field.
  const std::string data = MessagesFrame({"x", "y"});
  EXPECT_EQ(RunIncremental({data}).frames.size(), 2u);
}

TEST(StreamFrameReaderTest, OneBytePerChunkMatchesWholeChunk) {
  // 300 needs a two-byte length, so the bytewise run also splits the length varint between two
  // chunks.
  const std::string data = MessagesFrame({std::string(300, 'p')}) + MessagesFrame({"q"});
  const Outcome whole = RunIncremental({data});
  const Outcome bytewise = RunIncremental(Bytewise(data));
  EXPECT_EQ(whole.frames, bytewise.frames);
  EXPECT_EQ(whole.frames.size(), 2u);
}

TEST(StreamFrameReaderTest, ParsesOnlyWhereAFieldEnds) {
  // Trial-parsing after every byte would parse a 10000-byte frame 10000
  // times over, each time from its start.
  const std::string frame = MessagesFrame({std::string(9990, 'p')});
  // The frame is 1 tag byte, 2 length bytes and 9990 payload bytes, 9993 in all, which stays under
  // the pending limit. The view passed to Append covers a loop variable; that is enough because
  // the reader copies unfinished bytes into its own buffer before returning.
  internal::StreamFrameReader reader;
  int frames = 0;
  for (char byte : frame) {
    reader.Append(absl::string_view(&byte, 1), [&](const varnel::rpc::StreamBody&) { ++frames; });
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(reader.parse_count(), 1u);
  const std::string many = MessagesFrame({"a", "b", "c", "d"}) + MessagesFrame({"e"});
  internal::StreamFrameReader whole;
  whole.Append(many, [](const varnel::rpc::StreamBody&) {});
  // Five entries end five fields, and each boundary costs one parse even though all the bytes
  // arrive in one chunk.
  EXPECT_EQ(whole.parse_count(), 5u);
}

TEST(StreamFrameReaderTest, FrameSplitAtEveryPosition) {
  const std::string frame = MessagesFrame({std::string(200, 'm')});
  // Both ends are included, so the first or the second chunk can be empty. A cut at 1 falls
  // between tag and length, and a cut at 2 falls inside the two-byte length of 200.
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    const Outcome outcome = RunIncremental({frame.substr(0, cut), frame.substr(cut)});
    ASSERT_EQ(outcome.frames.size(), 1u) << cut;
    EXPECT_EQ(outcome.frames[0], frame);
  }
}

// A single messages entry whose frame is exactly `size` bytes long.
std::string FrameOfSize(size_t size) {
  // Counts down because the length varint's own size depends on the payload: for 10001 the match
  // is 1 + 2 + 9998. Some sizes have no match and give an empty string, such as 130, since payload
  // 127 makes 129 bytes and 128 makes 131.
  for (size_t payload = size; payload > 0; --payload) {
    std::string frame = Tag(1, 2) + Varint(payload) + std::string(payload, 'z');
    if (frame.size() == size) return frame;
  }
  return "";
}

TEST(StreamFrameReaderTest, LimitLetsTenThousandAndOneBytesThrough) {
  for (const auto& chunks :
       {std::vector<std::string>{FrameOfSize(10001)}, Bytewise(FrameOfSize(10001))}) {
    // The first 10000 bytes may stay pending, and the last one ends the frame, which is parsed
    // before the limit is checked.
    const Outcome outcome = RunIncremental(chunks);
    EXPECT_EQ(outcome.frames.size(), 1u);
    EXPECT_TRUE(outcome.limit_trips.empty());
  }
  // The 10001st byte trips the limit and the rest of its chunk is dropped;
  // a later chunk trips again after its first byte.
  const Outcome too_big = RunIncremental({FrameOfSize(10003), "more"});
  EXPECT_TRUE(too_big.frames.empty());
  EXPECT_THAT(too_big.limit_trips, ElementsAre(0, 1));
  // 10001 bytes are kept from the first chunk and only the "m" of the second.
  EXPECT_EQ(too_big.pending, 10002u);
  EXPECT_EQ(RunReference({FrameOfSize(10003), "more"}), too_big);
}

TEST(StreamFrameReaderTest, TenThousandPendingBytesAreTolerated) {
  const std::string frame = FrameOfSize(10001);
  const Outcome outcome = RunIncremental({frame.substr(0, 10000)});
  EXPECT_TRUE(outcome.limit_trips.empty());
  EXPECT_EQ(outcome.pending, 10000u);
}

// The byte 0xff is not valid UTF-8, so the parse at the end of the status field fails. The bad
// bytes stay at the front of the pending data, which keeps the valid frame behind them from coming
// out; only the third chunk has enough bytes to trip the limit.
TEST(StreamFrameReaderTest, InvalidStatusFailsUntilLimit) {
  varnel::rpc::StreamBody bad;
  bad.mutable_status()->set_message("\xff");
  const std::string chunks[] = {Encode(bad), MessagesFrame({"never"}),
                                std::string(10000, '\0')};
  const std::vector<std::string> input(std::begin(chunks), std::end(chunks));
  const Outcome outcome = RunIncremental(input);
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_THAT(outcome.limit_trips, ElementsAre(2));
  EXPECT_EQ(outcome, RunReference(input));
}

// Frames of the kinds a stream can carry, and some it should not.
std::string RandomFrame(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 11);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  auto bytes = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(byte(rng)));
    return s;
  };
  switch (kind(rng)) {
    case 0:
    case 1:
    case 2:
      return MessagesFrame({bytes(length(rng))});
    case 3: {
      varnel::rpc::StreamBody frame;
      frame.add_noop(bytes(length(rng)));
      return Encode(frame);
    }
    case 4: {
      varnel::rpc::StreamBody frame;
      frame.mutable_status()->set_code(byte(rng));
      // A lone 0xc3 opens a two-byte UTF-8 sequence that never finishes, so about half of these
      // frames fail to parse.
      frame.mutable_status()->set_message(byte(rng) < 128 ? "ok" : "\xc3");
      return Encode(frame);
    }
    case 5:  // unknown varint and fixed fields
      return Tag(3, 0) + Varint(static_cast<uint64_t>(byte(rng)) << 40) + Tag(4, 1) +
             bytes(8) + Tag(5, 5) + bytes(4);
    case 6:  // a group
      // Wire type 3 is outside what the scan models and switches the reader to trial parsing.
      return Tag(6, 3) + Tag(1, 0) + Varint(1) + Tag(6, 4);
    case 7:  // a large entry
      return MessagesFrame({bytes(300 + length(rng) * 20)});
    case 8:  // a long tag
      // The tag value is 100000 * 8 + 2 = 800002, which takes three bytes, one more than the scan
      // accepts before it turns to trial parsing.
      return Tag(100000, 2) + Varint(2) + "ab";
    case 9:  // a frame cut short, so the next one runs into it
      // Keeps the tag, the length and 3 of 10 payload bytes; the 7 missing ones are taken from
      // whatever follows.
      return MessagesFrame({bytes(10)}).substr(0, 5);
    case 10:
      return bytes(length(rng) / 8);
    default:
      return MessagesFrame({bytes(length(rng)), bytes(length(rng))});
  }
}

std::vector<std::string> RandomChunks(const std::string& data, std::mt19937& rng) {
  // One mode holds for the whole stream: single bytes, 1 to 8 bytes, 1 to 400 bytes, or everything
  // at once. The last chunk may be shorter, as substr stops at the end of the data.
  std::uniform_int_distribution<int> mode(0, 3);
  std::vector<std::string> chunks;
  const int m = mode(rng);
  size_t at = 0;
  while (at < data.size()) {
    size_t n = 1;
    if (m == 1) n = std::uniform_int_distribution<size_t>(1, 8)(rng);
    if (m == 2) n = std::uniform_int_distribution<size_t>(1, 400)(rng);
    if (m == 3) n = data.size();
    chunks.push_back(data.substr(at, n));
    at += n;
  }
  return chunks;
}

TEST(StreamFrameReaderTest, MatchesReferenceOnRandomStreams) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 400; ++round) {
    std::string data;
    const int frames = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < frames; ++i) data += RandomFrame(rng);
    const std::vector<std::string> chunks = RandomChunks(data, rng);
    const Outcome expected = RunReference(chunks);
    const Outcome actual = RunIncremental(chunks);
    // The hex dump lets a failing stream be rebuilt as a fixed test.
    ASSERT_EQ(actual, expected) << "round " << round << ": " << Hex(data);
  }
}

TEST(StreamFrameReaderTest, MatchesReferenceAroundTheLimit) {
  std::mt19937 rng(7);
  // Oversized entries run from 9990 to 10019 bytes. Starting with nothing pending, those up to
  // 10001 come out as frames and larger ones trip the limit; a random insertion point can also
  // land inside another frame and shift that balance.
  for (int round = 0; round < 30; ++round) {
    std::string data;
    while (data.size() < 12000) data += RandomFrame(rng);
    // An oversized entry somewhere in the stream.
    data.insert(std::uniform_int_distribution<size_t>(0, data.size())(rng),
                FrameOfSize(9990 + round));
    const std::vector<std::string> chunks = RandomChunks(data, rng);
    ASSERT_EQ(RunIncremental(chunks), RunReference(chunks)) << "round " << round;
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
