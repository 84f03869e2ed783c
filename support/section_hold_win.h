// A scoped hold of a critical section that notes itself while held
// (support/held_locks.h): a fault guard that abandons the holder leaves the
// section instead of keeping it for ever.
#pragma once

#include <windows.h>

#include "support/held_locks.h"

class TSectionHold {
 public:
  explicit TSectionHold(CRITICAL_SECTION* section) : section_(section) {
    EnterCriticalSection(section_);
    NoteHeldLock(section_, [](void* held) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(held)); });
  }
  ~TSectionHold() {
    ForgetHeldLock(section_);
    LeaveCriticalSection(section_);
  }
  TSectionHold(const TSectionHold&) = delete;
  TSectionHold& operator=(const TSectionHold&) = delete;

 private:
  CRITICAL_SECTION* section_;
};
