#include "support/held_locks.h"

#include <cstdint>

namespace {

// A fixed table per thread: noting never allocates. Holds nested deeper
// than the table are counted and not noted (they are released by their own
// destructors only). Each note has the thread's next serial number; a mark
// is the serial number of the next note, so the notes after a mark stay
// after it whatever is forgotten before them.
constexpr uint32_t kNotes = 32;
struct THeldNote {
  void* lock;
  TReleaseLock release;
  uint64_t serial;
};
thread_local THeldNote notes[kNotes];
thread_local uint32_t noted = 0;
thread_local uint32_t unnoted = 0;
thread_local uint64_t nextSerial = 0;

}  // namespace

void NoteHeldLock(void* lock, TReleaseLock release) {
  if (noted < kNotes) {
    notes[noted++] = {lock, release, nextSerial++};
  } else {
    ++unnoted;
  }
}

void ForgetHeldLock(void* lock) {
  if (unnoted > 0) {
    --unnoted;
    return;
  }
  for (uint32_t i = noted; i-- > 0;) {
    if (notes[i].lock != lock) continue;
    for (uint32_t j = i; j + 1 < noted; ++j) notes[j] = notes[j + 1];
    --noted;
    return;
  }
}

uint64_t HeldLockMark() { return nextSerial; }

size_t HeldLockCount() { return noted + unnoted; }

void ReleaseHeldLocksSince(uint64_t mark) {
  unnoted = 0;
  // (The notes are in the order of their serial numbers.)
  while (noted > 0 && notes[noted - 1].serial >= mark) {
    const THeldNote note = notes[--noted];
    note.release(note.lock);
  }
}
