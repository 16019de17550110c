// UTF-8 state tables: byte-indexed state machines that classify, validate and
// rewrite UTF-8 text, the scanner and property lookups that walk them, direct
// well-formedness checks, and table-driven replacement (case, width and kana
// conversions) that can record its length changes in an OffsetMap.
//
// Table format. T0 = state_table + initial_state. State s is the row at
// T0 + (s << entry_shift); the initial state is 0. The entry for byte b in
// state s is T0[(s << entry_shift) + b]. Rows have 256 entries (entry_shift 8)
// or 64 (entry_shift 6: only continuation bytes after a lead byte are
// meaningful, so such a table is walked over well-formed text). In a 1-byte
// table an entry below 240 is the next state and 240 or more an exit code; in
// a 2-byte table the top bit marks an exit, numbered 0x8000 + (code - 240).
// A state whose offset from T0 is below initial_block_size lies between
// characters.
//
// Replacement data for an exit met at byte c in the state whose row is R,
// with n = 1 << entry_shift: R[c + n], R[c + 2n], R[c + 3n] are the new last,
// second-to-last and third-to-last bytes (codes 243-248); R[c + 256] the new
// byte of code 251; remap codes 249/250/252 read their record index at
// R[c + n] (R[c + 256] in the initial block of a 64-entry table), code 250
// adding a high byte at R[c + 2n] (R[c + 512]).
//
// Remap record (4 bytes): [0] bytes to remove from the output, bit 7 resume
// flag; [1] replacement length, bit 7 an alternate record follows (used when
// plain_text is false); [2..3] little-endian offset of the text in
// remap_bytes. With the resume flag the byte after the text is the state the
// walk continues in (two bytes, big-endian, for 2-byte tables).

#ifndef UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
#define UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_

#include <cstdint>

#include "absl/strings/string_view.h"

class OffsetMap;

struct Utf8StateTable {
  uint32_t initial_state;       // offset, in entries, of the initial state's row
  uint32_t initial_block_size;  // states below this offset lie between characters
  uint32_t total_size;          // entries in state_table
  int32_t max_expansion;        // how much a rewrite may grow the text
  int32_t entry_shift;          // log2 of the entries per row: 6 or 8
  int32_t bytes_per_entry;      // 1 or 2
  uint32_t fast_low_subtract;   // word constants of the fast pre-scan
  uint32_t fast_high_add;
  const void* state_table;      // uint8_t or uint16_t entries
  const uint8_t* remap_entries;  // 4-byte replacement records
  const uint8_t* remap_bytes;    // replacement texts
  const uint8_t* fast_state;     // per byte: 0 when the pre-scan may pass it
};

// Exit codes.
enum : int {
  kExitOutputFull = 239,
  kExitMalformed = 240,       // malformed or truncated UTF-8
  kExitDone = 241,            // the whole input was consumed
  kExitRejected = 242,        // the character is rejected by the table
  kExitReplaceLast1 = 243,    // the last byte is replaced
  kExitReplaceLast2 = 244,    // the last two bytes are replaced
  kExitReplaceLast3 = 245,    // the last three bytes are replaced
  kExitReplace2To1 = 246,     // the last two bytes become one
  kExitReplace3To1 = 247,     // the last three bytes become one
  kExitReplace3To2 = 248,     // the last three bytes become two
  kExitRemap = 249,           // remap record, one-byte index
  kExitRemapWide = 250,       // remap record, two-byte index
  kExitReplaceAscii = 251,    // the byte is replaced (initial block)
  kExitRemapSoundMark = 252,  // remap record, then the sound-mark rule
  kExitDoAgain = 253,         // restart the fast path
  kExitDoAgain_2 = 0x8000 + kExitDoAgain - 240,
  kExitOutputFull_2 = 0x7FFF,
};

// Sequence length of a UTF-8 lead byte, indexed by its high four bits
// (continuation bytes and ASCII give 1).
extern const uint8_t kUtf8SequenceLength[16];

// ---- Property lookups -------------------------------------------------------

