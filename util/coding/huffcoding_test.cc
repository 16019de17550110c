/*
 * Checks the Huffman table builder against hand-worked tables, random inputs and damaged stored
 * bytes. Frequencies go in, the resulting lengths are compared directly or passed through the
 * stored form, and BuildHuffmanCodes turns them into code words that a small decoder here reads
 * back. The damage tests share a fixture with one valid table: a test changes a byte, calls Reseal
 * when the checksum must not be what fails, and then loads the bytes. Fatal checks are matched by
 * message, so rewording a condition in the library means changing the patterns here too.
 */
#include "util/coding/huffcoding.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "util/coding/bitcoding.h"
#include "util/coding/coder.h"
#include "util/hash/prime_hash.h"

namespace {

// A code table entry keeps its length from bit 27 up and its code bits below. Entries are read
// into uint32_t before shifting, because a length of 16 or more sets bit 31 and makes the int32_t
// negative.
constexpr int kLengthShift = 27;

std::vector<int32_t> Values(const HuffmanTable& table) {
  std::vector<int32_t> values;
  for (int32_t i = 0; i < table.num_symbols(); ++i) values.push_back(table.value(i));
  return values;
}

std::vector<uint8_t> Serialized(const HuffmanTable& table) {
  std::vector<uint8_t> bytes;
  table.Serialize(&bytes);
  return bytes;
}

// Reads symbols back bit by bit, least significant bit first, by looking each
// prefix up among the code words: a test-side decoder for round trips.
class CodeReader {
 public:
  // Keeps a reference to stream, so the caller's vector must outlive the reader. The map key pairs
  // length with bits because equal bits are different words at different lengths: 0 in one bit is
  // not 00 in two.
  CodeReader(const HuffmanTable& codes, const std::vector<uint8_t>& stream) : stream_(stream) {
    for (int32_t s = 0; s < codes.num_symbols(); ++s) {
      const uint32_t entry = codes.value(s);
      words_[{entry >> kLengthShift, entry & ((1u << kLengthShift) - 1)}] = s;
    }
  }

  // -1 when the bits left form no code word.
  int32_t Next() {
    uint32_t bits = 0;
    for (uint32_t length = 1; length <= 27 && position_ < 8 * stream_.size(); ++length) {
      // The first bit read lands in bit 0 and the next in bit 1, which matches the reversed code
      // bits of the table, so no reversal is needed here.
      bits |= static_cast<uint32_t>((stream_[position_ / 8] >> (position_ % 8)) & 1) << (length - 1);
      ++position_;
      auto it = words_.find({length, bits});
      if (it != words_.end()) return it->second;
    }
    return -1;
  }

