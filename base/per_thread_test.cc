/*
 * Exercises PerThread mainly on short-lived threads, because ending a thread is what runs its
 * destructors. Bodies and destructors leave their results in globals or captured locals, which the
 * test reads after the join. The cases that end the process run as death tests in a child, so the
 * keys they use up are not lost to the other tests.
 */
#include "base/per_thread.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;

// Keys live for the process, so each test takes its own.

void** SetUpThisThread() {
  void** table = PerThread::FastPathTable();
  // Slot 0 is null on a new thread and again after its values were destroyed; both cases need the
  // set-up.
  if (table[0] == nullptr) PerThread::SetUpFastPath();
  return table;
}

template <typename Body>
void OnNewThread(Body body) {
  std::thread thread(body);
  // Once join returns the thread has ended and its destructors have run, so callers read the
  // results without a lock.
  thread.join();
}

std::vector<void*> destroyed;
void RecordDestroyed(void* value) { destroyed.push_back(value); }
void Ignore(void*) {}

// Only the addresses matter, as distinct non-null slot values; the ints are never read.
int marker[4];

TEST(PerThreadTest, KeysAreSlotOffsetsAndAllocateOnce) {
  int32_t first = 0;
  int32_t second = 0;
  PerThread::InitKey(&first, &RecordDestroyed);
  PerThread::InitKey(&second, nullptr);
  EXPECT_EQ(first % 8, 0);
  // Slot 0 holds the table's own address, so the smallest key is slot 1, at byte offset 8.
  EXPECT_GE(first, 8);
  EXPECT_EQ(second, first + 8);

  // A second InitKey changes neither the key nor its destructor.
  const int32_t before = first;
  PerThread::InitKey(&first, &Ignore);
  EXPECT_EQ(first, before);

  destroyed.clear();
  OnNewThread([&] {
    void** table = SetUpThisThread();
    EXPECT_EQ(table[0], table);
    PerThread::Slot(table, first) = &marker[0];
    PerThread::Slot(table, second) = &marker[1];
  });
  // The value under the second key has no destructor and goes unrecorded. Had the repeated InitKey
  // replaced the destructor with Ignore, this list would be empty.
  EXPECT_THAT(destroyed, ElementsAre(&marker[0]));
}

int32_t refill_key = 0;
int32_t other_key = 0;
int refills = 0;

// Stores a value into another slot the first time, and its own slot always.
void Refill(void* value) {
  ++refills;
  void** table = PerThread::FastPathTable();
  // The slot was cleared before this call, so storing the value again gives the next pass
  // something to destroy.
  PerThread::Slot(table, refill_key) = value;
  if (refills == 1) PerThread::Slot(table, other_key) = &marker[2];
}

TEST(PerThreadTest, DestructorsThatStoreValuesCauseAtMostFourPasses) {
  // The order matters: refill_key gets the lower slot, so the value Refill stores under other_key
  // is reached later in the same pass.
  PerThread::InitKey(&refill_key, &Refill);
  PerThread::InitKey(&other_key, &RecordDestroyed);
  destroyed.clear();
  void* left_over = nullptr;
  bool fast_path_reset = false;
  OnNewThread([&] {
    void** table = SetUpThisThread();
    PerThread::Slot(table, refill_key) = &marker[3];
    // Called directly instead of waiting for thread exit, so the table can still be inspected
    // afterwards.
    PerThread::DestroyCurrentThread();
    left_over = PerThread::Slot(table, refill_key);
    fast_path_reset = table[0] == nullptr;
    PerThread::Slot(table, refill_key) = nullptr;
  });
  // One call per pass: pass 1 runs Refill and then RecordDestroyed, passes 2 to 4 run Refill
  // alone, and no fifth pass follows.
  EXPECT_EQ(refills, 4);
  EXPECT_EQ(left_over, &marker[3]);  // stored in the last pass: kept
  EXPECT_THAT(destroyed, ElementsAre(&marker[2]));
  EXPECT_TRUE(fast_path_reset);
}

