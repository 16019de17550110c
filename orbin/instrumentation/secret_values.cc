#include "orbin/instrumentation/secret_values.h"

#include <algorithm>
#include <iterator>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace orbin {
namespace {

// Values are found through their 4-byte pieces: every value is at least
// kMinimumLength long, so a piece read at every kStride-th byte of a line
// lies inside any value the line holds, at one of its first kStride
// offsets. A line is thus read a few bytes in five, and a value compared
// only where one of its pieces stands.
constexpr size_t kPiece = 4;
constexpr size_t kStride = SecretValues::kMinimumLength - kPiece + 1;
constexpr int kHashBits = 16;

uint32_t PieceHash(const char* piece) {
  uint32_t bytes;
  std::memcpy(&bytes, piece, kPiece);
  return (bytes * 2654435761u) >> (32 - kHashBits);
}

// The values, and where each of their first kStride pieces leads. Made
// whole when the set changes, and never changed after.
struct Index {
  struct Lead {
    uint32_t hash;
    uint32_t value;
    uint32_t offset;  // of the piece in the value
  };

  explicit Index(std::vector<std::string> all) : values(std::move(all)) {
    for (uint32_t v = 0; v < values.size(); ++v) {
      for (uint32_t offset = 0; offset < kStride; ++offset) {
        const uint32_t hash = PieceHash(values[v].data() + offset);
        hashes.set(hash);
        leads.push_back({hash, v, offset});
      }
    }
    std::sort(leads.begin(), leads.end(),
              [](const Lead& a, const Lead& b) { return a.hash < b.hash; });
  }

  std::vector<std::string> values;
  std::bitset<(1u << kHashBits)> hashes;
  std::vector<Lead> leads;  // by hash
};

struct Registry {
  absl::Mutex mutex;
  // Each value with the number of its holders.
  std::map<std::string, int, std::less<>> holders ABSL_GUARDED_BY(mutex);
  std::shared_ptr<const Index> index ABSL_GUARDED_BY(mutex);
};

// Lines are masked without a lock while no value is held.
std::atomic<bool> g_any_value{false};

// Lives for the whole process: a registration may be let go of at exit.
Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

void RebuildIndex(Registry& registry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
  std::vector<std::string> values;
  values.reserve(registry.holders.size());
  for (const auto& [value, count] : registry.holders) values.push_back(value);
  registry.index = values.empty() ? nullptr : std::make_shared<const Index>(std::move(values));
  g_any_value.store(registry.index != nullptr, std::memory_order_release);
}

void Release(const std::string& value) {
  Registry& registry = TheRegistry();
  absl::MutexLock lock(&registry.mutex);
  auto it = registry.holders.find(value);
  if (it == registry.holders.end() || --it->second > 0) return;
  registry.holders.erase(it);
  RebuildIndex(registry);
}

struct Span {
  size_t start;
  size_t end;
};

// Where the values of `index` stand in `text`, by start.
std::vector<Span> FindValues(const Index& index, absl::string_view text) {
  std::vector<Span> found;
  if (text.size() < SecretValues::kMinimumLength) return found;
  for (size_t at = 0; at + kPiece <= text.size(); at += kStride) {
    const uint32_t hash = PieceHash(text.data() + at);
    if (!index.hashes.test(hash)) continue;
    auto lead = std::lower_bound(
        index.leads.begin(), index.leads.end(), hash,
        [](const Index::Lead& l, uint32_t h) { return l.hash < h; });
    for (; lead != index.leads.end() && lead->hash == hash; ++lead) {
      if (at < lead->offset) continue;
      const std::string& value = index.values[lead->value];
      const size_t start = at - lead->offset;
      if (text.substr(start, value.size()) == value) {
        found.push_back({start, start + value.size()});
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  return found;
}

}  // namespace

SecretValues::Registration SecretValues::Add(absl::string_view value) {
  if (value.size() < kMinimumLength) return nullptr;
  Registry& registry = TheRegistry();
  {
    absl::MutexLock lock(&registry.mutex);
    auto [it, added] = registry.holders.try_emplace(std::string(value), 0);
    ++it->second;
    if (added) RebuildIndex(registry);
  }
  auto kept = std::make_shared<const std::string>(value);
  return std::shared_ptr<const void>(kept.get(), [kept](const void*) { Release(*kept); });
}

void SecretValues::MaskIn(std::string* text) {
  if (!g_any_value.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Index> index;
  {
    Registry& registry = TheRegistry();
    absl::ReaderMutexLock lock(&registry.mutex);
    index = registry.index;
  }
  if (index == nullptr) return;
  const std::vector<Span> found = FindValues(*index, *text);
  if (found.empty()) return;
  std::string masked;
  masked.reserve(text->size());
  size_t copied = 0;
  for (size_t i = 0; i < found.size();) {
    // Values that overlap or touch become one mask.
    size_t end = found[i].end;
    const size_t start = found[i].start;
    for (++i; i < found.size() && found[i].start <= end; ++i) {
      end = std::max(end, found[i].end);
    }
    masked.append(*text, copied, start - copied);
    masked.append(kMask.data(), kMask.size());
    copied = end;
  }
  masked.append(*text, copied, std::string::npos);
  *text = std::move(masked);
}

void HeldSecrets::Hold(absl::string_view value) {
  if (value.size() < SecretValues::kMinimumLength) return;
  // One held already counts as the latest: a value still in use (the
  // device's credentials, taken in again with each new token) must not be
  // let go of before those that replaced one another meanwhile.
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [value](const auto& entry) { return entry.first == value; });
  if (held != held_.end()) {
    std::rotate(held, std::next(held), held_.end());
    return;
  }
  held_.emplace_back(std::string(value), SecretValues::Add(value));
  if (held_.size() > most_) held_.pop_front();
}

}  // namespace orbin