 private:
  const std::vector<uint8_t>& stream_;
  std::map<std::pair<uint32_t, uint32_t>, int32_t> words_;
  size_t position_ = 0;
};

TEST(HuffmanTest, ThreeSymbolExample) {
  const int32_t frequencies[] = {1, 1, 2};
  const auto lengths = HuffmanTable::FromFrequencies(frequencies, 3, 27);
  EXPECT_EQ(Values(*lengths), (std::vector<int32_t>{2, 2, 1}));
  HuffmanTable codes;
  BuildHuffmanCodes(*lengths, &codes);
  // Symbol 2 has length 1 and takes code 0. The two-bit codes are then 10 and 11, and symbol 0,
  // the smaller, takes 11: its entry is (2 << 27) | 3 = 0x10000003. Symbol 1's 10 reverses to 01,
  // giving 0x10000001.
  EXPECT_EQ(Values(codes), (std::vector<int32_t>{0x10000003, 0x10000001, 0x08000000}));
}

TEST(HuffmanTest, TinyAlphabets) {
  const int32_t two[] = {5, 9};
  const auto two_lengths = HuffmanTable::FromFrequencies(two, 2, 27);
  HuffmanTable codes;
  BuildHuffmanCodes(*two_lengths, &codes);
  EXPECT_EQ(Values(codes), (std::vector<int32_t>{0x08000001, 0x08000000}));

  const int32_t one[] = {7};
  const auto one_length = HuffmanTable::FromFrequencies(one, 1, 27);
  // A lone symbol gets length 1, since length 0 would leave it without a code.
  EXPECT_EQ(Values(*one_length), (std::vector<int32_t>{1}));
  BuildHuffmanCodes(*one_length, &codes);
  EXPECT_EQ(Values(codes), (std::vector<int32_t>{0x08000000}));

  const auto none = HuffmanTable::FromFrequencies(nullptr, 0, 27);
  EXPECT_EQ(none->num_symbols(), 0);
  BuildHuffmanCodes(*none, &codes);
  EXPECT_EQ(codes.num_symbols(), 0);
}

TEST(HuffmanTest, ZeroAndNegativeCountsCountAsOne) {
  const int32_t odd[] = {0, -5, 1};
  const int32_t ones[] = {1, 1, 1};
  EXPECT_EQ(Values(*HuffmanTable::FromFrequencies(odd, 3, 27)),
            Values(*HuffmanTable::FromFrequencies(ones, 3, 27)));
}

TEST(HuffmanTest, SkewedFrequenciesAreFlattenedUntilTheyFit) {
  // Doubling counts make a chain 29 deep, over any allowed limit.
  std::vector<int32_t> frequencies = {1};
  for (int i = 0; i < 29; ++i) frequencies.push_back(1 << i);
  for (int max_length : {27, 8}) {
    const auto lengths = HuffmanTable::FromFrequencies(frequencies.data(), 30, max_length);
    int deepest = 0;
    for (int i = 0; i < 30; ++i) deepest = std::max(deepest, lengths->value(i));
    EXPECT_EQ(deepest, max_length);
    EXPECT_EQ(lengths->value(29), 1);  // the most frequent symbol keeps the shortest code
  }
}

TEST(HuffmanTest, LengthsFormACompletePrefixCodeWithinTheLimit) {
  std::mt19937_64 rng(127);
  for (int round = 0; round < 40; ++round) {
    const int n = 2 + static_cast<int>(rng() % 300);
    // max_length runs from 9 to 27 and n stops at 301, below 2^9 = 512, so the precondition N <=
    // 2^max_length holds in each round.
    const int max_length = 9 + static_cast<int>(rng() % 19);
    std::vector<int32_t> frequencies(n);
    // The shift of 33 to 63 leaves at most 31 bits, so no count is negative, and it varies their
    // size from 0 or 1 up to nearly 2^31.
    for (int32_t& f : frequencies) f = static_cast<int32_t>(rng() >> (33 + rng() % 31));
    const auto lengths = HuffmanTable::FromFrequencies(frequencies.data(), n, max_length);
    uint64_t kraft = 0;  // sum of 2^(27 - length)
    for (int i = 0; i < n; ++i) {
      ASSERT_GE(lengths->value(i), 1);
      ASSERT_LE(lengths->value(i), max_length);
      kraft += uint64_t{1} << (27 - lengths->value(i));
    }
    // A sum of exactly 2^27 means that the code leaves no bit pattern unused and claims none
    // twice. Lengths 2, 2, 1 give 2^25 + 2^25 + 2^26 = 2^27.
    EXPECT_EQ(kraft, uint64_t{1} << 27);
  }
}

TEST(HuffmanTest, FromSymbolCountsFillsMissingSymbolsWithOne) {
  const HuffmanTable::SymbolCount counts[] = {{2, 100}, {0, 3}, {2, 50}, {3, -4}};
  const int32_t frequencies[] = {3, 1, 50, 1, 1};
  EXPECT_EQ(Values(*HuffmanTable::FromSymbolCounts(counts, 4, 5, 27)),
            Values(*HuffmanTable::FromFrequencies(frequencies, 5, 27)));
}

TEST(HuffmanTest, StoredFormOfThreeSymbols) {
  const int32_t frequencies[] = {1, 1, 2};
  const std::vector<uint8_t> bytes = Serialized(*HuffmanTable::FromFrequencies(frequencies, 3, 27));
  ASSERT_EQ(bytes.size(), 15u);
  const std::vector<uint8_t> head = {0xfb, 0x63, 0xf6, 0x7a, 3, 0, 0, 0, 2, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11), head);
  ByteDecoder checksum(bytes.data() + 11, 4);
  EXPECT_EQ(checksum.get32(), HashTo32(reinterpret_cast<const char*>(bytes.data()), 11));

  std::vector<uint8_t> appended = {9, 9};
  // The two bytes already present must stay out of the checksum, or the appended part would differ
  // from the table stored on its own.
  HuffmanTable::FromFrequencies(frequencies, 3, 27)->Serialize(&appended);
  EXPECT_EQ(std::vector<uint8_t>(appended.begin() + 2, appended.end()), bytes);

