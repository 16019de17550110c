#include "util/coding/huffcoding.h"

#include <algorithm>
#include <cstdio>

#include "base/logging.h"
#include "util/coding/bitcoding.h"
#include "util/coding/coder.h"
#include "util/hash/prime_hash.h"

namespace {

constexpr int kCodeLengthShift = 27;

// One symbol while its code length is built. Every node starts as a group of
// one; merging links groups into one list.
struct Node {
  uint32_t id_ = 0;
  uint32_t weight_ = 0;
  int32_t length_ = 0;
  Node* next_ = nullptr;  // next node of the group
  Node* last_ = nullptr;  // last node of the group (kept on its head)
};

// Merges the two lightest groups until one is left, lengthening every code in
// a merged group; false once some code would exceed max_length.
bool BuildLengths(std::vector<Node>& nodes, int max_length) {
  if (nodes.size() <= 1) {
    for (Node& node : nodes) node.length_ = 1;
    return true;
  }
  // std heaps put the greatest first, so "greater" puts the lightest first
  // (ties go to the smaller id).
  const auto heavier = [](const Node* a, const Node* b) {
    return a->weight_ != b->weight_ ? a->weight_ > b->weight_ : a->id_ > b->id_;
  };
  std::vector<Node*> heap;
  heap.reserve(nodes.size());
  for (Node& node : nodes) heap.push_back(&node);
  std::make_heap(heap.begin(), heap.end(), heavier);
  const auto pop = [&] {
    std::pop_heap(heap.begin(), heap.end(), heavier);
    Node* node = heap.back();
    heap.pop_back();
    return node;
  };
  while (heap.size() > 1) {
    Node* a = pop();
    Node* b = pop();
    b->last_->next_ = a;
    b->last_ = a->last_;
    b->weight_ = b->weight_ + a->weight_ + 1;
    for (Node* n = b; n != nullptr; n = n->next_) {
      if (n->length_ == max_length) return false;
      ++n->length_;
    }
    heap.push_back(b);
    std::push_heap(heap.begin(), heap.end(), heavier);
  }
  return true;
}

}  // namespace

void HuffmanTable::Reset(int32_t num_symbols) {
  num_symbols_ = num_symbols;
  values_ = std::make_unique<int32_t[]>(num_symbols);
}

std::unique_ptr<HuffmanTable> HuffmanTable::FromFrequencies(const int32_t* frequencies, int32_t N,
                                                            int max_length) {
  CHECK(N >= 0);
  // max_length is checked before it is used as a shift count.
  CHECK(max_length >= 0);
  CHECK(max_length <= 27);
  CHECK((unsigned int)N <= (1u<<max_length));

  std::vector<Node> nodes(N);
  int shift_amount;
  for (shift_amount = 0; shift_amount < 32; ++shift_amount) {
    for (int32_t j = 0; j < N; ++j) {
      Node& node = nodes[j];
      node = Node();
      node.id_ = j;
      node.weight_ = std::max(frequencies[j] >> shift_amount, 1);
      node.last_ = &node;
    }
    if (BuildLengths(nodes, max_length)) break;
  }
  CHECK(shift_amount < 32);

  auto table = std::make_unique<HuffmanTable>();
  table->Reset(N);
  for (int32_t j = 0; j < N; ++j) table->values_[j] = nodes[j].length_;
  return table;
}

std::unique_ptr<HuffmanTable> HuffmanTable::FromSymbolCounts(const SymbolCount* counts,
                                                             int32_t num_pairs,
                                                             int32_t num_symbols, int max_length) {
  // A negative num_symbols is refused by FromFrequencies.
  std::vector<int32_t> frequencies(std::max(num_symbols, 0), 0);
  for (int32_t i = 0; i < num_pairs; ++i) {
    const int32_t symbol = counts[i].symbol;
    CHECK(symbol >= 0);
    CHECK(symbol < num_symbols);
    frequencies[symbol] = counts[i].count;
  }
  for (int32_t& frequency : frequencies) frequency = std::max(frequency, 1);
  return FromFrequencies(frequencies.data(), num_symbols, max_length);
}

