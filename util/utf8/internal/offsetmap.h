// OffsetMap: how a text was rewritten into another (bytes copied unchanged,
// inserted, deleted, replaced), so that a byte offset in one version maps to
// the corresponding offset in the other. The edit list is an ICU edit list.
//
// Serialized form: the 9 bytes "OffEdits1", a varint count of entries, then
// the entries in edit order. An entry's first byte d:
//   0x00-0xBE  an unchanged span of d bytes
//   0xBF       an unchanged span whose varint length follows
//   0xC0-0xFF  a change; old length in bits 3-5, new length in bits 0-2, where
//              7 means "7 or more, given as a varint after the byte" (old first)
// Varints are those of util/coding/varint.h, at most 5 bytes.
//
// A map is not synchronised: the mapping calls update a cached iterator, so
// even concurrent readers need a lock.

#ifndef UTIL_UTF8_INTERNAL_OFFSETMAP_H_
#define UTIL_UTF8_INTERNAL_OFFSETMAP_H_

#include <string>
#include <utility>

#include <unicode/edits.h>

#include "absl/strings/string_view.h"

class OffsetMap {
 public:
  OffsetMap();
  // Rebuilds a map from Serialize()'s output. A text without the header, or
  // one that ends before its announced entries, is a fatal CHECK: maps are
  // only ever read back from this system's own output.
  explicit OffsetMap(const std::string& serialized_offset_map);

  // A copy or a move takes the edits only: the source's cached iterator reads
  // the source's own edit list, so the new map builds its own on first use.
  OffsetMap(const OffsetMap& other) : edits_(other.edits_) {}
  OffsetMap(OffsetMap&& other) noexcept : edits_(std::move(other.edits_)) { other.Invalidate(); }
  OffsetMap& operator=(const OffsetMap& other);
  OffsetMap& operator=(OffsetMap&& other) noexcept;

  // Append an unchanged span, an insertion, a deletion of n bytes.
  void Copy(int n);
  void Insert(int n);
  void Delete(int n);
  // Empties the edit list.
  void Clear();
  // Appends every edit of an ICU edit list, iterated fine-grained.
  void AppendEdits(const icu::Edits& edits);

  // An offset in the old text to the new text, and back. An offset inside a
  // change maps to the end of its counterpart; negative offsets give 0, offsets
  // at or past the end the other text's length.
  int MapForward(int offset);
  int MapBack(int offset);
  // The mapped offset moved back to a UTF-8 character boundary of the text it
  // points into (only the bytes before it are read).
  int MapForwardToCharBoundary(int offset, absl::string_view new_text);
  int MapBackToCharBoundary(int offset, absl::string_view old_text);

  std::string Serialize() const;
  // "{Offsetmap icu::Edits: =3 -2 +4 =1 2->5}"
  std::string DebugString() const;

 private:
  friend bool ComposeOffsetMap(const OffsetMap& later, const OffsetMap& earlier,
                               OffsetMap* result);

  void Invalidate() { iterator_valid_ = false; }
  icu::Edits::Iterator& Iterator();

  icu::Edits edits_;
  icu::Edits::Iterator iterator_;  // fine-grained, unchanged spans included
  bool iterator_valid_ = false;
};

// result becomes the map from earlier's old text to later's new text. False,
// with result holding what was merged so far, when earlier's new length is not
// later's old length.
bool ComposeOffsetMap(const OffsetMap& later, const OffsetMap& earlier, OffsetMap* result);

#endif  // UTIL_UTF8_INTERNAL_OFFSETMAP_H_
