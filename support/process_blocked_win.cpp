#include "support/process_blocked_win.h"

#include <atomic>

#include "support/memory_win.h"

namespace {

constexpr int kWaitingSlots = 64;
std::atomic<DWORD> gWaiting[kWaitingSlots];

bool WaitsForHandling(DWORD thread) {
  for (const auto& slot : gWaiting)
    if (slot.load() == thread) return true;
  return false;
}

// The lock is held by a thread that will not let it go while we wait.
bool HeldForGood(const void* section) {
  if (section == nullptr) return false;
  const auto* cs = static_cast<const RTL_CRITICAL_SECTION*>(section);
  HANDLE owner = nullptr;
  if (!GuardedCopy(&owner, &cs->OwningThread, sizeof(owner)) || owner == nullptr) return false;
  const DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(owner));
  return id == GetCurrentThreadId() || WaitsForHandling(id);
}

}  // namespace

TWaitingForHandling::TWaitingForHandling(DWORD thread) {
  for (int i = 0; thread != 0 && i < kWaitingSlots; ++i) {
    DWORD free = 0;
    if (gWaiting[i].compare_exchange_strong(free, thread)) {
      slot_ = i;
      break;
    }
  }
}

TWaitingForHandling::~TWaitingForHandling() {
  if (slot_ >= 0) gWaiting[slot_] = 0;
}

bool ProcessIsBlocked(DWORD waitMs) {
  for (DWORD waited = 0;; waited += 10) {
    const uint8_t* peb = nullptr;
    asm volatile("movl %%fs:0x30, %0" : "=r"(peb));
    void* loaderLock = nullptr;
    void* pebLock = nullptr;
    GuardedCopy(&loaderLock, peb + 0xA0, sizeof(loaderLock));
    GuardedCopy(&pebLock, peb + 0x1C, sizeof(pebLock));
    if (!HeldForGood(loaderLock) && !HeldForGood(pebLock)) return false;
    if (waited >= waitMs) return true;
    Sleep(10);
  }
}