// Reads one character of a 1-byte property table, advances *src and lowers
// *len by the bytes read; len <= 0 gives 0 and reads nothing. Continuation
// bytes are not checked: the table's rows give 0 for bytes it does not expect.
uint8_t LookupUtf8Property(const Utf8StateTable* table, const uint8_t** src, int32_t* len);
// The same for tables whose three- and four-byte levels are grouped in blocks
// of 16 rows addressed by signed row offsets.
uint8_t LookupUtf8PropertyBig(const Utf8StateTable* table, const uint8_t** src, int32_t* len);
// The same for a 2-byte table.
uint16_t LookupUtf8Property16(const Utf8StateTable* table, const uint8_t** src, int32_t* len);
// REQUIRES: bytes holds a whole character. True when its property is non-zero.
bool HasUtf8Property(const Utf8StateTable* table, const uint8_t* bytes);
bool HasUtf8Property16(const Utf8StateTable* table, const uint8_t* bytes);

// ---- Scanning ----------------------------------------------------------------

// Scans text until the table exits; returns the exit code (kExitDone at the
// end) with *bytes_consumed the bytes before the character that stopped it.
int ScanUtf8(const Utf8StateTable* table, const char* text, int len, int* bytes_consumed);
// Length of the prefix whose characters all have property 0 in a 2-byte
// table: kExitDone, or kExitMalformed at a character it cannot measure.
int SpanUtf8Property16(const Utf8StateTable* table, const char* text, int len,
                       int* bytes_consumed);

// ---- Well-formedness (the Unicode Standard's well-formed byte sequences) -----

bool IsWellFormedUtf8(const char* text, int len);
// Length of the longest well-formed prefix.
int SpanWellFormedUtf8(const char* text, int len);
bool CheckWellFormedUtf8Bytes(const char* begin, const char* end);
int WellFormedUtf8PrefixLength(const char* begin, const char* end);
// Narrows *text so that it neither starts inside a character nor ends with an
// incomplete one.
void TrimPartialUtf8(absl::string_view* text);

// ---- Replacement --------------------------------------------------------------
// Text is copied to dst while the table is walked; replacement exits rewrite
// the character just copied. Counts are bytes read, bytes written and
// characters replaced. A 64-entry table expects well-formed text; malformed
// input stops with kExitMalformed after the valid prefix.

// One pass; stops at kExitDoAgain. offset_map may be null.
// REQUIRES: dst_len >= src_len, else kExitOutputFull with nothing done.
int GenericReplace(const Utf8StateTable* table, const uint8_t* src, int src_len, uint8_t* dst,
                   int dst_len, bool plain_text, int* bytes_consumed, int* bytes_filled,
                   int* chars_changed, OffsetMap* offset_map);
// GenericReplace again after each kExitDoAgain, summing the counts.
int ReplaceUtf8(const Utf8StateTable* table, const char* text, int len, char* dst, int dst_len,
                bool plain_text, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                OffsetMap* offset_map);
// The same for 2-byte tables (no sound-mark rule); returns 1-byte exit codes.
int GenericReplace2(const Utf8StateTable* table, const char* text, int len, char* dst,
                    int dst_len, bool plain_text, int* bytes_consumed, int* bytes_filled,
                    int* chars_changed, OffsetMap* offset_map);

// Lower-cases an ASCII prefix four aligned bytes at a time: kExitDone when
// fewer than 4 bytes were left unprocessed, else kExitDoAgain; kExitOutputFull
// when dst_len < src_len.
int MapAsciiPrefix(const uint8_t* src, int src_len, uint8_t* dst, int dst_len,
                   int* bytes_consumed, int* bytes_filled, int* chars_changed);

// Case conversions bound to their tables (Unicode 13).
int FoldCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                   int* bytes_filled, int* chars_changed);
int LowerCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed, bool lower_only, bool fold_kana,
                    OffsetMap* offset_map);
int TitleCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed);
int UpperCaseBuffer(const char* text, int len, char* dst, int dst_len, int* bytes_consumed,
                    int* bytes_filled, int* chars_changed);

#endif  // UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
