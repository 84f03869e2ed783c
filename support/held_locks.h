// The framework's locks that the calling thread holds, noted while held.
// A fault guard abandons a block without running its destructors (this
// runtime's unwinder never sees a fault), so a lock taken inside the block
// would stay taken and the next user of it would wait for ever; the guard
// releases what the block noted instead (TLockHold, ReleaseHeldLocksSince).
#pragma once

#include <cstddef>
#include <cstdint>

using TReleaseLock = void (*)(void* lock);

// Notes a lock the calling thread has just taken.
void NoteHeldLock(void* lock, TReleaseLock release);
// Forgets the newest note of the lock (the thread is about to release it).
void ForgetHeldLock(void* lock);
// A mark of the calling thread's notes now, for the call below. (Not a
// position among the notes: a lock noted before the mark may be released
// after it, and the notes taken after it still count as after it.)
uint64_t HeldLockMark();
// Releases, newest first, every lock the thread noted after the mark and
// still holds, and forgets them.
void ReleaseHeldLocksSince(uint64_t mark);
// How many locks the calling thread has noted and holds.
size_t HeldLockCount();

// A scoped hold of a lock (anything with lock() and unlock()) that notes
// itself while held.
template <class M>
class TLockHold {
 public:
  explicit TLockHold(M& lock) : lock_(lock) {
    lock_.lock();
    NoteHeldLock(&lock_, [](void* held) { static_cast<M*>(held)->unlock(); });
  }
  ~TLockHold() {
    ForgetHeldLock(&lock_);
    lock_.unlock();
  }
  TLockHold(const TLockHold&) = delete;
  TLockHold& operator=(const TLockHold&) = delete;

 private:
  M& lock_;
};