  std::vector<uint8_t> with_trailer = bytes;
  with_trailer.push_back(0x55);
  int32_t consumed = 0;
  // The size passed includes the trailer, so consumed must come from the stored count, 12 + 3, and
  // not from the buffer size.
  const auto reloaded = HuffmanTable::Deserialize(with_trailer.data(), 16, &consumed);
  EXPECT_EQ(consumed, 15);
  EXPECT_EQ(Values(*reloaded), (std::vector<int32_t>{2, 2, 1}));
}

TEST(HuffmanTest, RandomStreamsRoundTripThroughAStoredTable) {
  std::mt19937_64 rng(1271);
  for (int round = 0; round < 10; ++round) {
    const int n = 1 + static_cast<int>(rng() % 500);
    std::vector<int32_t> frequencies(n);
    for (int32_t& f : frequencies) f = static_cast<int32_t>(rng() % 1000);
    const std::vector<uint8_t> stored =
        Serialized(*HuffmanTable::FromFrequencies(frequencies.data(), n, 16));

    int32_t consumed = 0;
    const auto lengths =
        HuffmanTable::Deserialize(stored.data(), static_cast<int32_t>(stored.size()), &consumed);
    HuffmanTable codes;
    BuildHuffmanCodes(*lengths, &codes);

    std::vector<int32_t> symbols(2000);
    // Symbols are drawn evenly, whatever their counts, so one with count 0 can turn up too; that
    // works because a zero count still earns a code.
    for (int32_t& s : symbols) s = static_cast<int32_t>(rng() % n);
    ByteEncoder bytes;
    BitEncoder bits(&bytes);
    for (int32_t s : symbols) {
      const uint32_t entry = codes.value(s);
      bits.PutBits(entry & ((1u << kLengthShift) - 1), entry >> kLengthShift);
    }
    // Needed before the bytes are copied, as the last code word may end inside a byte. Padding
    // bits do no harm, because the loop below asks for exactly as many symbols as were written.
    bits.Flush();
    const std::vector<uint8_t> stream(bytes.base(), bytes.base() + bytes.length());

    CodeReader reader(codes, stream);
    for (int32_t expected : symbols) ASSERT_EQ(reader.Next(), expected);
  }
}

TEST(HuffmanTest, BuildHuffmanCodesMayReplaceItsInput) {
  const int32_t frequencies[] = {1, 1, 2};
  auto table = HuffmanTable::FromFrequencies(frequencies, 3, 27);
  // The same table is input and output, so the build must finish with the lengths before it
  // overwrites them.
  BuildHuffmanCodes(*table, table.get());
  EXPECT_EQ(Values(*table), (std::vector<int32_t>{0x10000003, 0x10000001, 0x08000000}));
}

TEST(HuffmanTest, DumpPrintsOneLinePerSymbol) {
  const int32_t frequencies[] = {1, 1, 2};
  const auto lengths = HuffmanTable::FromFrequencies(frequencies, 3, 27);
  testing::internal::CaptureStdout();
  lengths->Dump("abc");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Table abc:\n    0:  2 bits\n    1:  2 bits\n    2:  1 bits\n");
}

// A stored three-symbol table that tests may damage and reseal.
class HuffmanStoredFormTest : public testing::Test {
 protected:
  // The byte offsets in the tests rely on this layout: magic at 0, count at 4, lengths at 8 to 10,
  // checksum at 11.
  void SetUp() override {
    const int32_t frequencies[] = {1, 1, 2};
    stored_ = Serialized(*HuffmanTable::FromFrequencies(frequencies, 3, 27));
  }

  // Recomputes the checksum after a change to the first 11 bytes, so that a load can fail only on
  // some other check. The native copy agrees with the little-endian stored form on little-endian
  // machines.
  void Reseal() {
    const uint32_t checksum = HashTo32(reinterpret_cast<const char*>(stored_.data()), 11);
    std::memcpy(stored_.data() + 11, &checksum, 4);
  }

  void Load(int32_t size) {
    int32_t consumed;
    HuffmanTable::Deserialize(stored_.data(), size, &consumed);
  }

  std::vector<uint8_t> stored_;
};

