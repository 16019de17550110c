#include "base/per_thread.h"

#include <atomic>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/low_level_alloc.h"
#include "absl/base/internal/spinlock.h"
#include "base/logging.h"
#include "port/thread_key.h"

thread_local void* PerThread::fast_path_table_[PerThread::kPerThreadSlots];

namespace {

using orbin::port::kNoThreadKey;

constexpr int kPerThreadSlots = PerThread::kPerThreadSlots;
constexpr size_t kTableBytes = sizeof(void*) * kPerThreadSlots;

// A cache tag of 0 marks a free entry, 1 an entry being filled; any other
// value is the stack page that owns the entry.
constexpr uintptr_t kFreeTag = 0;
constexpr uintptr_t kFillingTag = 1;

struct CacheEntry {
  std::atomic<uintptr_t> tag;
  void** table;
};

ABSL_CONST_INIT absl::base_internal::SpinLock key_lock(absl::kConstInit,
                                                       absl::base_internal::SCHEDULE_KERNEL_ONLY);
int32_t next_free_key = 1;                                  // guarded by key_lock
PerThread::Destructor destructors[kPerThreadSlots] = {};  // guarded by key_lock

std::atomic<uint32_t> tls_index{kNoThreadKey};

CacheEntry stack_page_cache[PerThread::kCacheEntries];

// Registers `data` as the calling thread's table (null: none).
bool SetSlowPathTLS(void** data) {
  return orbin::port::SetThreadKeyValue(tls_index.load(std::memory_order_acquire), data);
}

// Thread exit: the system has already cleared the thread's value.
void DestroyOnThreadExit(void* table) { PerThread::DestroyThreadData(static_cast<void**>(table)); }

// Process exit: the main thread's values, which thread exit never reaches.
void DestroyOnProcessExit() { PerThread::DestroyCurrentThread(); }

// The cache's tags start as kFreeTag without a step here (static storage is
// zeroed), so its 64 KiB stay untouched until the slow path uses them.
const bool initialised_at_load = [] {
  PerThread::InitTlsIndex();
  orbin::port::RunAtProcessExit(&DestroyOnProcessExit);
  return true;
}();

}  // namespace

void PerThread::InitKey(int32_t* key, Destructor destructor) {
  absl::base_internal::SpinLockHolder lock(&key_lock);
  if (*key != 0) return;
  RAW_CHECK(next_free_key < kPerThreadSlots, "too many PerThread keys in use");
  destructors[next_free_key] = destructor;
  *key = next_free_key * static_cast<int32_t>(sizeof(void*));
  ++next_free_key;
}

void PerThread::SetUpFastPath() {
  fast_path_table_[0] = fast_path_table_;
  InitTlsIndex();
  SetSlowPathTLS(fast_path_table_);
}

void PerThread::InitTlsIndex() {
  if (tls_index.load(std::memory_order_acquire) != kNoThreadKey) return;
  const uint32_t key = orbin::port::CreateThreadKey(&DestroyOnThreadExit);
  RAW_CHECK(key != kNoThreadKey, "");
  uint32_t expected = kNoThreadKey;
  if (!tls_index.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
    orbin::port::DeleteThreadKey(key);  // another thread won; one key serves all
  }
}

void** PerThread::SlowPathLookup(bool create, int start, uintptr_t page, int bucket) {
  CacheEntry* const entries = &stack_page_cache[bucket];
  for (int i = start; i < kBucketEntries; ++i) {
    if (entries[i].tag.load(std::memory_order_acquire) == page) return entries[i].table;
  }
  InitTlsIndex();
  CacheEntry* free_entry = nullptr;
  for (int i = 0; i < kBucketEntries && free_entry == nullptr; ++i) {
    if (entries[i].tag.load(std::memory_order_relaxed) == kFreeTag) free_entry = &entries[i];
  }
  void** data = static_cast<void**>(
      orbin::port::GetThreadKeyValue(tls_index.load(std::memory_order_acquire)));
  if (data == nullptr && create) {
    data = static_cast<void**>(absl::base_internal::LowLevelAlloc::Alloc(kTableBytes));
    std::memset(data, 0, kTableBytes);
    RAW_CHECK(SetSlowPathTLS(data), "");
  }
  // Tag 1 marks an entry being filled, so page 1 could never be found.
  const uintptr_t sp = page;
  RAW_CHECK(sp != 1, "PerThread can't tolerate using page frame 1 in a stack");
  if (free_entry != nullptr && data != nullptr) {
    uintptr_t expected = kFreeTag;
    if (free_entry->tag.compare_exchange_strong(expected, kFillingTag,
                                                std::memory_order_acquire)) {
      free_entry->table = data;
      free_entry->tag.store(page, std::memory_order_release);
    }
  }
  return data;
}

void PerThread::DestroyThreadData(void** table) {
  if (table == nullptr) return;
  Destructor copied[kPerThreadSlots];
  {
    absl::base_internal::SpinLockHolder lock(&key_lock);
    std::memcpy(copied, destructors, sizeof(copied));
  }
  // Destructors that use the facility find the table being destroyed.
  SetSlowPathTLS(table);
  constexpr int kMaxPasses = 4;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool called = false;
    for (int slot = 0; slot < kPerThreadSlots; ++slot) {
      void* const value = table[slot];
      if (value == nullptr || copied[slot] == nullptr) continue;
      table[slot] = nullptr;
      copied[slot](value);
      called = true;
    }
    if (!called) break;
  }
  SetSlowPathTLS(nullptr);
  fast_path_table_[0] = nullptr;
}

void PerThread::DestroyCurrentThread() {
  const uint32_t index = tls_index.load(std::memory_order_acquire);
  if (index == kNoThreadKey) return;
  DestroyThreadData(static_cast<void**>(orbin::port::GetThreadKeyValue(index)));
}
