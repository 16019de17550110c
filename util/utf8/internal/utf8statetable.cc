// Walking UTF-8 state tables: property lookups, the scanner with its word-wide
// pre-scan, direct well-formedness checks and table-driven replacement.

#include "util/utf8/internal/utf8statetable.h"

#include <cstring>

#include "base/logging.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/utf8_tables.h"

// Every table walk here starts at the row of the initial state and treats an entry either as the
// next row or as an exit code; the property lookups take one step per byte instead and return the
// last entry. ScanUtf8 alternates a word-wide pre-scan with the table walk. ReplacePass does the
// rewriting for both entry widths, and its wrappers call it again after a restart exit, carrying
// positions forward through the consumed and filled counts. Folding and lower-casing also take
// turns with MapAsciiPrefix, while the well-formedness checks use byte ranges and no table.
const uint8_t kUtf8SequenceLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};

namespace {

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Built byte by byte, so it works at any alignment and gives the same word on any host: p[0] is
// the low byte, and carries in the pre-scan run towards later text.
inline uint32_t LoadLittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// initial_state counts entries, not bytes, so the cast has to come before the addition.
template <typename Entry>
const Entry* InitialRow(const Utf8StateTable* table) {
  return static_cast<const Entry*>(table->state_table) + table->initial_state;
}

// The property lookup shared by the 1- and 2-byte tables.
template <typename Entry>
Entry Lookup(const Utf8StateTable* table, const uint8_t** src, int32_t* len) {
  if (*len <= 0) return 0;
  const Entry* t0 = InitialRow<Entry>(table);
  const int shift = table->entry_shift;
  const uint8_t* s = *src;
  const uint8_t b0 = s[0];
  Entry value = 0;
  // These defaults stand for a stray continuation byte or a character cut off by *len: the result
  // is 0 and one byte is consumed, so a loop over the text still advances. E4 B8 with *len 2 gives
  // 0 and leaves *len 1.
  int consumed = 1;
  if (b0 < 0x80) {
    value = t0[b0];
  } else if ((b0 & 0xE0) == 0xC0 && *len > 1) {
    // The byte is added unmasked. With 64-entry rows, state 3 and byte 0x85 read t0[3 * 64 + 133]
    // = t0[325], so the useful entries of a row lie 128 to 191 past its nominal start.
    value = t0[(t0[b0] << shift) + s[1]];
    consumed = 2;
  } else if ((b0 & 0xF0) == 0xE0 && *len > 2) {
    value = t0[(t0[(t0[b0] << shift) + s[1]] << shift) + s[2]];
    consumed = 3;
  } else if ((b0 & 0xF8) == 0xF0 && *len > 3) {
    value = t0[(t0[(t0[(t0[b0] << shift) + s[1]] << shift) + s[2]] << shift) + s[3]];
    consumed = 4;
  }
  *src += consumed;
  *len -= consumed;
  return value;
}

template <typename Entry>
bool HasProperty(const Utf8StateTable* table, const uint8_t* s) {
  const Entry* t0 = InitialRow<Entry>(table);
  const int shift = table->entry_shift;
  const uint8_t b0 = s[0];
  // No length is passed: how many bytes are read depends on b0 alone, which is why the caller must
  // hold a whole character.
  if (b0 < 0x80) return t0[b0] != 0;
  Entry e = t0[(t0[b0] << shift) + s[1]];
  // C0-DF finish after two bytes and E0-EF after three; other non-ASCII values go on to s[3].
  if (b0 < 0xC0 || b0 > 0xDF) {
    e = t0[(e << shift) + s[2]];
    if (b0 < 0xE0 || b0 > 0xEF) e = t0[(e << shift) + s[3]];
  }
  return e != 0;
}

// The start of the character holding the byte before `exit`: back over
// continuation bytes, never before `floor`.
inline const uint8_t* LeadByteBefore(const uint8_t* exit, const uint8_t* floor) {
  // Steps back at least one byte. For 61 E4 B8 with exit at offset 3, B8 is passed over and E4 at
  // offset 1 is returned.
  const uint8_t* p = exit - 1;
  while (p > floor && IsContinuation(*p)) --p;
  // When exit equals floor, p starts one below it and is brought back here.
  return p < floor ? floor : p;
}

}  // namespace

