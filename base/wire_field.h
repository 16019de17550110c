// Single protocol-buffer wire-format fields, written into and read from a
// caller's byte window, with no stream and no allocation.
//
// A field is its tag (field number * 8 + wire type, as a varint) followed by
// its value: a varint (type 0), 8 bytes least significant first (type 1), a
// varint length and that many bytes (type 2), or 4 bytes (type 5).
//
// A write window is a span of the bytes still free. An encode that does not
// fit writes nothing and empties the window, so every later encode into it
// fails too: check once, at the end.
//
// Example:
//   absl::Span<char> window(buffer, sizeof(buffer));
//   WriteVarintField(1, 150, &window);          // 08 96 01
//   absl::Span<char> length = BeginMessageField(2, 100, &window);
//   WriteFixed32Field(1, 7, &window);
//   FinishMessageField(&length, &window);
//   if (window.empty()) ...                     // did not fit
#ifndef BASE_WIRE_FIELD_H_
#define BASE_WIRE_FIELD_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"

// Each answers false (and empties the window) when the whole field does not
// fit.
bool WriteVarintField(uint64_t field, uint64_t value, absl::Span<char>* window);
bool WriteFixed64Field(uint64_t field, uint64_t value, absl::Span<char>* window);
bool WriteFixed32Field(uint64_t field, uint32_t value, absl::Span<char>* window);
bool WriteBytesField(uint64_t field, absl::string_view bytes, absl::Span<char>* window);

// Like WriteBytesField, but when the tag and the length fit and the bytes do
// not, shortens `*bytes` to what fits and writes that. The length keeps the
// width the full length needs.
bool WriteBytesFieldTruncated(uint64_t field, absl::string_view* bytes,
                              absl::Span<char>* window);

// Starts a length-delimited field whose content the caller writes next: the
// tag and room for a length of up to `max_size` (or the window's room, if
// smaller). Answers the reserved length bytes; an empty span when the tag and
// the reservation do not fit.
absl::Span<char> BeginMessageField(uint64_t field, uint64_t max_size, absl::Span<char>* window);

// Writes the length of what was written since BeginMessageField into its
// reservation and empties `*placeholder`. Nothing for an empty placeholder.
// REQUIRES: the content fits the reserved width (at most `max_size` bytes).
void FinishMessageField(absl::Span<char>* placeholder, absl::Span<char>* window);

// A field read back.
struct WireField {
  uint64_t field = 0;
  int wire_type = 0;
  // The varint, the fixed value, or the length of a length-delimited field.
  uint64_t value = 0;
  // The bytes of a length-delimited field (shorter when the data ends early).
  absl::string_view bytes;
};

// Reads one field from the front of `*data` and advances past it; false only
// when `*data` is empty. A field cut short by the end of the data is read as
// far as it goes; an unknown wire type reads nothing after the tag.
bool ReadField(WireField* field_out, absl::string_view* data);

#endif  // BASE_WIRE_FIELD_H_
