// Cost of a C++ throw that the program catches, under the framework (every
// throw passes its __cxa_throw wrapper, which keeps the throw site and the
// thrower's stack for the case that nobody catches it), at several stack
// depths of the throwing code, in the main thread and in a thread started by
// CreateThread (inside the framework's thread frame). For comparison, the
// tracer's quick pass (PrepareStack) at the same depths, run right where the
// throw happens, and over a copy of the stack as the report of an uncaught
// throw runs it; and the copy of the stack that the wrapper keeps at each
// throw, alone. Every catch block ends in the framework's __cxa_end_catch
// wrapper, which costs one flag read while no hidden-exception handler is
// registered; the last line shows what a caught throw costs once one is
// (each one goes through the handling pipeline to the handler). The figures
// are the fastest of several rounds (the machine's other work only adds). Windows-only; run under wine:
//   scripts/build win && scripts/wine build/win/bin/throw_cost_bench.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "faxor/analysis/stack_tracer_win.h"
#include "faxor/faxor.h"
#include "faxor/handling/interception_win.h"

namespace {

double NowNs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return double(counter.QuadPart) * 1e9 / double(frequency.QuadPart);
}

// The fastest of several rounds of `calls` calls, in nanoseconds per call.
template <typename F>
double NsPerCall(int calls, F f) {
  double best = 1e18;
  for (int r = 0; r < 9; ++r) {
    const double start = NowNs();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, (NowNs() - start) / calls);
  }
  return best;
}

volatile int sink = 0;

__attribute__((noinline)) void Thrower() { throw 7; }

__attribute__((noinline)) void CaughtThrow() {
  try {
    Thrower();
  } catch (int value) {
    sink = sink + value;
  }
}

uint32_t StackPointer() { return uint32_t(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))); }
uint32_t StackEnd() {
  uint32_t base;
  asm volatile("movl %%fs:4, %0" : "=r"(base));
  return base;
}

struct TFigures {
  double caught = 0, copyAlone = 0, quickPassHere = 0, quickPassOfCopy = 0;
  uint32_t used = 0;
};

// Measures at the bottom of `levels` frames of about 256 bytes each (small
// numbers in their locals, a return address per frame, as real frames hold).
__attribute__((noinline)) void AtDepth(int levels, TFigures& out) {
  volatile uint32_t locals[60];
  for (int i = 0; i < 60; ++i) locals[i] = uint32_t(i * levels);
  if (levels > 0) {
    AtDepth(levels - 1, out);
    sink = sink + int(locals[levels % 60]);
    return;
  }
  const uint32_t esp = StackPointer();
  out.used = StackEnd() - esp;
  out.caught = NsPerCall(2000, CaughtThrow);
  // What the wrapper adds at a throw: a bounded copy of the stack in use.
  const uint32_t copied = std::min<uint32_t>(out.used, kThrowStackCopyLimit);
  out.copyAlone = NsPerCall(2000, [&] {
    auto stack = std::make_shared<TThrowStack>();
    stack->base = esp;
    const auto* from = reinterpret_cast<const uint8_t*>(uintptr_t(esp));
    stack->bytes.assign(from, from + copied);
    sink = sink + int(stack->bytes.size());
  });
  const uint32_t ebp = esp;
  out.quickPassHere = NsPerCall(3, [&] { sink = sink + int(PrepareOwnStack(ebp, esp).size()); });
  const std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(uintptr_t(esp)),
                                  reinterpret_cast<const uint8_t*>(uintptr_t(esp + copied)));
  out.quickPassOfCopy = NsPerCall(3, [&] { sink = sink + int(PrepareStackCopy(ebp, esp, copy).size()); });
}

const int kLevels[] = {0, 16, 64, 256, 1024};

void Measure(const char* where) {
  for (int levels : kLevels) {
    TFigures f;
    AtDepth(levels, f);
    std::printf("%-21s stack in use %6u bytes: caught throw %6.0f ns (copy alone %5.0f ns); quick pass at the "
                "throw %9.0f ns, over a copy %9.0f ns\n",
                where, unsigned(f.used), f.caught, f.copyAlone, f.quickPassHere, f.quickPassOfCopy);
  }
}

std::atomic<int> hiddenHeard{0};
void CountHidden(IFaxorException*, bool&) { ++hiddenHeard; }

DWORD WINAPI MeasureInThread(void*) {
  Measure("CreateThread thread:");
  return 0;
}

}  // namespace

int main() {
  std::printf("framework hooks installed: %s\n", FaxorHooksInstalled() ? "yes" : "no");
  for (int i = 0; i < 2000; ++i) CaughtThrow();  // warm up
  Measure("main thread:");
  HANDLE thread = CreateThread(nullptr, 4 << 20, MeasureInThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  AddHiddenExceptionHandler(CountHidden);
  const double hidden = NsPerCall(50, CaughtThrow);
  RemoveHiddenExceptionHandler(CountHidden);
  std::printf("main thread, hidden-exception handler registered: caught throw %9.0f ns (%d heard)\n", hidden,
              hiddenHeard.load());
  return 0;
}