// ---- Property lookups -------------------------------------------------------

uint8_t LookupUtf8Property(const Utf8StateTable* table, const uint8_t** src, int32_t* len) {
  return Lookup<uint8_t>(table, src, len);
}

uint16_t LookupUtf8Property16(const Utf8StateTable* table, const uint8_t** src, int32_t* len) {
  return Lookup<uint16_t>(table, src, len);
}

// Entries that lead to a last-level row count blocks of 16 rows, which lets one byte reach 16
// times as far as a plain row number. Inside the block, the next byte selects a row by a signed
// distance from the block's start.
uint8_t LookupUtf8PropertyBig(const Utf8StateTable* table, const uint8_t** src, int32_t* len) {
  if (*len <= 0) return 0;
  const uint8_t* t0 = InitialRow<uint8_t>(table);
  const int shift = table->entry_shift;
  const uint8_t* s = *src;
  const uint8_t b0 = s[0];
  // One- and two-byte characters are laid out as in other tables.
  if ((b0 & 0xF0) != 0xE0 && (b0 & 0xF8) != 0xF0) return Lookup<uint8_t>(table, src, len);
  uint8_t value = 0;
  int consumed = 1;
  if ((b0 & 0xF0) == 0xE0 && *len > 2) {
    // With shift 6, an entry of 2 puts the block at 2 << 10 = 2048. If block[s[1]] is 0xFF, that
    // is row -1, and the value is read at 2048 - 64 + s[2]. Multiplying rather than shifting keeps
    // the negative offset well defined.
    const uint8_t* block = t0 + (t0[b0] << (shift + 4));
    value = block[(static_cast<int8_t>(block[s[1]]) * (1 << shift)) + s[2]];
    consumed = 3;
  } else if ((b0 & 0xF8) == 0xF0 && *len > 3) {
    // A four-byte character takes one ordinary row step on s[1] first; only the entry found there
    // is a block number.
    const uint8_t* block = t0 + (t0[(t0[b0] << shift) + s[1]] << (shift + 4));
    value = block[(static_cast<int8_t>(block[s[2]]) * (1 << shift)) + s[3]];
    consumed = 4;
  }
  *src += consumed;
  *len -= consumed;
  return value;
}

bool HasUtf8Property(const Utf8StateTable* table, const uint8_t* bytes) {
  return HasProperty<uint8_t>(table, bytes);
}

bool HasUtf8Property16(const Utf8StateTable* table, const uint8_t* bytes) {
  return HasProperty<uint16_t>(table, bytes);
}

// ---- Scanning ----------------------------------------------------------------

int ScanUtf8(const Utf8StateTable* table, const char* text, int len, int* bytes_consumed) {
  *bytes_consumed = 0;
  if (len <= 0) return kExitDone;
  const uint8_t* t0 = InitialRow<uint8_t>(table);
  const uint32_t initial_block = table->initial_block_size;
  const int shift = table->entry_shift;
  const uint32_t lo = table->fast_low_subtract;
  const uint32_t hi = table->fast_high_add;
  const uint8_t* fast = table->fast_state;
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const limit = start + len;
  const uint8_t* src = start;
  // Each round runs the pre-scan and then the table. Only kExitDoAgain starts another round, from
  // the character that raised it.
  for (;;) {
    // Pass eight bytes at a time while none of them needs the table.
    while (limit - src >= 8) {
      const uint32_t w0 = LoadLittleEndian32(src);
      const uint32_t w1 = LoadLittleEndian32(src + 4);
      // The top bit of a byte shows that it is too low for the subtraction or too high for the
      // addition. If the constants held 0x20 and 0x01 per byte, 0x1F would give 0xFF and 0x7F
      // would give 0x80, while 0x41 gives 0x21 and 0x42. Unflagged words skip fast_state entirely,
      // so the constants must flag every byte it marks; a false alarm, such as one from a borrow,
      // only costs the lookups below.
      if (((w0 - lo) | (w0 + hi) | (w1 - lo) | (w1 + hi)) & 0x80808080) {
        if (fast[src[0]] | fast[src[1]] | fast[src[2]] | fast[src[3]]) break;
        // The first four bytes are clear, so the table walk can start at the second word.
        if (fast[src[4]] | fast[src[5]] | fast[src[6]] | fast[src[7]]) {
          src += 4;
          break;
        }
      }
      src += 8;
    }
    // The walk starts in state 0 here, which relies on the pre-scan having passed whole characters
    // only.
    const uint8_t* const restart = src;
    const uint8_t* row = t0;
    int e = 0;
    while (src < limit) {
      e = row[*src];
      // On an exit, neither src nor row moves: src stays on the exit byte and row tells whether
      // that byte began a character.
      if (e >= kExitMalformed) break;
      ++src;
      row = t0 + (e << shift);
    }
    const bool between_characters = static_cast<uint32_t>(row - t0) < initial_block;
    if (src >= limit) {
      if (between_characters) {
        *bytes_consumed = len;
        return kExitDone;
      }
      *bytes_consumed = static_cast<int>(LeadByteBefore(limit, start) - start);
      // The input ended inside a character, so the count stops before its lead byte and the caller
      // can present it again with more bytes.
      return kExitMalformed;
    }
    // For an exit at the last byte of E4 B8 AD starting at offset 10, src is 12 and moves back to
    // 10.
    if (!between_characters) src = LeadByteBefore(src, start);
    // A restart that made no progress would repeat forever: report it instead.
    if (e != kExitDoAgain || src == restart) {
      *bytes_consumed = static_cast<int>(src - start);
      return e;
    }
  }
}

