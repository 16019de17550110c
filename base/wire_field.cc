/*
 * Encodes and decodes single protocol-buffer fields in a caller's memory. A writer works out the
 * room it needs, asks Reserve for it, and only then puts bytes; the Put helpers check nothing
 * themselves. Each put drops the written bytes from the front of the window, so the window's data
 * pointer marks the next free byte, and FinishMessageField uses that to measure a message's
 * content. Reading consumes a string_view from the front in the same way and is bounded by the
 * bytes left.
 */
#include "base/wire_field.h"

#include <algorithm>
#include <cstddef>

#include "base/logging.h"
#include "util/coding/varint.h"

namespace {

// These values are the low three bits of a tag. The 64-bit underlying type matches the field
// number that Tag adds them to.
enum WireType : uint64_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

size_t VarintSize(uint64_t value) { return static_cast<size_t>(VarintLength64(value)); }

// Field 2 with kFixed32 gives 2 * 8 + 5 = 21. From field 16 on the tag reaches 128 and takes a
// second byte.
uint64_t Tag(uint64_t field, WireType type) { return field * 8 + type; }

// REQUIRES: the window holds VarintSize(value) bytes.
void PutVarint(uint64_t value, absl::Span<char>* window) {
  window->remove_prefix(static_cast<size_t>(WriteVarint64(window->data(), value) - window->data()));
}

// `value` in exactly `width` bytes, bit 7 on all but the last.
// REQUIRES: value < 2^(7 * width).
void PutVarintOfWidth(uint64_t value, size_t width, char* out) {
  // The padding lets a length be stored in a width chosen before its value was known. For 5 in two
  // bytes the loop writes 0x85 and the last byte is 0x00, which GetVarint reads as 5. The width
  // must be at least 1.
  for (size_t i = 0; i + 1 < width; ++i) {
    out[i] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[width - 1] = static_cast<char>(value);
}

void PutLittleEndian(uint64_t value, size_t bytes, absl::Span<char>* window) {
  for (size_t i = 0; i < bytes; ++i) (*window)[i] = static_cast<char>(value >> (8 * i));
  window->remove_prefix(bytes);
}

void PutBytes(absl::string_view bytes, absl::Span<char>* window) {
  std::copy(bytes.begin(), bytes.end(), window->begin());
  window->remove_prefix(bytes.size());
}

// Empties the window when `needed` bytes do not fit.
bool Reserve(size_t needed, absl::Span<char>* window) {
  // An emptied window keeps its data pointer, so FinishMessageField can still measure a message
  // after a write inside it has failed.
  if (window->size() >= needed) return true;
  *window = window->subspan(0, 0);
  return false;
}

bool WriteFixedField(uint64_t field, WireType type, uint64_t value, size_t bytes,
                     absl::Span<char>* window) {
  const uint64_t tag = Tag(field, type);
  if (!Reserve(VarintSize(tag) + bytes, window)) return false;
  PutVarint(tag, window);
  PutLittleEndian(value, bytes, window);
  return true;
}

// Reads a varint, stopping at the first byte without bit 7 or at the end.
uint64_t GetVarint(absl::string_view* data) {
  uint64_t value = 0;
  size_t k = 0;
  while (k < data->size()) {
    const uint8_t byte = static_cast<uint8_t>((*data)[k]);
    // Shifting a 64-bit value by 64 or more is undefined, and this loop has no limit on length but
    // the end of the data. The modulo keeps the shift in range: the byte at k = 10 would shift by
    // 70 and shifts by 6.
    value |= uint64_t{byte & 0x7Fu} << ((7 * k) % 64);
    ++k;
    if ((byte & 0x80) == 0) break;
  }
  data->remove_prefix(k);
  return value;
}

uint64_t GetLittleEndian(size_t bytes, absl::string_view* data) {
  const size_t available = std::min(bytes, data->size());
  uint64_t value = 0;
  for (size_t i = 0; i < available; ++i) {
    value |= uint64_t{static_cast<uint8_t>((*data)[i])} << (8 * i);
  }
  data->remove_prefix(available);
  return value;
}

}  // namespace

bool WriteVarintField(uint64_t field, uint64_t value, absl::Span<char>* window) {
  const uint64_t tag = Tag(field, kVarint);
  if (!Reserve(VarintSize(tag) + VarintSize(value), window)) return false;
  PutVarint(tag, window);
  PutVarint(value, window);
  return true;
}

bool WriteFixed64Field(uint64_t field, uint64_t value, absl::Span<char>* window) {
  return WriteFixedField(field, kFixed64, value, 8, window);
}

bool WriteFixed32Field(uint64_t field, uint32_t value, absl::Span<char>* window) {
  return WriteFixedField(field, kFixed32, value, 4, window);
}

bool WriteBytesField(uint64_t field, absl::string_view bytes, absl::Span<char>* window) {
  const uint64_t tag = Tag(field, kLengthDelimited);
  if (!Reserve(VarintSize(tag) + VarintSize(bytes.size()) + bytes.size(), window)) return false;
  PutVarint(tag, window);
  PutVarint(bytes.size(), window);
  PutBytes(bytes, window);
  return true;
}

bool WriteBytesFieldTruncated(uint64_t field, absl::string_view* bytes,
                              absl::Span<char>* window) {
  const uint64_t tag = Tag(field, kLengthDelimited);
  // The length's width is fixed from the full size before any cut, so shortening the bytes cannot
  // change the room left for them. With 300 bytes, field 1 and a window of 100, the head is 1 + 2
  // and 97 bytes remain.
  const size_t head = VarintSize(tag) + VarintSize(bytes->size());
  if (!Reserve(head, window)) return false;
  if (window->size() < head + bytes->size()) *bytes = bytes->substr(0, window->size() - head);
  // Taken from head because *bytes may be shorter by now and need a narrower length.
  const size_t length_width = head - VarintSize(tag);
  PutVarint(tag, window);
  PutVarintOfWidth(bytes->size(), length_width, window->data());
  window->remove_prefix(length_width);
  PutBytes(*bytes, window);
  return true;
}

absl::Span<char> BeginMessageField(uint64_t field, uint64_t max_size, absl::Span<char>* window) {
  const uint64_t tag = Tag(field, kLengthDelimited);
  // Content cannot outgrow the window, so a smaller window may save length bytes: a max_size of
  // 1000 in a window of 10 reserves one byte, not two.
  const size_t width = VarintSize(std::min<uint64_t>(max_size, window->size()));
  if (!Reserve(VarintSize(tag) + width, window)) return absl::Span<char>();
  PutVarint(tag, window);
  const absl::Span<char> placeholder = window->subspan(0, width);
  // Until FinishMessageField runs, the reservation holds a padded zero.
  PutVarintOfWidth(0, width, placeholder.data());
  window->remove_prefix(width);
  return placeholder;
}

void FinishMessageField(absl::Span<char>* placeholder, absl::Span<char>* window) {
  // A null pointer marks both a failed BeginMessageField and a placeholder already finished, so a
  // second call does nothing.
  if (placeholder->data() == nullptr) return;
  // The content starts right after the reservation, so this must be the same window that
  // BeginMessageField advanced.
  const char* const content = placeholder->data() + placeholder->size();
  const uint64_t length = static_cast<uint64_t>(window->data() - content);
  // A length wider than its reservation would lose its high bits and
  // corrupt the message silently.
  CHECK_LE(VarintSize(length), placeholder->size())
      << "message field content exceeds the size it was begun with";
  PutVarintOfWidth(length, placeholder->size(), placeholder->data());
  *placeholder = absl::Span<char>();
}

bool ReadField(WireField* field_out, absl::string_view* data) {
  if (data->empty()) return false;
  const uint64_t tag = GetVarint(data);
  // A tag of 0x1a is 26: field 3, wire type 2.
  field_out->field = tag / 8;
  field_out->wire_type = static_cast<int>(tag % 8);
  // Cleared so that a WireField reused across calls keeps nothing from the field before.
  field_out->value = 0;
  field_out->bytes = absl::string_view();
  switch (field_out->wire_type) {
    case kVarint:
      field_out->value = GetVarint(data);
      break;
    case kFixed64:
      field_out->value = GetLittleEndian(8, data);
      break;
    case kLengthDelimited: {
      field_out->value = GetVarint(data);
      // The minimum is taken in 64 bits before narrowing. The value keeps the stated length, so a
      // caller can tell a cut field by bytes being shorter than value. The bytes point into the
      // caller's data and live no longer than it does.
      const size_t taken = static_cast<size_t>(std::min<uint64_t>(field_out->value, data->size()));
      field_out->bytes = data->substr(0, taken);
      data->remove_prefix(taken);
      break;
    }
    case kFixed32:
      field_out->value = GetLittleEndian(4, data);
      break;
    default:
      break;
  }
  return true;
}