TEST(PerThreadTest, ValueWithoutDestructorSurvivesAndFastPathSetsUpAgain) {
  int32_t plain = 0;
  PerThread::InitKey(&plain, nullptr);
  OnNewThread([&] {
    void** table = SetUpThisThread();
    PerThread::Slot(table, plain) = &marker[0];
    PerThread::DestroyCurrentThread();
    // A slot without a destructor is skipped, not cleared. Slot 0 has none either, so it is reset
    // in a separate step after the passes.
    EXPECT_EQ(PerThread::Slot(table, plain), &marker[0]);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(SetUpThisThread()[0], table);
    PerThread::Slot(table, plain) = nullptr;
  });
}

// Stack pages are the caller's business; any value but 0 and 1 will do here.
constexpr uintptr_t kPage = 0x7f0000001000;

// Each lookup runs on a fresh thread that has no table yet, so a non-null result with `create`
// false can only come from the cache. `bucket` is the index of the group's first entry, hence the
// multiples of kBucketEntries.
void** LookUpOnNewThread(bool create, uintptr_t page, int bucket) {
  void** found = nullptr;
  OnNewThread([&] { found = PerThread::SlowPathLookup(create, 0, page, bucket); });
  return found;
}

TEST(PerThreadTest, SlowPathCachesTablesByStackPage) {
  constexpr int kBucket = 0;
  // A thread without a table that may not create one gets null, cached nowhere.
  EXPECT_EQ(LookUpOnNewThread(false, kPage, kBucket), nullptr);

  void** made = nullptr;
  void** again = nullptr;
  OnNewThread([&] {
    made = PerThread::SlowPathLookup(true, 0, kPage + 1, kBucket);
    // Starting at kBucketEntries leaves no entry to search, which forces the lookup through the
    // thread key.
    again = PerThread::SlowPathLookup(false, PerThread::kBucketEntries, kPage + 1, kBucket);
  });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(again, made);  // found through the thread's key, not the cache
  // The page now leads to that table from anywhere, without a thread lookup.
  EXPECT_EQ(LookUpOnNewThread(false, kPage + 1, kBucket), made);
}

TEST(PerThreadTest, FullBucketReturnsTheTableWithoutCachingIt) {
  // Entries 28 to 31, apart from the bucket used by the test above.
  constexpr int kBucket = PerThread::kBucketEntries * 7;
  // Four pages, kPage + 10 to kPage + 13, take the bucket's four entries.
  for (uintptr_t page = kPage + 10; page < kPage + 14; ++page) {
    EXPECT_NE(LookUpOnNewThread(true, page, kBucket), nullptr);
  }
  // The fifth page still gets a table, but no entry is free to record it, so the next thread
  // asking for that page finds nothing.
  EXPECT_NE(LookUpOnNewThread(true, kPage + 20, kBucket), nullptr);
  EXPECT_EQ(LookUpOnNewThread(false, kPage + 20, kBucket), nullptr);
  EXPECT_NE(LookUpOnNewThread(false, kPage + 13, kBucket), nullptr);
}

void SayDestroyed(void*) { std::fputs("main thread value destroyed\n", stderr); }

TEST(PerThreadDeathTest, ProcessExitDestroysTheExitingThreadsValues) {
  // std::exit runs the hook registered at load time, which destroys the values of the thread that
  // called it.
  EXPECT_EXIT(
      {
        int32_t key = 0;
        PerThread::InitKey(&key, &SayDestroyed);
        PerThread::Slot(SetUpThisThread(), key) = &marker[0];
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "main thread value destroyed");
}

// The page check comes after the cache search, so this uses a bucket of its own where no entry can
// match first.
TEST(PerThreadDeathTest, PageOneIsRefused) {
  EXPECT_DEATH(PerThread::SlowPathLookup(true, 0, 1, PerThread::kBucketEntries * 9),
               "Check sp != 1 failed: PerThread can't tolerate using page frame 1 in a stack");
}

TEST(PerThreadDeathTest, SixtyFourthKeyIsFatal) {
  EXPECT_DEATH(
      {
        for (;;) {
          // A fresh zero each time makes InitKey hand out another slot. The last is slot 63, key
          // 63 * 8 = 504; the call after it must end the process, as the loop has no exit.
          int32_t key = 0;
          PerThread::InitKey(&key, nullptr);
          if (key == 504) std::fputs("last slot handed out\n", stderr);
        }
      },
      "last slot handed out\n(.|\n)*Check next_free_key < kPerThreadSlots failed: too many "
      "PerThread keys in use");
}

}  // namespace