int SpanUtf8Property16(const Utf8StateTable* table, const char* text, int len,
                       int* bytes_consumed) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* src = start;
  // A negative len is treated as empty input.
  const uint8_t* const limit = start + (len > 0 ? len : 0);
  int e = kExitDone;
  while (src < limit) {
    const uint8_t b0 = *src;
    // The length is checked against the bytes left before the lookup, because HasUtf8Property16
    // reads without a bound. Stray continuation bytes, F8-FF and cut-off characters end up in the
    // malformed branch.
    const long left = limit - src;
    int n;
    if (b0 < 0x80) {
      n = 1;
    } else if (b0 >= 0xC0 && b0 <= 0xDF && left >= 2) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
      n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF7 && left >= 4) {
      n = 4;
    } else {
      e = kExitMalformed;
      break;
    }
    // Stopping here leaves e at kExitDone, so a caller must compare *bytes_consumed with len to
    // tell a character with a property from the end of the text.
    if (HasUtf8Property16(table, src)) break;
    src += n;
  }
  *bytes_consumed = static_cast<int>(src - start);
  return e;
}

// ---- Well-formedness ---------------------------------------------------------

namespace {

// Bytes of the well-formed character at s (r bytes left, r >= 1), or 0.
inline int WellFormedCharacterLength(const uint8_t* s, long r) {
  const uint8_t b0 = s[0];
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only encode values below 0x80 in two bytes: C1 BF
  // would be 0x7F.
  if (r >= 2 && b0 >= 0xC2 && b0 <= 0xDF && IsContinuation(s[1])) return 2;
  if (r < 3 || !IsContinuation(s[1]) || !IsContinuation(s[2])) return 0;
  const uint8_t b1 = s[1];
  // After E0 the second byte must be at least A0, or the value would fit in two bytes (E0 9F BF is
  // 0x7FF). After ED it must be below A0, or the result is a surrogate (ED A0 80 is U+D800).
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF || (b0 == 0xE0 && b1 >= 0xA0) ||
      (b0 == 0xED && b1 < 0xA0)) {
    return 3;
  }
  if (r < 4 || !IsContinuation(s[3])) return 0;
  // F0 needs a second byte from 90 up, since F0 90 80 80 is U+10000, the first value that needs
  // four bytes. F4 needs one below 90, since F4 8F BF BF is U+10FFFF, the last code point.
  if ((b0 >= 0xF1 && b0 <= 0xF3) || (b0 == 0xF0 && b1 >= 0x90) || (b0 == 0xF4 && b1 < 0x90)) {
    return 4;
  }
  return 0;
}

