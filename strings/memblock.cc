/*
 * Implements blocks that pair a byte range with the way to release it. Create picks one of three
 * layouts by length: no memory, block and bytes in one allocation, or a separate new[] buffer.
 * Narrowing moves only the current range, so destructors release through orig_data().
 * MemBlockToCord finally passes ownership of a block to the cord.
 */
#include "strings/memblock.h"

#include <cstdlib>
#include <new>

#include "base/logging.h"

namespace strings {
namespace {

// A block whose bytes follow it in the same allocation, made only by Create.
class SwissMemblock : public MemBlock {
 public:
  // The bytes start right after the object and are left uninitialized. Because MemBlock's
  // destructor is virtual, deleting through a MemBlock pointer still reaches the operator delete
  // below.
  static SwissMemblock* New(size_t length) {
    void* raw = ::operator new(memblock_internal::InlineAllocationSize(length));
    char* bytes = static_cast<char*>(raw) + sizeof(SwissMemblock);
    return new (raw) SwissMemblock(bytes, length);
  }

  // The block and its bytes go back as one allocation.
  static void operator delete(void* raw) { ::operator delete(raw); }

 private:
  SwissMemblock(char* data, size_t length) : MemBlock(data, length) {}
};

// Checks the alignment, then allocates (nothing for length 0; null when the
// allocation fails, which the constructor reports).
char* AllocateAligned(size_t length, size_t alignment) {
  CHECK_EQ(0u, alignment & (alignment - 1))
      << " alignment (" << alignment << ") is not a power of 2.";
  // Zero passes the power-of-two check, as 0 & (0 - 1) is 0, so it is turned away here and becomes
  // fatal in the constructor.
  if (length == 0 || alignment == 0) return nullptr;
  return static_cast<char*>(::operator new(length, std::align_val_t(alignment), std::nothrow));
}

}  // namespace

namespace memblock_internal {

bool IsInline(size_t length) {
  const size_t remainder = length % 1024;
  return remainder >= 1 && remainder <= kMaxInlineRemainder;
}

size_t InlineAllocationSize(size_t length) {
  if (length < 9) return 64;
  // Rounds up to a multiple of 16: with a 40-byte object, length 100 needs 140 and gets 144.
  return (sizeof(SwissMemblock) + length + 15) / 16 * 16;
}

}  // namespace memblock_internal

std::pair<int64_t, int64_t> MemBlock::Footprint() const {
  return {-1, static_cast<int64_t>(orig_length_ + sizeof(MemBlock))};
}

std::unique_ptr<MemBlock> MemBlock::Create(size_t length) {
  if (length == 0) return std::make_unique<NoCleanupMemBlock>(nullptr, 0);
  if (memblock_internal::IsInline(length)) {
    return std::unique_ptr<MemBlock>(SwissMemblock::New(length));
  }
  return std::make_unique<NewedMemBlock>(length);
}

size_t MemBlock::remove_prefix(size_t n) {
  // Must come before the subtraction, which would wrap around for a larger n.
  CHECK(n <= length());
  data_ += n;
  length_ -= n;
  return length_;
}

size_t MemBlock::remove_suffix(size_t n) {
  CHECK(n <= length());
  length_ -= n;
  return length_;
}

MallocedMemBlock::MallocedMemBlock(size_t length)
    : MemBlock(static_cast<char*>(std::malloc(length)), length) {}

MallocedMemBlock::~MallocedMemBlock() { std::free(orig_data()); }

NewedMemBlock::NewedMemBlock(size_t length) : MemBlock(new char[length], length) {}

NewedMemBlock::~NewedMemBlock() { delete[] orig_data(); }

// text must come from new and must not be null; changing the string later could leave the block's
// pointer stale.
StringDataMemBlock::StringDataMemBlock(std::string* text)
    : MemBlock(text->data(), text->size()), text_(text) {}

AlignedMemBlock::AlignedMemBlock(size_t length, size_t alignment)
    : MemBlock(AllocateAligned(length, alignment), length), alignment_(alignment) {
  if (length == 0) {
    CHECK(orig_data() == nullptr);
    return;
  }
  CHECK(orig_data() != nullptr) << "out of memory";
  CHECK_EQ(0u, reinterpret_cast<uintptr_t>(data()) & (alignment - 1));
}

AlignedMemBlock::~AlignedMemBlock() {
  // Memory from the aligned operator new must be released with the same alignment, hence the
  // stored field.
  if (orig_data() != nullptr) ::operator delete(orig_data(), std::align_val_t(alignment_));
}

absl::Cord MemBlockToCord(std::unique_ptr<MemBlock> block) {
  // The block is still owned by the unique_ptr here, so returning destroys it.
  if (block->length() == 0) return absl::Cord();
  const absl::string_view bytes(block->data(), block->length());
  MemBlock* const owner = block.release();
  return absl::MakeCordFromExternal(bytes, [owner]() { delete owner; });
}

}  // namespace strings
