// Memory blocks: a byte range together with the knowledge of how to release
// the memory behind it, so a buffer can be handed on (into an absl::Cord,
// for example) without copying and without the receiver knowing how it was
// allocated. The kinds differ only in where the memory comes from and what
// their destructor releases.
//
// The current range starts as the whole allocation and only shrinks;
// orig_data() and orig_length() never change.
//
// Example:
//   std::unique_ptr<strings::MemBlock> block = strings::MemBlock::Create(n);
//   FillFromSomewhere(block->data(), block->length());
//   absl::Cord cord = strings::MemBlockToCord(std::move(block));
#ifndef STRINGS_MEMBLOCK_H_
#define STRINGS_MEMBLOCK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/cord.h"

namespace strings {

class MemBlock {
 public:
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  virtual ~MemBlock() = default;

  // -1 and the bytes held: orig_length() plus the block object.
  virtual std::pair<int64_t, int64_t> Footprint() const;

  // A block of length writable bytes, from the allocation that suits it:
  // none for 0, else usually one allocation holding the block and its bytes.
  static std::unique_ptr<MemBlock> Create(size_t length);

  char* data() const { return data_; }
  size_t length() const { return length_; }
  char* orig_data() const { return orig_data_; }
  size_t orig_length() const { return orig_length_; }

  // Narrow the current range; return the new length.
  // REQUIRES: n <= length() (fatal otherwise).
  size_t remove_prefix(size_t n);
  size_t remove_suffix(size_t n);

 protected:
  MemBlock() = default;
  MemBlock(char* data, size_t length)
      : data_(data), length_(length), orig_data_(data), orig_length_(length) {}

 private:
  char* data_ = nullptr;
  size_t length_ = 0;
  char* orig_data_ = nullptr;
  size_t orig_length_ = 0;
};

// Memory owned elsewhere; the destructor releases nothing.
class NoCleanupMemBlock : public MemBlock {
 public:
  NoCleanupMemBlock(char* data, size_t length) : MemBlock(data, length) {}
};

// Memory of the malloc family; released with free.
class MallocedMemBlock : public MemBlock {
 public:
  // Allocates length bytes.
  explicit MallocedMemBlock(size_t length);
  // Takes over data, which came from malloc.
  MallocedMemBlock(char* data, size_t length) : MemBlock(data, length) {}
  ~MallocedMemBlock() override;
};

// Memory from new[]; released with delete[].
class NewedMemBlock : public MemBlock {
 public:
  // Allocates length bytes.
  explicit NewedMemBlock(size_t length);
  // Takes over data, which came from new[].
  NewedMemBlock(char* data, size_t length) : MemBlock(data, length) {}
  ~NewedMemBlock() override;
};

// The bytes of a string the block owns; the destructor deletes the string.
class StringDataMemBlock : public MemBlock {
 public:
  explicit StringDataMemBlock(std::string* text);

 private:
  const std::unique_ptr<std::string> text_;
};

// length bytes aligned to alignment (nothing for length 0).
// REQUIRES: alignment is a power of two and the allocation succeeds (fatal
// otherwise).
class AlignedMemBlock : public MemBlock {
 public:
  AlignedMemBlock(size_t length, size_t alignment);
  ~AlignedMemBlock() override;

 private:
  const size_t alignment_;
};

// Takes the block. The cord refers to the block's current range without
// copying and destroys the block when it releases that memory; an empty
// block is destroyed at once.
absl::Cord MemBlockToCord(std::unique_ptr<MemBlock> block);

namespace memblock_internal {

// Create(length) keeps the block and its bytes in one allocation when
// length % 1024 is 1 to this.
constexpr size_t kMaxInlineRemainder = 976;

bool IsInline(size_t length);
// The size of that single allocation.
size_t InlineAllocationSize(size_t length);

}  // namespace memblock_internal
}  // namespace strings

#endif  // STRINGS_MEMBLOCK_H_
