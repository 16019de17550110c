// Length-limited Huffman codes for a dense alphabet of symbols 0 to N - 1:
// code lengths from symbol frequencies, canonical code words ready for the
// least-significant-bit-first BitEncoder, and a small checksummed stored form
// of a length table.
//
// Stored form (little-endian, 12 + num bytes):
//   magic 0x7af663fb (4 bytes), num (4 bytes), one code length per symbol
//   (num bytes, 0 to 27), then HashTo32 of everything before it (4 bytes).
//
// Example:
//   std::unique_ptr<HuffmanTable> lengths =
//       HuffmanTable::FromFrequencies(counts, n, /*max_length=*/20);
//   HuffmanTable codes;
//   BuildHuffmanCodes(*lengths, &codes);
//   const uint32_t entry = codes.value(symbol);
//   bit_encoder.PutBits(entry & ((1 << 27) - 1), entry >> 27);
#ifndef UTIL_CODING_HUFFCODING_H_
#define UTIL_CODING_HUFFCODING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class HuffmanTable {
 public:
  static constexpr uint32_t kMagicNumber = 0x7af663fb;

  struct SymbolCount {
    int32_t symbol;
    int32_t count;
  };

  // A length table for N symbols whose lengths do not exceed max_length.
  // Zero and negative counts count as 1. When the best code is too long, the
  // frequencies are flattened by right shifts until it fits.
  // REQUIRES: N >= 0, N <= 2^max_length, max_length <= 27.
  static std::unique_ptr<HuffmanTable> FromFrequencies(const int32_t* frequencies, int32_t N,
                                                       int max_length);
  // As FromFrequencies, with the frequencies given as (symbol, count) pairs;
  // symbols without a pair count 1, and a later pair for a symbol replaces an
  // earlier one. REQUIRES: 0 <= symbol < num_symbols for every pair.
  static std::unique_ptr<HuffmanTable> FromSymbolCounts(const SymbolCount* counts,
                                                        int32_t num_pairs, int32_t num_symbols,
                                                        int max_length);

  // Reads a stored length table from the size bytes at p and sets *consumed
  // to the bytes it took (12 + num). The stored form is this system's own
  // data, so a damaged one (short, wrong magic, a length above 27, a wrong
  // checksum) is a fatal check.
  static std::unique_ptr<HuffmanTable> Deserialize(const uint8_t* p, int32_t size,
                                                   int32_t* consumed);

  HuffmanTable() = default;
  HuffmanTable(const HuffmanTable&) = delete;
  HuffmanTable& operator=(const HuffmanTable&) = delete;

  // Appends the stored form of this length table to *out.
  void Serialize(std::vector<uint8_t>* out) const;

  // Prints "Table <name>:" and one line per symbol to standard output.
  void Dump(const char* name) const;

  int32_t num_symbols() const { return num_symbols_; }
  // A length table's code length, or a code table's (length << 27) | code.
  // The code bits are reversed, ready to be written least significant bit first.
  int32_t value(int32_t symbol) const { return values_[symbol]; }

 private:
  friend void BuildHuffmanCodes(const HuffmanTable& lengths, HuffmanTable* codes);

  void Reset(int32_t num_symbols);

  int32_t num_symbols_ = 0;
  std::unique_ptr<int32_t[]> values_;
};

// Fills *codes with the canonical code table of a length table: shorter codes
// first, and within one length the smallest symbol gets the largest code.
// Symbols of length 0 get no code (entry 0).
void BuildHuffmanCodes(const HuffmanTable& lengths, HuffmanTable* codes);

#endif  // UTIL_CODING_HUFFCODING_H_
