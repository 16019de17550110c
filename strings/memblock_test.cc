/*
 * Checks how blocks are allocated, narrowed, released and handed to a cord. CountingMemBlock makes
 * destruction visible through a counter, which lets the cord test pin down when a block dies.
 * Several tests write to every byte or rely on destructors at the end of scope; errors there would
 * show mainly as crashes or under a memory checker.
 */
#include "strings/memblock.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

// Counts destructions of the block it stands in for.
class CountingMemBlock : public NoCleanupMemBlock {
 public:
  CountingMemBlock(char* data, size_t length, int* destroyed)
      : NoCleanupMemBlock(data, length), destroyed_(destroyed) {}
  ~CountingMemBlock() override { ++*destroyed_; }

 private:
  // The counter belongs to the test and must outlive the block, whose destructor writes to it.
  int* const destroyed_;
};

TEST(MemBlockTest, CreateChoosesTheAllocation) {
  const std::unique_ptr<MemBlock> empty = MemBlock::Create(0);
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->orig_data(), nullptr);
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_EQ(empty->orig_length(), 0u);

  // These lengths leave remainders of 1 to 976 modulo 1024, including both ends: 1025 leaves 1 and
  // 3024 leaves 976.
  for (const size_t length : {1, 8, 100, 976, 1025, 2048 + 976}) {
    EXPECT_TRUE(memblock_internal::IsInline(length)) << length;
    const std::unique_ptr<MemBlock> block = MemBlock::Create(length);
    EXPECT_EQ(block->length(), length);
    // The bytes follow the block object in the same allocation.
    EXPECT_GT(block->data(), reinterpret_cast<char*>(block.get()));
    EXPECT_LE(block->data() + length,
              reinterpret_cast<char*>(block.get()) + memblock_internal::InlineAllocationSize(length));
    std::memset(block->data(), 0xAB, length);
  }
  // Remainders of 977 to 1023, and 0 for whole multiples of 1024, call for a separate buffer.
  for (const size_t length : {977, 1000, 1023, 1024, 2048}) {
    EXPECT_FALSE(memblock_internal::IsInline(length)) << length;
    const std::unique_ptr<MemBlock> block = MemBlock::Create(length);
    EXPECT_NE(dynamic_cast<NewedMemBlock*>(block.get()), nullptr) << length;
    std::memset(block->data(), 0xAB, length);
  }
  EXPECT_EQ(memblock_internal::InlineAllocationSize(1), 64u);
  EXPECT_EQ(memblock_internal::InlineAllocationSize(8), 64u);
  // This is the object's size plus rounding, at most 15 bytes, so the bound below limits the
  // object rather than the data.
  const size_t object = memblock_internal::InlineAllocationSize(100) - 100;
  EXPECT_EQ(memblock_internal::InlineAllocationSize(100) % 16, 0u);
  EXPECT_LT(object, 16 + 64u);
}

TEST(MemBlockTest, NarrowsTheCurrentRange) {
  const std::unique_ptr<MemBlock> block = MemBlock::Create(10);
  char* const start = block->data();
  EXPECT_EQ(block->remove_prefix(3), 7u);
  EXPECT_EQ(block->data(), start + 3);
  EXPECT_EQ(block->remove_suffix(7), 0u);
  EXPECT_EQ(block->orig_data(), start);
  EXPECT_EQ(block->orig_length(), 10u);
  EXPECT_EQ(block->Footprint().first, -1);
  // Still counts 10 bytes although the current range is now empty, since the footprint follows the
  // original length.
  EXPECT_EQ(block->Footprint().second, static_cast<int64_t>(10 + sizeof(MemBlock)));
}

TEST(MemBlockDeathTest, RefusesToNarrowBeyondTheRange) {
  const std::unique_ptr<MemBlock> block = MemBlock::Create(10);
  // Taking 3 and then 7 of the 10 bytes leaves nothing, so removing even one more must be fatal.
  block->remove_prefix(3);
  block->remove_suffix(7);
  // The condition alone, without the operands.
  EXPECT_DEATH(block->remove_prefix(1), "memblock.cc:[0-9]+\\] Check failed: n <= length\\(\\) \n");
  EXPECT_DEATH(block->remove_suffix(1), "memblock.cc:[0-9]+\\] Check failed: n <= length\\(\\) \n");
}

TEST(MemBlockTest, EveryKindOwnsItsMemory) {
  MallocedMemBlock malloced(16);
  std::memset(malloced.data(), 1, 16);
  MallocedMemBlock adopted_malloc(static_cast<char*>(std::malloc(4)), 4);
  NewedMemBlock newed(16);
  std::memset(newed.data(), 1, 16);
  NewedMemBlock adopted_new(new char[4], 4);
  // The block deletes this string, so the test must not.
  auto* text = new std::string("held bytes");
  StringDataMemBlock string_block(text);
  EXPECT_EQ(std::string(string_block.data(), string_block.length()), "held bytes");
  // An array on the stack would not survive being freed, so this kind must leave its memory alone.
  char outside[3];
  NoCleanupMemBlock borrowed(outside, sizeof(outside));
  EXPECT_EQ(borrowed.data(), outside);
}

TEST(AlignedMemBlockTest, AlignsItsBytes) {
  for (const size_t alignment : {1, 2, 16, 64, 4096}) {
    AlignedMemBlock block(100, alignment);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % alignment, 0u) << alignment;
    std::memset(block.data(), 1, 100);
  }
  AlignedMemBlock empty(0, 16);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(AlignedMemBlockDeathTest, RefusesBadAlignments) {
  // 24 & 23 is 16, the value shown in the message.
  EXPECT_DEATH(AlignedMemBlock(16, 24),
               "Check failed: 0u == alignment & \\(alignment - 1\\) \\(0 vs. 16\\)  alignment \\(24\\) "
               "is not a power of 2\\.");
  // Alignment 0 gets past the power-of-two check and is stopped by the null pointer instead.
  EXPECT_DEATH(AlignedMemBlock(16, 0), "Check failed: orig_data\\(\\) != nullptr out of memory");
}

TEST(MemBlockToCordTest, HandsTheBytesOverWithoutCopying) {
  int destroyed = 0;
  char bytes[] = "abcdef";
  auto block = std::make_unique<CountingMemBlock>(bytes, 6, &destroyed);
  // Narrowing before the handover shows that the cord takes the current range, not the original
  // one.
  block->remove_prefix(1);
  {
    absl::Cord cord = MemBlockToCord(std::move(block));
    EXPECT_EQ(std::string(cord), "bcdef");
    // The same address, not just equal text, proves that nothing was copied.
    EXPECT_EQ(cord.Flatten().data(), bytes + 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);

  // The count reaches 2 while the empty cord is still alive, so the block was destroyed during the
  // call.
  const absl::Cord empty = MemBlockToCord(std::make_unique<CountingMemBlock>(bytes, 0, &destroyed));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(destroyed, 2);

  // 5000 leaves 904 modulo 1024, so this block shares one allocation with its bytes and the cord
  // must release both together.
  std::unique_ptr<MemBlock> created = MemBlock::Create(5000);
  std::memset(created->data(), 'x', 5000);
  EXPECT_EQ(std::string(MemBlockToCord(std::move(created))), std::string(5000, 'x'));
}

}  // namespace
}  // namespace strings