// Passes plain ASCII, eight bytes at a time, then single bytes.
inline const uint8_t* SkipAscii(const uint8_t* s, const uint8_t* limit) {
  while (limit - s >= 8) {
    uint64_t word;
    // memcpy allows an unaligned load, and the mask is the same for every byte, so host byte order
    // does not matter. A word with a non-ASCII byte is left to the single-byte loop.
    memcpy(&word, s, 8);
    if (word & 0x8080808080808080ULL) break;
    s += 8;
  }
  while (s < limit && *s < 0x80) ++s;
  return s;
}

}  // namespace

int WellFormedUtf8PrefixLength(const char* begin, const char* end) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(begin);
  const uint8_t* const limit = reinterpret_cast<const uint8_t*>(end);
  const uint8_t* s = start;
  while (s < limit) {
    const int n = WellFormedCharacterLength(s, limit - s);
    // Zero marks an ill-formed or cut-off character, which is not counted in the prefix.
    if (n == 0) break;
    s += n;
  }
  return static_cast<int>(s - start);
}

bool CheckWellFormedUtf8Bytes(const char* begin, const char* end) {
  return WellFormedUtf8PrefixLength(begin, end) == end - begin;
}

bool IsWellFormedUtf8(const char* text, int len) {
  if (len <= 0) return true;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  // Each ASCII byte is a whole character, so the slower check can begin wherever the skip stops.
  const uint8_t* rest = SkipAscii(s, s + len);
  return CheckWellFormedUtf8Bytes(reinterpret_cast<const char*>(rest), text + len);
}

int SpanWellFormedUtf8(const char* text, int len) {
  if (len <= 0) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* rest = SkipAscii(s, s + len);
  return static_cast<int>(rest - s) +
         WellFormedUtf8PrefixLength(reinterpret_cast<const char*>(rest), text + len);
}

void TrimPartialUtf8(absl::string_view* text) {
  if (text->empty()) return;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text->data());
  size_t size = text->size();
  // A view that begins on a non-continuation byte and ends in ASCII has nothing to trim.
  if (!IsContinuation(s[0]) && s[size - 1] < 0x80) return;
  size_t lead = size;
  while (lead > 0 && IsContinuation(s[lead - 1])) --lead;
  if (lead > 0) {
    const size_t at = lead - 1;
    const size_t have = size - at;
    const size_t need = kUtf8SequenceLength[s[at] >> 4];
    // Keeps the last character if it is whole, dropping surplus continuation bytes, and otherwise
    // cuts it off. 61 E4 B8 has 2 of 3 bytes and shrinks to size 1; E4 B8 AD 80 has 4 of 3 and
    // shrinks to size 3.
    size = have >= need ? at + need : at;
  } else {
    size = 0;  // nothing but continuation bytes
  }
  // Runs after the end is fixed, so the front can't move past the new size.
  size_t begin = 0;
  while (begin < size && IsContinuation(s[begin])) ++begin;
  *text = absl::string_view(text->data() + begin, size - begin);
}

// ---- Replacement -------------------------------------------------------------

namespace {

// What differs between the 1- and 2-byte tables.
template <typename Entry>
struct Width;

template <>
struct Width<uint8_t> {
  static bool IsExit(uint32_t e) { return e >= 240; }
  static int Code(uint32_t e) { return static_cast<int>(e); }  // one-byte numbering
  static constexpr bool kSoundMark = true;
};

template <>
struct Width<uint16_t> {
  static bool IsExit(uint32_t e) { return (e & 0x8000) != 0; }
  // Brings both widths to one set of case labels: 0x8009 becomes 249, kExitRemap.
  static int Code(uint32_t e) { return static_cast<int>(e) - 0x8000 + 240; }
  static constexpr bool kSoundMark = false;
};

// One replacement pass over a table with `Entry` entries. Returns the exit code
// in the one-byte numbering.
template <typename Entry>
int ReplacePass(const Utf8StateTable* table, const uint8_t* const src_start, int src_len,
                uint8_t* const dst_start, int dst_len, bool plain_text, int* bytes_consumed,
                int* bytes_filled, int* chars_changed, OffsetMap* offset_map) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  // From here on the room left in dst stays at least as large as the input left: a copied byte
  // uses one of each, and the fixed replacements keep or shrink the length. Only a remap can grow
  // the text, so only the remap branch checks for room again.
  if (dst_len < src_len) return kExitOutputFull;

