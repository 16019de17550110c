/*
 * Keeps a list of byte edits between two texts and maps offsets through it in both directions.
 * Edits arrive one by one, from an ICU list, from the serialized form or by composing two maps,
 * and lookups go through one cached iterator over them. That iterator reads the edit list's own
 * storage, so a change to the list must be followed by Invalidate before the next lookup.
 * Serialize and DebugString walk the list with iterators of their own and leave the cached one
 * alone.
 */
#include "util/utf8/internal/offsetmap.h"

#include <cstdint>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "i18n/icu/errorcode.h"
#include "util/coding/varint.h"
#include "util/utf8/internal/utf8statetable.h"

namespace {

constexpr char kHeader[] = "OffEdits1";
constexpr int kHeaderLength = 9;
constexpr uint8_t kLongSpan = 0xBF;
constexpr uint8_t kChange = 0xC0;
// The largest value of a 3-bit field, so lengths 0 to 6 fit in the entry byte itself.
constexpr int kLongField = 7;

// Reads the serialized form without ever passing its end.
class BoundedReader {
 public:
  BoundedReader(const std::string& text, size_t position) : text_(text), position_(position) {}

  uint8_t Byte() {
    CHECK(position_ < text_.size()) << "serialized offset map ends early";
    return static_cast<uint8_t>(text_[position_++]);
  }

  // A varint of at most 5 bytes.
  uint32_t Varint() {
    const uint8_t first = Byte();
    if (first < 0x80) return first;
    const char* start = text_.data() + position_ - 1;
    uint64_t value = 0;
    const char* end = ReadVarint64WithLimit(start, text_.data() + text_.size(), &value);
    CHECK(end != nullptr && end - start <= 5) << "serialized offset map ends early";
    position_ = static_cast<size_t>(end - text_.data());
    return static_cast<uint32_t>(value);
  }

 private:
  const std::string& text_;
  size_t position_;
};

int BoundaryAtOrBefore(int p, absl::string_view text) {
  if (p > static_cast<int>(text.size())) p = static_cast<int>(text.size());
  // Walks back over continuation bytes (10xxxxxx) to a lead byte, then keeps p only if that
  // character ends exactly there. For the two bytes C3 A9, p = 2 stays 2, but p = 1 gives 0.
  int j = p - 1;
  while (j >= 0 && (static_cast<uint8_t>(text[j]) & 0xC0) == 0x80) --j;
  if (j < 0) return 0;
  const int length = kUtf8SequenceLength[static_cast<uint8_t>(text[j]) >> 4];
  return j + length == p ? p : j;
}

}  // namespace

OffsetMap::OffsetMap() = default;

OffsetMap::OffsetMap(const std::string& serialized_offset_map) {
  CHECK(0 == serialized_offset_map.compare(0, 9, "OffEdits1", 9));
  BoundedReader reader(serialized_offset_map, kHeaderLength);
  const uint32_t count = reader.Varint();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t d = reader.Byte();
    if (d < kLongSpan) {
      Copy(d);
    } else if (d == kLongSpan) {
      Copy(static_cast<int>(reader.Varint()));
    } else {
      int old_length = (d >> 3) & 7;
      int new_length = d & 7;
      if (old_length == kLongField) old_length = static_cast<int>(reader.Varint());
      if (new_length == kLongField) new_length = static_cast<int>(reader.Varint());
      edits_.addReplace(old_length, new_length);
    }
  }
  Invalidate();
}

OffsetMap& OffsetMap::operator=(const OffsetMap& other) {
  edits_ = other.edits_;
  Invalidate();
  return *this;
}

OffsetMap& OffsetMap::operator=(OffsetMap&& other) noexcept {
  // Moving a map onto itself keeps its edits. Otherwise the source is invalidated too, since its
  // cached iterator refers to edits that have moved away.
  if (this != &other) {
    edits_ = std::move(other.edits_);
    other.Invalidate();
  }
  Invalidate();
  return *this;
}

void OffsetMap::Copy(int n) {
  edits_.addUnchanged(n);
  Invalidate();
}

void OffsetMap::Insert(int n) {
  edits_.addReplace(0, n);
  Invalidate();
}

void OffsetMap::Delete(int n) {
  edits_.addReplace(n, 0);
  Invalidate();
}

void OffsetMap::Clear() {
  edits_.reset();
  Invalidate();
}

