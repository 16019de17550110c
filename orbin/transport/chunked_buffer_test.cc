/*
 * Checks that a chunk sequence keeps its order and its chunk boundaries, empty chunks included,
 * while ownership passes between sequences. One helper builds a sequence from strings and another
 * turns it back into strings, so the tests compare chunk by chunk and not just the joined bytes.
 */
#include "orbin/transport/chunked_buffer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orbin {
namespace {

Buffer Bytes(const std::string& text) {
  return Buffer(text.data(), static_cast<int64_t>(text.size()));
}

ChunkedBuffer Chunks(const std::vector<std::string>& texts) {
  ChunkedBuffer chunks;
  for (const std::string& text : texts) chunks.Append(Bytes(text));
  return chunks;
}

std::vector<std::string> Texts(const ChunkedBuffer& chunks) {
  std::vector<std::string> texts;
  for (const Buffer& chunk : chunks) {
    texts.emplace_back(chunk.data(), static_cast<size_t>(chunk.size()));
  }
  return texts;
}

TEST(ChunkedBufferTest, EmptyChunkCountsAsAChunk) {
  ChunkedBuffer none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.begin() == none.end());

  // An empty string still makes a buffer, so size() is 0 while empty() is false.
  ChunkedBuffer one_empty(Bytes(""));
  EXPECT_FALSE(one_empty.empty());
  EXPECT_EQ(one_empty.size(), 0u);
  EXPECT_EQ(one_empty.chunk_count(), 1u);
}

TEST(ChunkedBufferTest, AppendMovesChunksInOrder) {
  ChunkedBuffer body = Chunks({"a", "bc"});
  ChunkedBuffer more = Chunks({"d", "", "efg"});
  body.Append(std::move(more));
  EXPECT_EQ(Texts(body), (std::vector<std::string>{"a", "bc", "d", "", "efg"}));
  EXPECT_EQ(body.size(), 7u);
  // The by-value parameter was move-constructed from `more`, which took its chunks.
  EXPECT_TRUE(more.empty());
}

TEST(ChunkedBufferTest, MoveTakesEveryChunk) {
  ChunkedBuffer source = Chunks({"x", "y"});
  ChunkedBuffer target(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(Texts(target), (std::vector<std::string>{"x", "y"}));

  ChunkedBuffer assigned = Chunks({"old"});
  assigned = std::move(target);
  EXPECT_TRUE(target.empty());
  // Assignment replaces the old chunk instead of appending to it.
  EXPECT_EQ(Texts(assigned), (std::vector<std::string>{"x", "y"}));
}

TEST(ChunkedBufferTest, CopyToAppendsEveryChunk) {
  ChunkedBuffer chunks = Chunks({"ab", "cde"});
  Buffer target(">", 1);
  chunks.CopyTo(&target);
  // The byte already in the target stays in front.
  EXPECT_EQ(std::string(target.data(), static_cast<size_t>(target.size())), ">abcde");
  EXPECT_EQ(chunks.size(), 5u);  // the source keeps its chunks
}

}  // namespace
}  // namespace orbin