  const Entry* const t0 = InitialRow<Entry>(table);
  const int shift = table->entry_shift;
  const long n = 1L << shift;
  const long initial_block = table->initial_block_size;
  const bool narrow_rows = shift == 6;
  const uint8_t* const src_limit = src_start + src_len;
  uint8_t* const dst_limit = dst_start + dst_len;

  const uint8_t* src = src_start;
  uint8_t* dst = dst_start;
  const Entry* row = t0;
  // Input position just after the last replacement: the bytes after it were
  // copied one for one, so a partial character can be backed out.
  const uint8_t* src_floor = src_start;
  long recorded = 0;  // input offset up to which the offset map holds edits
  int code = kExitDone;

  auto in_initial_block = [&]() { return row - t0 < initial_block; };
  // Takes back the character that holds the byte just read (and the byte).
  auto back_up = [&]() {
    // Expects the exit byte to be already read and copied, and row to be still the row it was
    // looked up in. In the initial block that byte is itself the start of the character. Otherwise
    // the search goes back to the lead byte, and dst drops by the same number of bytes.
    const uint8_t* exit_byte = src - 1;
    const uint8_t* lead = in_initial_block() ? exit_byte : LeadByteBefore(exit_byte, src_floor);
    dst -= src - lead;
    src = lead;
  };
  // Takes lengths, not positions, so successive passes can append to one map. Length-preserving
  // replacements are not recorded when made; they fall into the next copy.
  auto record = [&](long copy, int insert, int remove) {
    if (offset_map == nullptr) return;
    if (copy > 0) offset_map->Copy(static_cast<int>(copy));
    if (insert > 0) offset_map->Insert(insert);
    if (remove > 0) offset_map->Delete(remove);
  };