void OffsetMap::AppendEdits(const icu::Edits& edits) {
  icu::Edits::Iterator it = edits.getFineIterator();
  v3icu::ErrorCode error;
  while (it.next(error)) {
    if (it.hasChange()) {
      edits_.addReplace(it.oldLength(), it.newLength());
    } else {
      edits_.addUnchanged(it.oldLength());
    }
  }
  Invalidate();
}

icu::Edits::Iterator& OffsetMap::Iterator() {
  if (!iterator_valid_) {
    iterator_ = edits_.getFineIterator();
    iterator_valid_ = true;
  }
  return iterator_;
}

int OffsetMap::MapForward(int offset) {
  v3icu::ErrorCode error;
  // After an unchanged span of 3 and a change 2->5, old offset 4 lies inside the change and maps
  // to 3 + 5 = 8.
  return Iterator().destinationIndexFromSourceIndex(offset, error);
}

int OffsetMap::MapBack(int offset) {
  v3icu::ErrorCode error;
  return Iterator().sourceIndexFromDestinationIndex(offset, error);
}

int OffsetMap::MapForwardToCharBoundary(int offset, absl::string_view new_text) {
  return BoundaryAtOrBefore(MapForward(offset), new_text);
}

int OffsetMap::MapBackToCharBoundary(int offset, absl::string_view old_text) {
  return BoundaryAtOrBefore(MapBack(offset), old_text);
}

std::string OffsetMap::Serialize() const {
  // Collected apart from the header, because the count goes before the entries but is known only
  // after the walk.
  std::string entries;
  uint32_t count = 0;
  icu::Edits::Iterator it = edits_.getFineIterator();
  v3icu::ErrorCode error;
  while (it.next(error)) {
    ++count;
    const uint32_t old_length = static_cast<uint32_t>(it.oldLength());
    const uint32_t new_length = static_cast<uint32_t>(it.newLength());
    if (!it.hasChange()) {
      // A span of 190 is the single byte BE; 191 becomes BF followed by its varint BF 01.
      if (old_length < kLongSpan) {
        entries.push_back(static_cast<char>(old_length));
      } else {
        entries.push_back(static_cast<char>(kLongSpan));
        AppendVarint32(&entries, old_length);
      }
      continue;
    }
    const uint32_t old_field = old_length < kLongField ? old_length : kLongField;
    const uint32_t new_field = new_length < kLongField ? new_length : kLongField;
    // Replacing 10 bytes with 3 gives 0xC0 | 7 << 3 | 3 = 0xFB, followed by 0A for the old length.
    entries.push_back(static_cast<char>(kChange | old_field << 3 | new_field));
    if (old_field == kLongField) AppendVarint32(&entries, old_length);
    if (new_field == kLongField) AppendVarint32(&entries, new_length);
  }
  std::string out(kHeader, kHeaderLength);
  AppendVarint32(&out, count);
  return out + entries;
}

std::string OffsetMap::DebugString() const {
  std::string out = "{Offsetmap icu::Edits:";
  icu::Edits::Iterator it = edits_.getFineIterator();
  v3icu::ErrorCode error;
  while (it.next(error)) {
    if (!it.hasChange()) {
      absl::StrAppendFormat(&out, " =%d", it.oldLength());
    } else if (it.oldLength() == 0) {
      absl::StrAppendFormat(&out, " +%d", it.newLength());
    } else if (it.newLength() == 0) {
      absl::StrAppendFormat(&out, " -%d", it.oldLength());
    } else {
      absl::StrAppendFormat(&out, " %d->%d", it.oldLength(), it.newLength());
    }
  }
  return out + "}";
}

bool ComposeOffsetMap(const OffsetMap& later, const OffsetMap& earlier, OffsetMap* result) {
  // The merge appends, so result starts empty; it must therefore be a different object from later
  // and earlier.
  result->Clear();
  v3icu::ErrorCode error;
  // ICU takes the edits in the order they were applied, so earlier goes first although it is the
  // second parameter.
  result->edits_.mergeAndAppend(earlier.edits_, later.edits_, error);
  result->Invalidate();
  // ICU reports this code when the middle lengths differ, such as earlier producing 3 bytes and
  // later consuming 4.
  if (error.get() == U_ILLEGAL_ARGUMENT_ERROR) {
    error.reset();
    return false;
  }
  return true;
}
