// The noted locks of a thread: a block abandoned by a fault guard leaves
// its holds without running their destructors; the guard releases what the
// block noted, and only that.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "support/held_locks.h"

namespace {

// A hold whose destructor never runs, as after a fault guard fired.
template <class M>
void Abandon(M& lock) {
  alignas(TLockHold<M>) static thread_local unsigned char room[8][sizeof(TLockHold<M>)];
  static thread_local int used = 0;
  new (room[used++ % 8]) TLockHold<M>(lock);
}

bool FreeForOthers(std::mutex& lock) {
  bool free = false;
  std::thread([&] {
    free = lock.try_lock();
    if (free) lock.unlock();
  }).join();
  return free;
}

TEST(HeldLocks, AGuardReleasesWhatTheAbandonedBlockHeldAndNothingElse) {
  std::mutex outer, inner1, inner2;
  TLockHold<std::mutex> keep(outer);  // taken before the block: stays
  const uint64_t mark = HeldLockMark();
  const size_t count = HeldLockCount();
  Abandon(inner1);
  Abandon(inner2);
  EXPECT_EQ(HeldLockCount(), count + 2);
  EXPECT_FALSE(FreeForOthers(inner1));
  ReleaseHeldLocksSince(mark);
  EXPECT_EQ(HeldLockCount(), count);
  EXPECT_TRUE(FreeForOthers(inner1));
  EXPECT_TRUE(FreeForOthers(inner2));
  EXPECT_FALSE(FreeForOthers(outer));
}

TEST(HeldLocks, RecursiveHoldsAreReleasedAsOftenAsTaken) {
  std::recursive_mutex lock;
  const uint64_t mark = HeldLockMark();
  Abandon(lock);
  Abandon(lock);
  ReleaseHeldLocksSince(mark);
  bool free = false;
  std::thread([&] {
    free = lock.try_lock();
    if (free) lock.unlock();
  }).join();
  EXPECT_TRUE(free);
}

TEST(HeldLocks, HoldsThatEndNormallyLeaveNothingNoted) {
  std::mutex a, b;
  const size_t count = HeldLockCount();
  {
    TLockHold<std::mutex> first(a);
    {
      TLockHold<std::mutex> second(b);
      EXPECT_EQ(HeldLockCount(), count + 2);
    }
    EXPECT_EQ(HeldLockCount(), count + 1);
  }
  EXPECT_EQ(HeldLockCount(), count);
}

// Holds nested deeper than the thread's table are not noted but still
// released by their destructors; the table is right again afterwards.
TEST(HeldLocks, DeepNestingBeyondTheTable) {
  constexpr int kDepth = 40;
  std::mutex locks[kDepth];
  const size_t count = HeldLockCount();
  {
    alignas(TLockHold<std::mutex>) unsigned char room[kDepth][sizeof(TLockHold<std::mutex>)];
    TLockHold<std::mutex>* holds[kDepth];
    for (int i = 0; i < kDepth; ++i) holds[i] = new (room[i]) TLockHold<std::mutex>(locks[i]);
    for (int i = kDepth; i-- > 0;) holds[i]->~TLockHold<std::mutex>();
  }
  EXPECT_EQ(HeldLockCount(), count);
  for (auto& lock : locks) EXPECT_TRUE(FreeForOthers(lock));
}

// A lock taken before the guard and let go inside its block moves the
// notes after it; what the block took is still released at its fault, and
// what was taken before the guard is not.
TEST(HeldLocks, ALockLetGoInsideTheBlockLeavesTheBlocksOwnNotesAfterTheMark) {
  std::mutex before, kept, inside;
  std::unique_ptr<TLockHold<std::mutex>> early(new TLockHold<std::mutex>(before));
  TLockHold<std::mutex> keep(kept);
  const uint64_t mark = HeldLockMark();
  early.reset();  // let go inside the block
  Abandon(inside);
  ReleaseHeldLocksSince(mark);
  EXPECT_TRUE(FreeForOthers(inside));
  EXPECT_FALSE(FreeForOthers(kept));
  EXPECT_TRUE(FreeForOthers(before));
}

// Each thread has its own notes.
TEST(HeldLocks, NotesArePerThread) {
  std::mutex lock;
  const size_t count = HeldLockCount();
  size_t other = 99;
  std::thread([&] {
    TLockHold<std::mutex> hold(lock);
    other = HeldLockCount();
  }).join();
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(HeldLockCount(), count);
}

}  // namespace
