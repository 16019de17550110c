/*
 * Checks a growable byte block in which size, the bytes in use, and capacity, the bytes allocated,
 * move separately. Two helpers read a buffer as a string and build one with a chosen size and
 * capacity; the tests then compare exact capacities, so a change of growth policy shows up here.
 * Next counts the storage it hands out as used at once, and a writer gives the rest back through
 * BackUp. The last test runs that exchange through protobuf's own serialiser.
 */
#include "orbin/transport/buffer.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace orbin {
namespace {

std::string Contents(const Buffer& buffer) {
  return std::string(buffer.data(), static_cast<size_t>(buffer.size()));
}

// A buffer of `size` bytes in use out of `capacity`.
Buffer MakeBuffer(int64_t size, int64_t capacity) {
  // Growing from capacity 0 makes Reserve allocate exactly the request, because twice 0 is
  // smaller; the cases below rely on that.
  Buffer buffer(nullptr, 0);
  buffer.Reserve(capacity);
  buffer.Resize(size);
  return buffer;
}

TEST(BufferTest, ConstructorCopiesExactlySize) {
  Buffer buffer("abcdef", 3);
  EXPECT_EQ(Contents(buffer), "abc");
  EXPECT_EQ(buffer.capacity(), 3);

  Buffer empty(nullptr, 0);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.capacity(), 0);
}

TEST(BufferTest, NegativeSizeIsAnAllocationFailure) {
  EXPECT_THROW(Buffer("abc", -1), std::bad_alloc);
}

struct NextCase {
  int64_t size;
  int64_t capacity;
  int handed_out;
  int64_t capacity_after;
};

class BufferNextTest : public ::testing::TestWithParam<NextCase> {};

TEST_P(BufferNextTest, HandsOutAllSpareStorage) {
  const NextCase& c = GetParam();
  Buffer buffer = MakeBuffer(c.size, c.capacity);
  void* region = nullptr;
  int length = 0;
  // With size 16 and capacity 16 nothing is spare, so storage doubles to 32 and bytes 16 to 31 are
  // handed out. With 10 of 40 in use the 30 spare bytes go out without growth.
  ASSERT_TRUE(buffer.Next(&region, &length));
  EXPECT_EQ(length, c.handed_out);
  EXPECT_EQ(buffer.capacity(), c.capacity_after);
  EXPECT_EQ(buffer.size(), c.size + c.handed_out);
  EXPECT_EQ(region, buffer.data() + c.size);
  // Spare bytes of a fresh allocation read as zero.
  EXPECT_EQ(std::string(static_cast<char*>(region), static_cast<size_t>(length)),
            std::string(static_cast<size_t>(length), '\0'));
}

INSTANTIATE_TEST_SUITE_P(Growth, BufferNextTest,
                         ::testing::Values(NextCase{0, 0, 16, 16},        // empty
                                           NextCase{16, 16, 16, 32},      // full, small
                                           NextCase{100, 100, 100, 200},  // full, doubles
                                           NextCase{10, 40, 30, 40}));    // spare left

TEST(BufferTest, BackUpReturnsUnusedBytesOnlyForPositiveCounts) {
  Buffer buffer(nullptr, 0);
  void* region;
  int length;
  buffer.Next(&region, &length);
  // Zero and negative counts leave the 16 bytes handed out above counted as used.
  buffer.BackUp(0);
  buffer.BackUp(-5);
  EXPECT_EQ(buffer.ByteCount(), 16);
  buffer.BackUp(16);
  EXPECT_EQ(buffer.ByteCount(), 0);
  EXPECT_EQ(buffer.capacity(), 16);
}

// Doubling 10 gives 20, which covers 15; a request of 50 exceeds 20 and is met exactly; 5 already
// fits, so nothing changes.
TEST(BufferTest, ReserveGrowsGeometricallyOrToTheRequest) {
  const struct {
    int64_t request;
    int64_t capacity;
  } cases[] = {{15, 20}, {50, 50}, {5, 10}};
  for (const auto& c : cases) {
    Buffer buffer("0123456789", 10);
    buffer.Reserve(c.request);
    EXPECT_EQ(buffer.capacity(), c.capacity) << "reserve " << c.request;
    EXPECT_EQ(Contents(buffer), "0123456789");
  }
}

TEST(BufferTest, ResizeKeepsBytesBeyondTheNewSize) {
  Buffer buffer("abcdef", 6);
  buffer.Resize(2);
  EXPECT_EQ(buffer.capacity(), 6);
  // Shrinking moved only the size, so growing back within capacity shows the old bytes again.
  buffer.Resize(6);
  EXPECT_EQ(Contents(buffer), "abcdef");
  buffer.Resize(8);
  EXPECT_EQ(Contents(buffer), std::string("abcdef\0\0", 8));
}

TEST(BufferTest, AppendAddsAtTheEnd) {
  Buffer buffer(nullptr, 0);
  buffer.Append("hello", 5);
  EXPECT_EQ(buffer.size(), 5);
  EXPECT_EQ(buffer.capacity(), 5);
  buffer.Append(" world", 6);
  EXPECT_EQ(Contents(buffer), "hello world");
  EXPECT_EQ(buffer.capacity(), 11);
  buffer.Clear();
  buffer.Append("x", 1);
  EXPECT_EQ(Contents(buffer), "x");
}

// The bytes to append may lie in the storage that growing replaces.
TEST(BufferTest, AppendFromItsOwnBytesWhileGrowing) {
  Buffer whole("abcd", 4);
  // Eight bytes do not fit in four, so the source pointer refers to storage being replaced; the
  // old block has to live until its bytes are copied.
  whole.Append(whole.data(), whole.size());
  EXPECT_EQ(Contents(whole), "abcdabcd");

  Buffer part("abcd", 4);
  part.Append(part.data() + 1, 2);
  EXPECT_EQ(Contents(part), "abcdbc");
  // Six bytes are needed, but doubling 4 gives 8.
  EXPECT_EQ(part.capacity(), 8);
}

TEST(BufferTest, MoveLeavesTheSourceEmptyAndUsable) {
  Buffer source("abc", 3);
  Buffer target(std::move(source));
  EXPECT_EQ(Contents(target), "abc");
  EXPECT_EQ(source.ByteCount(), 0);
  EXPECT_EQ(source.capacity(), 0);
  EXPECT_EQ(source.data(), nullptr);

  Buffer assigned("old", 3);
  assigned = std::move(target);
  EXPECT_EQ(Contents(assigned), "abc");
  EXPECT_EQ(target.size(), 0);

  void* region;
  int length;
  source.Next(&region, &length);
  EXPECT_EQ(length, 16);
}

TEST(BufferTest, MessageSerialisesIntoBufferAsToString) {
  google::protobuf::FileDescriptorProto message;
  google::protobuf::FileDescriptorProto::descriptor()->file()->CopyTo(&message);
  Buffer buffer(nullptr, 0);
  ASSERT_TRUE(message.SerializePartialToZeroCopyStream(&buffer));
  EXPECT_EQ(Contents(buffer), message.SerializePartialAsString());
  // Over 1000 bytes take at least seven Next calls, with capacity doubling from 16 to 1024.
  EXPECT_GT(buffer.size(), 1000);
}

}  // namespace
}  // namespace orbin