  while (src < src_limit) {
    const uint8_t c = *src;
    // Rows of 64 entries hold continuation bytes only: anything else inside a
    // character is malformed, and must not be looked up.
    if (narrow_rows && !in_initial_block() && !IsContinuation(c)) {
      code = kExitMalformed;
      // The offending byte is consumed and copied first because back_up counts it among the bytes
      // it takes back.
      ++src;
      *dst++ = c;
      back_up();
      break;
    }
    *dst++ = c;
    ++src;
    const uint32_t e = row[c];
    if (!Width<Entry>::IsExit(e)) {
      row = t0 + (static_cast<long>(e) << shift);
      continue;
    }
    code = Width<Entry>::Code(e);
    if (code == kExitRemapSoundMark && !Width<Entry>::kSoundMark) {
      back_up();  // 2-byte tables have no sound-mark rule: 252 ends the call
      goto done;
    }
    // Replacement data sit at fixed distances beyond the entry that caused the exit.
    const Entry* r = row + c;
    const long after = src - src_start;  // input offset after this character
    bool resume = false;
    int resume_state = 0;
    switch (code) {
      // The cases fall through, so a three-byte replacement writes dst[-3], then dst[-2], then
      // dst[-1].
      case kExitReplaceLast3:
        dst[-3] = static_cast<uint8_t>(r[3 * n]);
        [[fallthrough]];
      case kExitReplaceLast2:
        dst[-2] = static_cast<uint8_t>(r[2 * n]);
        [[fallthrough]];
      case kExitReplaceLast1:
        dst[-1] = static_cast<uint8_t>(r[n]);
        break;
      case kExitReplace2To1:
        dst[-2] = static_cast<uint8_t>(r[n]);
        dst -= 1;
        // If recorded is 0 and the character ends at offset 5, this is a copy of 4 and a deletion
        // of 1, and the map then covers 5 input bytes.
        record(after - recorded - 1, 0, 1);
        recorded = after;
        break;
      case kExitReplace3To1:
        dst[-3] = static_cast<uint8_t>(r[n]);
        dst -= 2;
        record(after - recorded - 2, 0, 2);
        recorded = after;
        break;
      case kExitReplace3To2:
        dst[-3] = static_cast<uint8_t>(r[2 * n]);
        dst[-2] = static_cast<uint8_t>(r[n]);
        dst -= 1;
        record(after - recorded - 1, 0, 1);
        recorded = after;
        break;
      case kExitReplaceAscii:
        // The initial block is indexed by full byte values, so its data lie 256 entries on even
        // when rows have 64.
        dst[-1] = static_cast<uint8_t>(r[256]);
        break;
      case kExitRemap:
      case kExitRemapWide:
      case kExitRemapSoundMark: {
        const bool initial = narrow_rows && in_initial_block();
        const uint32_t low = r[initial ? 256 : n];
        uint32_t index;
        if (sizeof(Entry) == 2) {
          // A 2-byte entry holds the whole index, of which the narrow code uses the low half. A
          // 1-byte table needs a second entry for the high half: 0x34 and 0x12 give record 0x1234.
          index = code == kExitRemap ? (low & 0xFF) : low;
        } else {
          index = low;
          if (code == kExitRemapWide) index |= static_cast<uint32_t>(r[initial ? 512 : 2 * n]) << 8;
        }
        const uint8_t* record_bytes = table->remap_entries + 4 * index;
        if ((record_bytes[1] & 0x80) != 0 && !plain_text) record_bytes += 4;
        const int remove = record_bytes[0] & 0x7F;
        const int add = record_bytes[1] & 0x7F;
        const uint8_t* replacement =
            table->remap_bytes + (record_bytes[2] | (record_bytes[3] << 8));
        // Checked before any output is changed. With 10 bytes left on both sides, replacing 2
        // bytes by 3 would leave room for 9, so the character is taken back and the caller can go
        // on from it with a larger buffer.
        if ((dst_limit - (dst - remove + add)) < (src_limit - src)) {
          code = kExitOutputFull;
          back_up();
          goto done;
        }
        dst -= remove;
        memcpy(dst, replacement, add);
        dst += add;
        // Only the difference in length is recorded: 2 bytes becoming 3 count as a copy of 2 and
        // an insertion of 1.
        if (add > remove) {
          record(after - recorded, add - remove, 0);
          recorded = after;
        } else if (add < remove) {
          record(after - recorded - (remove - add), 0, remove - add);
          recorded = after;
        }
        // The walk goes on in the state named after the text instead of state 0, so this
        // replacement can affect how the next bytes are treated.
        if ((record_bytes[0] & 0x80) != 0) {
          resume = true;
          resume_state = sizeof(Entry) == 1 ? replacement[add]
                                            : (replacement[add] << 8) | replacement[add + 1];
        }
        // EF BE 9E and EF BE 9F are the half-width voiced and semi-voiced sound marks. A mark
        // right after the kana is folded into the character just written, so it needs three more
        // input bytes.
        if (Width<Entry>::kSoundMark && code == kExitRemapSoundMark && src_limit - src >= 3 &&
            src[0] == 0xEF && src[1] == 0xBE && (src[2] == 0x9E || src[2] == 0x9F)) {
          const uint8_t last_in = src[-1];
          bool merged = true;
          if (src[2] == 0x9F) {
            // Only the kana ending in 8A-8E take the semi-voiced mark; after others it stays in
            // the input as the next character. With E3 83 8F written for EF BE 8A, adding 2 gives
            // E3 83 91.
            merged = last_in >= 0x8A && last_in <= 0x8E;
            if (merged) dst[-1] += 2;
          } else if (last_in == 0x80) {
            dst[-2] = 0x83;
            dst[-1] = 0x80;
          } else if (last_in == 0xB3) {
            dst[-2] = 0x83;
            dst[-1] = 0xB4;
          } else {
            dst[-1] += 1;
          }
          if (merged) {
            src += 3;
            // If the remap has just been recorded, recorded equals after, the copy is zero and
            // only the mark's three bytes are deleted.
            record(after - recorded, 0, 3);
            recorded = after + 3;
          }
        }
        break;
      }
      default:
        // Any other exit stops before the character that holds this byte.
        back_up();
        goto done;
    }
    ++*chars_changed;
    row = resume ? t0 + (static_cast<long>(resume_state) << shift) : t0;
    src_floor = src;
    code = kExitDone;
  }
  // code is still kExitDone only if the loop ran out of input. For a trailing E4 B8, both bytes
  // are removed from the output and left unconsumed.
  if (code == kExitDone && !in_initial_block()) {
    // The input ends inside a character: leave it unread.
    const uint8_t* lead = LeadByteBefore(src_limit, src_floor);
    dst -= src_limit - lead;
    src = lead;
    code = kExitMalformed;
  }
done:
  *bytes_consumed = static_cast<int>(src - src_start);
  *bytes_filled = static_cast<int>(dst - dst_start);
  // Records the tail copied since the last edit. It comes after any backing out, so bytes that
  // were taken back are not in the map.
  if (*bytes_consumed > recorded) record(*bytes_consumed - recorded, 0, 0);
  return code;
}

