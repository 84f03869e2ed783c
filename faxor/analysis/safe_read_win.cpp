/*
 * Copies bytes of the own process only after classifying the range, by a snapshot of regions taken
 * earlier or by a live query, and copies under GuardedCopy so a region freed meanwhile cannot
 * fault. Execute-only ranges are read directly until one such read fails; a shared flag then makes
 * every later one lift the protection to execute-read for the copy and restore it.
 * TakeMemorySnapshot builds the snapshot that SafeRead and SnapshotAccess consult. The last
 * functions probe thread-block values once and cache the result.
 */
#include "faxor/analysis/safe_read_win.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "support/memory_win.h"

namespace {

// Whether execute-only memory can be read directly; cleared once for good
// when such a read faults.
std::atomic<bool> executeOnlyReadable{true};

bool CopyExecuteOnly(const void* source, void* destination, size_t count) {
  if (executeOnlyReadable.load(std::memory_order_relaxed)) {
    if (GuardedCopy(destination, source, count)) return true;
    // Relaxed: a stale true in another thread only costs one more guarded attempt.
    executeOnlyReadable.store(false, std::memory_order_relaxed);
  }
  DWORD old = 0;
  // The old protection is restored even when the copy fails; the restore's own result is ignored.
  if (!VirtualProtect(const_cast<void*>(source), count, PAGE_EXECUTE_READ, &old)) return false;
  const bool copied = GuardedCopy(destination, source, count);
  DWORD ignored = 0;
  VirtualProtect(const_cast<void*>(source), count, old, &ignored);
  return copied;
}

}  // namespace

bool SafeRead(const void* source, void* destination, size_t count, TMemSnapshot tryRead) {
  const uint8_t access = tryRead ? SnapshotAccess(tryRead, source, count)
                                 : RangeAccessClass(source, count);
  switch (access) {
    case maReadable:
      // Classified readable, but another thread may free it meanwhile.
      return GuardedCopy(destination, source, count);
    case maExecuteOnly:
      return CopyExecuteOnly(source, destination, count);
    default:
      return false;
  }
}

// Setting true re-enables direct reads even after a fault cleared the flag.
void SetDirectExecuteOnlyReads(bool direct) { executeOnlyReadable.store(direct); }

TDATryRead* TakeMemorySnapshot() {
  TDATryRead* snapshot = new (std::nothrow) TDATryRead;
  if (!snapshot) return nullptr;
  try {
    snapshot->reserve(64);
    uintptr_t at = 0;
    // Each query gives the next region's start; the walk stops at a failed query or an end that
    // does not advance, so wraparound cannot loop.
    while (at < 0x80000000u) {
      MEMORY_BASIC_INFORMATION info;
      if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) != sizeof(info))
        break;
      const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
      if (end <= at) break;
      AddSnapshotRegion(*snapshot, reinterpret_cast<uintptr_t>(info.BaseAddress), end,
                        RegionAccessClass(info.State, info.Protect));
      at = end;
    }
  } catch (...) {
    // Out of memory part way: what was recorded is still right.
  }
  return snapshot;
}

void FreeMemorySnapshot(TMemSnapshot snapshot) {
  try {
    delete snapshot;
  } catch (...) {
  }
}

uint8_t SnapshotAccess(TMemSnapshot snapshot, const void* address, size_t count) {
  if (!snapshot) return 0;
  return SnapshotAccessIn(*snapshot, reinterpret_cast<uintptr_t>(address), count);
}

namespace {

std::atomic<bool> obfuscatorKnown{false};
std::atomic<uint32_t> obfuscator{0};
std::atomic<bool> win95{false};

uint32_t ThreadBlockValue(unsigned offset) {
  uint32_t value;
  asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}

// An unreadable address counts as no match.
bool ReadsAs(uint32_t address, uint32_t expected) {
  uint32_t value = 0;
  return SafeRead(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), &value,
                  sizeof(value)) &&
         value == expected;
}

}  // namespace

uint32_t Win9xObfuscator() {
  // Acquire pairs with the release below, so the stored result is visible once the flag is; two
  // first callers may both probe and store.
  if (obfuscatorKnown.load(std::memory_order_acquire)) return obfuscator.load();
  const uint32_t threadId = GetCurrentThreadId();
  const uint32_t processId = GetCurrentProcessId();
  uint32_t result = 0;
  uint32_t candidate = (ThreadBlockValue(0x18) - 16) ^ threadId;
  // The first probe matching sets win95; otherwise the second is tried, and neither matching
  // leaves 0.
  if (ReadsAs((threadId ^ candidate) + 8, processId ^ candidate)) {
    result = candidate;
    win95.store(true);
  } else {
    candidate = ThreadBlockValue(0x30) ^ processId;
    if (ReadsAs((threadId ^ candidate) + 0x38, processId ^ candidate)) result = candidate;
  }
  obfuscator.store(result);
  obfuscatorKnown.store(true, std::memory_order_release);
  return result;
}

bool IsWin95() {
  // Runs the probe when not yet done, so win95 is settled.
  Win9xObfuscator();
  return win95.load();
}
