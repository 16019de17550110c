// Wire fields over arbitrary bytes: the reader must always make progress and
// stay inside its input; every field it reads, written back into a window of
// a size the input chooses, must either fit and read back the same or leave
// an empty window and nothing written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/wire_field.h"

namespace {

// Uses the first input byte as the window size, 0 to 255, and reads the rest as a sequence of wire
// fields. Each field read goes through two independent writers with a fresh buffer of that size:
// CheckWriteBack demands the whole field or nothing, and CheckTruncatedWrite lets a bytes field be
// cut to fit. Whatever was written is read again with ReadField and must be used up by that one
// call.
void Require(bool condition) {
  if (!condition) std::abort();
}

bool WriteBack(const WireField& field, absl::Span<char>* window) {
  switch (field.wire_type) {
    case 0:
      return WriteVarintField(field.field, field.value, window);
    case 1:
      return WriteFixed64Field(field.field, field.value, window);
    case 2:
      return WriteBytesField(field.field, field.bytes, window);
    default:
      // Only wire type 5 gets here, because CheckWriteBack turns away the types that have no
      // writer.
      return WriteFixed32Field(field.field, static_cast<uint32_t>(field.value), window);
  }
}

void CheckWriteBack(const WireField& field, size_t room) {
  if (field.wire_type != 0 && field.wire_type != 1 && field.wire_type != 2 &&
      field.wire_type != 5) {
    return;
  }
  // The fill pattern exposes a failed write that touched the buffer before giving up.
  std::string buffer(room, '\x5a');
  absl::Span<char> window(buffer.data(), buffer.size());
  if (!WriteBack(field, &window)) {
    Require(window.empty() && buffer == std::string(room, '\x5a'));
    return;
  }
  // A write takes its bytes from the front of the window: with room 10 and 7 left over, the first
  // 3 bytes are the field.
  absl::string_view written(buffer.data(), room - window.size());
  WireField again;
  Require(ReadField(&again, &written) && written.empty());
  Require(again.field == field.field && again.wire_type == field.wire_type);
  Require(again.bytes == field.bytes);
  if (field.wire_type == 2) {
    // For a bytes field, value holds the length of the bytes.
    Require(again.value == field.bytes.size());
  } else {
    Require(again.value == field.value);
  }
}

void CheckTruncatedWrite(const WireField& field, size_t room) {
  if (field.wire_type != 2) return;
  std::string buffer(room, '\0');
  absl::Span<char> window(buffer.data(), buffer.size());
  absl::string_view bytes = field.bytes;
  // bytes goes in as the full content and comes out as the part that was written, which must be a
  // prefix of the original.
  if (!WriteBytesFieldTruncated(field.field, &bytes, &window)) {
    Require(window.empty());
    return;
  }
  Require(field.bytes.substr(0, bytes.size()) == bytes);
  absl::string_view written(buffer.data(), room - window.size());
  WireField again;
  Require(ReadField(&again, &written) && again.bytes == bytes && written.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t room = data[0];
  absl::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  WireField field;
  while (true) {
    const size_t before = input.size();
    const char* const end = input.data() + input.size();
    if (!ReadField(&field, &input)) {
      // Reading may fail only once the input is used up, so malformed bytes must also come out as
      // some field.
      Require(before == 0);
      break;
    }
    // The input must shrink from the front while its end stays put; this is also what makes the
    // loop finish.
    Require(input.size() < before && input.data() + input.size() == end);
    CheckWriteBack(field, room);
    CheckTruncatedWrite(field, room);
  }
  return 0;
}
