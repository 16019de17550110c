// Every varint and nibble-pair reader over arbitrary bytes: bounded readers
// must stay inside the input, report bad varints by a null result, and agree
// with the unbounded readers and with re-encoding wherever they succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/coding/varint.h"

namespace {

// Tries the readers at many positions of one input, forward from a start and backward from an end.
// The bounded forward reader works on the input itself, while its unbounded counterparts work on a
// zero-padded copy, so results are compared as offsets, not pointers. A null result ends a
// comparison, since the input need not hold a valid varint at that position; a success is checked
// against another reader or by encoding the value and reading it again.
void Require(bool condition) {
  if (!condition) std::abort();
}

// The unbounded readers may run up to 19 bytes; give them that much room.
std::string Padded(const char* p, const char* limit) {
  std::string copy(p, limit);
  copy.append(19, '\0');
  return copy;
}

void CheckForwardReadersAt(const char* p, const char* limit) {
  uint64_t v64 = 0;
  const char* end = ReadVarint64WithLimit(p, limit, &v64);
  const std::string padded = Padded(p, limit);
  uint64_t unbounded = 0;
  // A first byte below 128 is a complete varint and is decoded here, so the multi-byte reader is
  // called only when a continuation follows.
  const char* unbounded_end = static_cast<unsigned char>(padded[0]) < 128
                                  ? padded.data() + 1
                                  : ReadVarint64MultiByte(padded.data(), &unbounded);
  if (static_cast<unsigned char>(padded[0]) < 128) unbounded = static_cast<unsigned char>(padded[0]);
  // Agreement is required only if the bounded reader succeeds. For a lone byte 80 it must fail,
  // while the unbounded reader may finish on a padding zero.
  if (end != nullptr) {
    // Ten bytes are the most a 64-bit value needs at 7 bits each, as nine carry only 63.
    Require(end > p && end <= limit && end - p <= 10);
    Require(unbounded_end == padded.data() + (end - p) && unbounded == v64);
    // Reading accepts non-shortest forms; re-encoding gives the shortest.
    std::string encoded;
    AppendVarint64(&encoded, v64);
    // The bytes 80 00 decode to 0 in two bytes, while encoding 0 gives one, so the new form may be
    // shorter but not longer.
    Require(static_cast<ptrdiff_t>(encoded.size()) <= end - p);
    Require(VarintLength64(v64) == static_cast<int>(encoded.size()));
    uint64_t again = 0;
    Require(ReadVarint64WithLimit(encoded.data(), encoded.data() + encoded.size(), &again) ==
                encoded.data() + encoded.size() &&
            again == v64);
  }
  if (static_cast<unsigned char>(padded[0]) >= 128) {
    const auto pair = ReadVarint64MultiBytePair(padded.data(), static_cast<unsigned char>(padded[0]));
    Require(pair.first == unbounded_end);
    if (pair.first != nullptr) Require(pair.second == unbounded);
    uint32_t v32 = 0;
    const char* end32 = ReadVarint32MultiByte(padded.data(), &v32);
    if (end32 != nullptr) Require(end32 - padded.data() <= 5);
  }

  uint32_t x32 = 0, y32 = 0;
  const char* pair32 = ReadNibblePair32WithLimit(p, limit, &x32, &y32);
  if (pair32 != nullptr) {
    Require(pair32 > p && pair32 <= limit);
    std::string encoded;
    AppendNibblePair32(&encoded, x32, y32);
    uint32_t x = 0, y = 0;
    Require(ReadNibblePair32(encoded.data(), &x, &y) == encoded.data() + encoded.size());
    Require(x == x32 && y == y32);
  }
  uint64_t x64 = 0, y64 = 0;
  const char* pair64 = ReadNibblePair64WithLimit(p, limit, &x64, &y64);
  if (pair64 != nullptr) {
    Require(pair64 > p && pair64 <= limit && pair64 - p <= 19);
    uint64_t x = 0, y = 0;
    // The unbounded reader must stop at the same offset in the padded copy, whose 19 extra bytes
    // match the longest pair accepted above.
    Require(ReadNibblePair64(padded.data(), &x, &y) == padded.data() + (pair64 - p));
    Require(x == x64 && y == y64);
    std::string encoded;
    AppendNibblePair64(&encoded, x64, y64);
    Require(ReadNibblePair64WithLimit(encoded.data(), encoded.data() + encoded.size(), &x, &y) ==
                encoded.data() + encoded.size() &&
            x == x64 && y == y64);
  }
}

void CheckBackwardReadersAt(const char* base, const char* p) {
  uint32_t v32 = 0;
  // Here p is the end of the varint, one past its last byte, and base is the lowest address the
  // search may reach.
  const char* start32 = ReadVarint32Backward(p, base, &v32);
  if (start32 != nullptr) {
    Require(start32 >= base && start32 < p && p - start32 <= 5);
    Require(FindVarint32Start(p, base) == start32);
  }
  uint64_t v64 = 0;
  const char* start64 = ReadVarint64Backward(p, base, &v64);
  if (start64 != nullptr) {
    Require(start64 >= base && start64 < p && p - start64 <= 10);
    uint64_t forward = 0;
    // Reading forward from the start that was found must end exactly at p, with the same value.
    Require(ReadVarint64WithLimit(start64, p, &forward) == p && forward == v64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* base = reinterpret_cast<const char*>(data);
  const char* limit = base + size;
  // Both sweeps stop after 64 positions, which bounds the work, as each forward check copies the
  // rest of the input. For 100 bytes the starts are 0 to 63 and the ends 100 down to 37.
  for (const char* p = base; p < limit && p < base + 64; ++p) CheckForwardReadersAt(p, limit);
  for (const char* p = limit; p >= base && p > limit - 64; --p) CheckBackwardReadersAt(base, p);
  return 0;
}