// ReplaceUtf8 repeats on kExitDoAgain, so a pass that consumed nothing would make it loop forever;
// the process stops instead.
void CheckProgress(int e, const int* bytes_consumed) {
  CHECK((e != kExitDoAgain) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace source pointer did not advance.";
}

void CheckProgress2(int e, const int* bytes_consumed) {
  CHECK((e != kExitDoAgain_2) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace2 source pointer did not advance.";
}

}  // namespace

int GenericReplace(const Utf8StateTable* table, const uint8_t* src, int src_len, uint8_t* dst,
                   int dst_len, bool plain_text, int* bytes_consumed, int* bytes_filled,
                   int* chars_changed, OffsetMap* offset_map) {
  const int e = ReplacePass<uint8_t>(table, src, src_len, dst, dst_len, plain_text,
                                     bytes_consumed, bytes_filled, chars_changed, offset_map);
  CheckProgress(e, bytes_consumed);
  return e;
}

int ReplaceUtf8(const Utf8StateTable* table, const char* text, int len, char* dst, int dst_len,
                bool plain_text, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                OffsetMap* offset_map) {
  *bytes_consumed = *bytes_filled = *chars_changed = 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(text);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  int e;
  do {
    int consumed, filled, changed;
    // Each pass resets its own counts, hence the locals. A pass that ends in kExitDoAgain leaves
    // at least as much room as input, so the next one gets past the size check.
    e = GenericReplace(table, src + *bytes_consumed, len - *bytes_consumed, out + *bytes_filled,
                       dst_len - *bytes_filled, plain_text, &consumed, &filled, &changed,
                       offset_map);
    *bytes_consumed += consumed;
    *bytes_filled += filled;
    *chars_changed += changed;
  } while (e == kExitDoAgain);
  return e;
}

int GenericReplace2(const Utf8StateTable* table, const char* text, int len, char* dst,
                    int dst_len, bool plain_text, int* bytes_consumed, int* bytes_filled,
                    int* chars_changed, OffsetMap* offset_map) {
  *bytes_consumed = *bytes_filled = *chars_changed = 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(text);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  int e;
  do {
    int consumed, filled, changed;
    const int code = ReplacePass<uint16_t>(table, src + *bytes_consumed, len - *bytes_consumed,
                                           out + *bytes_filled, dst_len - *bytes_filled,
                                           plain_text, &consumed, &filled, &changed, offset_map);
    *bytes_consumed += consumed;
    *bytes_filled += filled;
    *chars_changed += changed;
    // The table's own numbering: output full is 0x7FFF, other exits 0x8000 + code - 240.
    e = code == kExitOutputFull ? kExitOutputFull_2 : 0x8000 + code - 240;
    // Tests this pass's count, not the total, which would hide a later pass that is stuck.
    CheckProgress2(e, &consumed);
  } while (e == kExitDoAgain_2);
  // Converts back to one-byte codes: 0x8001 gives 241 and 0x7FFF gives 239.
  return e - 0x7F10;
}

int MapAsciiPrefix(const uint8_t* src, int src_len, uint8_t* dst, int dst_len,
                   int* bytes_consumed, int* bytes_filled, int* chars_changed) {
  *bytes_consumed = *bytes_filled = *chars_changed = 0;
  if (dst_len < src_len) return kExitOutputFull;
  int i = 0;
  int changed = 0;
  // Valid only for bytes below 0x80, because 128 + b indexes the upper half of the map.
  auto map_one = [&](int at) {
    const uint8_t b = src[at];
    dst[at] = kAsciiLowerMap[b];
    changed += kAsciiLowerMap[128 + b];
  };
  // Brings dst, not src, to a four-byte boundary.
  while (i < src_len && (reinterpret_cast<uintptr_t>(dst + i) & 3) != 0 && src[i] < 0x80) {
    map_one(i++);
  }
  while (src_len - i >= 4) {
    const uint8_t b0 = src[i], b1 = src[i + 1], b2 = src[i + 2], b3 = src[i + 3];
    if ((b0 | b1 | b2 | b3) & 0x80) break;
    // A-Z are 0x41-0x5A, all with bit 0x20 clear. If all four bytes have it set, none is a capital
    // and they are copied as they are.
    if (b0 & b1 & b2 & b3 & 0x20) {
      memcpy(dst + i, src + i, 4);
    } else {
      map_one(i);
      map_one(i + 1);
      map_one(i + 2);
      map_one(i + 3);
    }
    i += 4;
  }
  // Finishes the tail, or the ASCII bytes in front of the non-ASCII one that stopped the loop
  // above.
  while (i < src_len && src[i] < 0x80) {
    if (src[i] & 0x20) {
      dst[i] = src[i];
    } else {
      map_one(i);
    }
    ++i;
  }
  *bytes_consumed = *bytes_filled = i;
  *chars_changed = changed;
  // kExitDone doesn't mean that all input was used: 61 62 E4 B8 AD stops after 2 bytes with 3 left
  // and still returns it. Callers must look at *bytes_consumed.
  return src_len - i < 4 ? kExitDone : kExitDoAgain;
}

namespace {

// The ASCII fast path and the table, in turn, until the input is used up.
int ConvertWithAsciiPath(const Utf8StateTable* table, const char* text, int len, char* dst,
                         int dst_len, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                         OffsetMap* offset_map) {
  *bytes_consumed = *bytes_filled = *chars_changed = 0;
  if (len <= 0) return kExitDone;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(text);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  int e;
  do {
    int consumed, filled, changed;
    if (src[*bytes_consumed] < 0x80) {
      e = MapAsciiPrefix(src + *bytes_consumed, len - *bytes_consumed, out + *bytes_filled,
                         dst_len - *bytes_filled, &consumed, &filled, &changed);
      *bytes_consumed += consumed;
      *bytes_filled += filled;
      *chars_changed += changed;
      // The ASCII path writes one byte per byte read, so a plain copy describes it fully.
      if (offset_map != nullptr && filled > 0) offset_map->Copy(filled);
    }
    // Depends on the count rather than on e, since MapAsciiPrefix can return kExitDone with up to
    // three bytes left. When the table does run, its code decides whether the loop goes on.
    if (*bytes_consumed < len) {
      e = GenericReplace(table, src + *bytes_consumed, len - *bytes_consumed, out + *bytes_filled,
                         dst_len - *bytes_filled, false, &consumed, &filled, &changed,
                         offset_map);
      *bytes_consumed += consumed;
      *bytes_filled += filled;
      *chars_changed += changed;
    }
  } while (e == kExitDoAgain && *bytes_consumed < len);
  return e;
}

}  // namespace

int FoldCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                   int* bytes_filled, int* chars_changed) {
  return ConvertWithAsciiPath(&kFoldCaseTable, text, len, dst, dst_len, bytes_consumed,
                              bytes_filled, chars_changed, nullptr);
}

int LowerCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed, bool lower_only, bool fold_kana,
                    OffsetMap* offset_map) {
  // lower_only takes precedence: fold_kana has no effect when it is set.
  const Utf8StateTable* table = lower_only ? &kLowerCaseTable
                                : fold_kana ? &kLowerCaseWidthKanaTable
                                            : &kLowerCaseWidthTable;
  return ConvertWithAsciiPath(table, text, len, dst, dst_len, bytes_consumed, bytes_filled,
                              chars_changed, offset_map);
}

int TitleCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed) {
  // The ASCII path is not used because it lower-cases. This is a single pass, so kExitDoAgain goes
  // back to the caller along with the counts so far.
  return GenericReplace(&kTitleCaseTable, reinterpret_cast<const uint8_t*>(text), len,
                        reinterpret_cast<uint8_t*>(dst), dst_len, false, bytes_consumed,
                        bytes_filled, chars_changed, nullptr);
}

int UpperCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed) {
  // One pass without the ASCII path, as in TitleCaseBuffer.
  return GenericReplace(&kUpperCaseTable, reinterpret_cast<const uint8_t*>(text), len,
                        reinterpret_cast<uint8_t*>(dst), dst_len, false, bytes_consumed,
                        bytes_filled, chars_changed, nullptr);
}
