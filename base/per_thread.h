// Per-thread slots: every thread gets a table of kPerThreadSlots pointers, and
// process-wide keys index into it. A key may carry a destructor that runs for
// the slot's value when a thread ends (and, for the main thread, when the
// process exits).
//
// A key is the byte offset of its slot in a table (slot index times 8), so a
// user reads its slot as the pointer at that offset. Slot 0 is never handed
// out: it holds the table's own address once the thread's fast path is set
// up, so 63 keys exist at most.
//
// Example:
//   static int32_t key = 0;
//   if (key == 0) PerThread::InitKey(&key, &DeleteMyState);
//   void** table = PerThread::FastPathTable();
//   if (table[0] == nullptr) PerThread::SetUpFastPath();
//   PerThread::Slot(table, key) = new MyState;
#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

#include <cstdint>

class PerThread {
 public:
  static constexpr int kPerThreadSlots = 64;
  // Slow-path cache: groups of kBucketEntries consecutive entries.
  static constexpr int kCacheEntries = 4096;
  static constexpr int kBucketEntries = 4;

  using Destructor = void (*)(void* value);

  // Allocates a slot for `*key` when `*key` is still 0, recording
  // `destructor` (may be null) for it; nothing when already allocated. The
  // 64th key is fatal ("too many PerThread keys in use").
  static void InitKey(int32_t* key, Destructor destructor);

  // The calling thread's fast-path table. Its slot 0 is null until
  // SetUpFastPath has run on this thread (and again after the thread's values
  // were destroyed).
  static void** FastPathTable() { return fast_path_table_; }

  // The slot of `key` in `table`.
  static void*& Slot(void** table, int32_t key) {
    return table[static_cast<uint32_t>(key) / sizeof(void*)];
  }

  // Makes the calling thread's fast-path table usable and registers it, so
  // its values are destroyed when the thread ends.
  static void SetUpFastPath();

  // Allocates the process's thread key unless it exists.
  static void InitTlsIndex();

  // Finds the calling thread's table without the fast path. Searches the
  // cache entries `bucket + start` to `bucket + 3` for `page` (the caller's
  // stack page; never 1) unless `start` > 3; otherwise takes the thread's
  // table, making a zero-filled one when there is none and `create` is set,
  // and caches it in a free entry of the bucket if there is one. Null when
  // the thread has no table and `create` is false.
  static void** SlowPathLookup(bool create, int start, uintptr_t page, int bucket);

  // Runs the destructors for the values in `table` (up to four passes while
  // destructors store new values), then detaches the table from the thread.
  static void DestroyThreadData(void** table);

  // DestroyThreadData on the calling thread's registered table, if any.
  static void DestroyCurrentThread();

 private:
  static thread_local void* fast_path_table_[kPerThreadSlots];
};

#endif  // BASE_PER_THREAD_H_
