#include "support/process_blocked_win.h"

#include <malloc.h>

#include <atomic>
#include <cstring>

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

// The locks of the C runtime's heap and of the process heap (0: not known).
// A fault inside malloc or free (a corrupted heap) leaves the heap's lock
// held by the crashed thread: the report must then be made in that thread,
// which may take the lock again, and not in another that would wait for it.
std::atomic<const void*> gHeapLocks[2];

constexpr uintptr_t kHeapHeaderScan = 0x800;

bool OwnedOnce(const RTL_CRITICAL_SECTION& cs, DWORD self) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(cs.OwningThread)) == self && cs.RecursionCount == 1;
}
bool OwnedOnceAt(uintptr_t at, DWORD self) {
  RTL_CRITICAL_SECTION cs;
  return GuardedCopy(&cs, reinterpret_cast<const void*>(at), sizeof cs) && OwnedOnce(cs, self);
}
// Not this thread's any more (another thread may have taken it already).
bool LetGoAt(uintptr_t at, DWORD self) {
  RTL_CRITICAL_SECTION cs;
  return GuardedCopy(&cs, reinterpret_cast<const void*>(at), sizeof cs) &&
         static_cast<DWORD>(reinterpret_cast<uintptr_t>(cs.OwningThread)) != self;
}

// The heap's lock: with the heap locked by this thread, the critical section
// in the heap's header (or else one the header points to) that names this
// thread as its owner once, and no longer once the heap is let go. Nothing
// is allocated while the heap is held; the header is read under a fault
// guard.
const void* FindHeapLock(HANDLE heap) {
  if (heap == nullptr) return nullptr;
  constexpr size_t kWords = kHeapHeaderScan / sizeof(uintptr_t);
  uintptr_t header[kWords];
  const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
  if (!HeapLock(heap)) return nullptr;
  const DWORD self = GetCurrentThreadId();
  const bool read = GuardedCopy(header, heap, sizeof header);
  constexpr int kMost = 8;
  uintptr_t found[kMost];
  int count = 0;
  constexpr size_t kSectionWords = sizeof(RTL_CRITICAL_SECTION) / sizeof(uintptr_t);
  for (size_t i = 0; read && i + kSectionWords <= kWords && count < kMost; ++i) {
    RTL_CRITICAL_SECTION cs;
    std::memcpy(&cs, &header[i], sizeof cs);
    if (OwnedOnce(cs, self)) found[count++] = base + i * sizeof(uintptr_t);
  }
  for (size_t i = 0; read && count == 0 && i < kWords; ++i)
    if (header[i] > 0x10000 && header[i] % sizeof(void*) == 0 && OwnedOnceAt(header[i], self)) found[count++] = header[i];
  HeapUnlock(heap);
  for (int i = 0; i < count; ++i)
    if (LetGoAt(found[i], self)) return reinterpret_cast<const void*>(found[i]);
  return nullptr;
}

}  // namespace

void NoteHeapLocks() {
  const HANDLE crtHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
  const HANDLE processHeap = GetProcessHeap();
  if (gHeapLocks[0].load() == nullptr) gHeapLocks[0] = FindHeapLock(crtHeap);
  if (gHeapLocks[1].load() == nullptr)
    gHeapLocks[1] = processHeap == crtHeap ? gHeapLocks[0].load() : FindHeapLock(processHeap);
}

bool HoldsHeapLock(DWORD thread) {
  for (const auto& lock : gHeapLocks) {
    const void* section = lock.load();
    if (section == nullptr) continue;
    HANDLE owner = nullptr;
    if (GuardedCopy(&owner, &static_cast<const RTL_CRITICAL_SECTION*>(section)->OwningThread, sizeof owner) &&
        static_cast<DWORD>(reinterpret_cast<uintptr_t>(owner)) == thread)
      return true;
  }
  return false;
}

bool HeapLocksKnown() { return gHeapLocks[0].load() != nullptr && gHeapLocks[1].load() != nullptr; }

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
    // (A heap's lock counts only when the caller holds it: the report is
    // then made in the one thread that may take it again.)
    if (!HeldForGood(loaderLock) && !HeldForGood(pebLock) && !HoldsHeapLock(GetCurrentThreadId()))
      return false;
    if (waited >= waitMs) return true;
    Sleep(10);
  }
}