void BuildHuffmanCodes(const HuffmanTable& lengths, HuffmanTable* codes) {
  const int32_t n = lengths.num_symbols_;
  auto values = std::make_unique<int32_t[]>(n);
  if (n == 1) {
    values[0] = lengths.values_[0] << kCodeLengthShift;
  } else if (n > 1) {
    const int max_len = *std::max_element(lengths.values_.get(), lengths.values_.get() + n);
    std::vector<int32_t> count(max_len + 1, 0);
    for (int32_t i = 0; i < n; ++i) ++count[lengths.values_[i]];

    // A counting sort by length keeps equal lengths in symbol order.
    std::vector<Node> symbols(n);
    std::vector<int32_t> next_slot(max_len + 1, 0);
    for (int L = 1; L <= max_len; ++L) next_slot[L] = next_slot[L - 1] + count[L - 1];
    std::vector<const Node*> sorted_sym(n);
    for (int32_t i = 0; i < n; ++i) {
      symbols[i].id_ = i;
      symbols[i].length_ = lengths.values_[i];
      sorted_sym[next_slot[symbols[i].length_]++] = &symbols[i];
    }

    // Codes of length L run down from b_L - 1, with b_L = 2 * b_(L-1) + count(L).
    int32_t index = count[0];  // symbols of length 0 get no code
    uint32_t b = 0;
    for (int L = 1; L <= max_len; ++L) {
      b = 2 * b + count[L];
      for (int32_t i = 0; i < count[L]; ++i) {
        CHECK(sorted_sym[index+i]->length_ == L);
        const uint32_t code = b - 1 - i;
        values[sorted_sym[index + i]->id_] =
            static_cast<int32_t>(static_cast<uint32_t>(L) << kCodeLengthShift | ReverseBits(L, code));
      }
      index += count[L];
    }
  }
  codes->num_symbols_ = n;
  codes->values_ = std::move(values);
}

void HuffmanTable::Serialize(std::vector<uint8_t>* out) const {
  const size_t max_bytes = 12 + static_cast<size_t>(num_symbols_);
  const size_t old_size = out->size();
  out->resize(old_size + max_bytes);
  uint8_t* const buffer = out->data() + old_size;

  ByteEncoder e(buffer, max_bytes);
  e.put32(kMagicNumber);
  e.put32(num_symbols_);
  for (int32_t i = 0; i < num_symbols_; ++i) e.put8(values_[i] & 0xff);
  e.put32(HashTo32(reinterpret_cast<const char*>(buffer), 8 + num_symbols_));
  CHECK(e.length() == max_bytes);
}

std::unique_ptr<HuffmanTable> HuffmanTable::Deserialize(const uint8_t* p, int32_t size,
                                                        int32_t* consumed) {
  const char* const buffer = reinterpret_cast<const char*>(p);
  ByteDecoder d(p, std::max(size, 0));
  CHECK(d.avail() >= 12);
  CHECK(d.get32() == kMagicNumber);
  // 64-bit, so that a huge stored count cannot wrap the size check below.
  const uint64_t num = d.get32();
  CHECK(d.avail() >= num + 4);

  auto table = std::make_unique<HuffmanTable>();
  table->Reset(static_cast<int32_t>(num));
  const uint8_t* const len = p + 8;
  for (uint64_t i = 0; i < num; ++i) {
    CHECK(len[i] <= 27);
    table->values_[i] = len[i];
  }
  ByteDecoder stored(len + num, 4);
  const uint32_t checksum = stored.get32();
  CHECK(HashTo32(buffer, 8 + num) == checksum);
  *consumed = static_cast<int32_t>(12 + num);
  return table;
}

void HuffmanTable::Dump(const char* name) const {
  std::printf("Table %s:\n", name);
  for (int32_t i = 0; i < num_symbols_; ++i) std::printf("  %3d: %2d bits\n", i, values_[i]);
}
