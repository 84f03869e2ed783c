// Cost of one small fault-free read of the own process's memory under the
// running system, against ReadProcessMemory. Windows-only; run under wine:
//   scripts/build win && scripts/wine build/win/bin/safe_read_bench.exe
#include <windows.h>

#include <cstdio>

#include "faxor/analysis/safe_read_win.h"

namespace {

// Reads the performance counter once before and once after all calls and returns the mean in
// nanoseconds per call; for example, 2,000,000 ticks at 10,000,000 ticks per second over 200,000
// calls gives 1000 ns.
template <typename Read>
double NanosecondsPerCall(int calls, Read read) {
  LARGE_INTEGER frequency, start, stop;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  // The index is passed on so each call can pick another address.
  for (int i = 0; i < calls; ++i) read(i);
  QueryPerformanceCounter(&stop);
  return (stop.QuadPart - start.QuadPart) * 1e9 / frequency.QuadPart / calls;
}

}  // namespace

int main() {
  // Static, so the 1024 slots outlive every lambda; i & 1023 cycles through them.
  static unsigned slots[1024];
  for (unsigned i = 0; i < 1024; ++i) slots[i] = i;
  // Volatile, so the values read stay in use and the loops are kept.
  volatile unsigned sink = 0;
  unsigned value = 0;
  // Taken once and reused by every snapshot read, then freed only after its size is printed.
  TDATryRead* snapshot = TakeMemorySnapshot();
  const HANDLE self = GetCurrentProcess();

  const double safe = NanosecondsPerCall(200000, [&](int i) {
    SafeRead(&slots[i & 1023], &value, 4);
    sink = sink + value;
  });
  const double withSnapshot = NanosecondsPerCall(1000000, [&](int i) {
    SafeRead(&slots[i & 1023], &value, 4, snapshot);
    sink = sink + value;
  });
  const double code = NanosecondsPerCall(200000, [&](int i) {
    // Reads from the first 16 bytes of GetTickCount's code.
    SafeRead(reinterpret_cast<const char*>(&GetTickCount) + (i & 15), &value, 4);
    sink = sink + value;
  });
  const double refused = NanosecondsPerCall(200000, [&](int i) {
    // Reads addresses 16 to 31; nothing is added to sink here.
    SafeRead(reinterpret_cast<const void*>(16 + (i & 15)), &value, 4);
  });
  const double system = NanosecondsPerCall(5000, [&](int i) {
    SIZE_T got = 0;
    ReadProcessMemory(self, &slots[i & 1023], &value, 4, &got);
    sink = sink + value;
  });
  // Each call takes a fresh snapshot and frees it at once.
  const double takeSnapshot = NanosecondsPerCall(200, [&](int) {
    FreeMemorySnapshot(TakeMemorySnapshot());
  });
  std::printf("4-byte reads of the own process, ns per call\n");
  std::printf("  SafeRead, no snapshot, data        %10.1f\n", safe);
  std::printf("  SafeRead, snapshot, data           %10.1f\n", withSnapshot);
  std::printf("  SafeRead, no snapshot, code        %10.1f\n", code);
  std::printf("  SafeRead, unreadable (refused)     %10.1f\n", refused);
  std::printf("  ReadProcessMemory                  %10.1f\n", system);
  std::printf("  TakeMemorySnapshot + free          %10.1f (%u entries)\n", takeSnapshot,
              static_cast<unsigned>(snapshot->size()));
  FreeMemorySnapshot(snapshot);
  return 0;
}