// Stored tables are this system's own data: damage is a fatal check, whose
// message is the condition alone.
class HuffmanStoredFormDeathTest : public HuffmanStoredFormTest {};

TEST_F(HuffmanStoredFormTest, SymbolsOfLengthZeroGetNoCode) {
  stored_[8] = 0;  // lengths (0, 2, 1)
  Reseal();
  int32_t consumed;
  const auto lengths = HuffmanTable::Deserialize(stored_.data(), 15, &consumed);
  HuffmanTable codes;
  BuildHuffmanCodes(*lengths, &codes);
  // Symbol 1 keeps the entry it had with lengths (2, 2, 1), because 10 is still the first two-bit
  // code after 0.
  EXPECT_EQ(Values(codes), (std::vector<int32_t>{0, 0x10000001, 0x08000000}));
}

TEST_F(HuffmanStoredFormDeathTest, RefusesAShortBuffer) {
  EXPECT_DEATH(Load(11), "huffcoding.cc:[0-9]+\\] Check failed: d.avail\\(\\) >= 12 \n");
  EXPECT_DEATH(Load(-1), "Check failed: d.avail\\(\\) >= 12 \n");
  // 14 bytes pass the first check, but after magic and count only 6 remain, where 3 lengths and
  // the checksum need 7.
  EXPECT_DEATH(Load(14), "Check failed: d.avail\\(\\) >= num \\+ 4 \n");
}

TEST_F(HuffmanStoredFormDeathTest, RefusesAChangedMagic) {
  // Not resealed, so the expected message also shows that the magic is tested before the checksum.
  stored_[3] ^= 1;
  EXPECT_DEATH(Load(15), "Check failed: d.get32\\(\\) == kMagicNumber \n");
}

TEST_F(HuffmanStoredFormDeathTest, RefusesALengthAbove27) {
  stored_[9] = 28;
  Reseal();
  EXPECT_DEATH(Load(15), "Check failed: len\\[i\\] <= 27 \n");
}

TEST_F(HuffmanStoredFormDeathTest, RefusesAChangedLengthByItsChecksum) {
  // 27 is a permitted length, so without a reseal the checksum is the only thing left to object.
  stored_[9] = 27;
  EXPECT_DEATH(Load(15), "Check failed: HashTo32\\(buffer, 8 \\+ num\\) == checksum \n");
}

TEST_F(HuffmanStoredFormDeathTest, RefusesACountThatWouldWrapTheSizeCheck) {
  // 0xffffffff + 4 wraps to 3 in 32 bits; the check must still refuse it.
  const uint8_t huge[] = {0xff, 0xff, 0xff, 0xff};
  std::memcpy(stored_.data() + 4, huge, 4);
  EXPECT_DEATH(Load(15), "Check failed: d.avail\\(\\) >= num \\+ 4 \n");
}

TEST(HuffmanDeathTest, RefusesBadArguments) {
  const int32_t five[] = {1, 1, 1, 1, 1};
  // Five symbols cannot have distinct codes of at most 2 bits, as 2^2 = 4.
  EXPECT_DEATH(HuffmanTable::FromFrequencies(five, 5, 2),
               "Check failed: \\(unsigned int\\)N <= \\(1u<<max_length\\)");
  EXPECT_DEATH(HuffmanTable::FromFrequencies(five, -1, 2), "Check failed: N >= 0");
  EXPECT_DEATH(HuffmanTable::FromFrequencies(five, 5, 28), "Check failed: max_length <= 27");
  // Refused before it is used as a shift count.
  EXPECT_DEATH(HuffmanTable::FromFrequencies(five, 5, 40), "Check failed: max_length <= 27");
  EXPECT_DEATH(HuffmanTable::FromFrequencies(five, 5, -1), "Check failed: max_length >= 0");
  EXPECT_DEATH(HuffmanTable::FromSymbolCounts(nullptr, 0, -1, 27), "Check failed: N >= 0");
  const HuffmanTable::SymbolCount negative[] = {{-1, 3}};
  EXPECT_DEATH(HuffmanTable::FromSymbolCounts(negative, 1, 4, 27), "Check failed: symbol >= 0");
  const HuffmanTable::SymbolCount too_big[] = {{4, 3}};
  EXPECT_DEATH(HuffmanTable::FromSymbolCounts(too_big, 1, 4, 27),
               "Check failed: symbol < num_symbols");
}

}  // namespace
