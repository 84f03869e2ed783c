// Whether the process may load libraries, start threads or take the
// environment lock now: the pipeline, the report's completion, saving and
// sending all ask before they do.
#pragma once

#include <windows.h>

// The loader lock or the environment lock is held by a thread that will not
// let it go while the caller waits: the caller itself, or a thread that
// waits for the handling of its incident; or the caller holds the lock of
// the C runtime's heap or the process heap (checked every 10 ms for up to
// waitMs). A lock that any other thread holds is let go in its time: a
// program that loads libraries or allocates all the time is not blocked.
bool ProcessIsBlocked(DWORD waitMs = 250);

// Finds where the two heaps keep their locks (each heap is locked for a
// moment): once, by the framework's start-up. Until then a held heap is
// not seen.
void NoteHeapLocks();
bool HeapLocksKnown();
// The thread holds the lock of one of the two heaps.
bool HoldsHeapLock(DWORD thread);

// Marks a thread as waiting for the handling of its incident (the crashed
// thread, and the thread that asked for it when that is another one) for
// the object's lifetime: what it holds stays held until the handling is
// over. A fixed table; thread 0 marks nothing.
class TWaitingForHandling {
 public:
  explicit TWaitingForHandling(DWORD thread);
  ~TWaitingForHandling();
  TWaitingForHandling(const TWaitingForHandling&) = delete;
  TWaitingForHandling& operator=(const TWaitingForHandling&) = delete;

 private:
  int slot_ = -1;
};
