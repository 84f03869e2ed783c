// A stand-in for mediainfo.dll that fails inside MediaInfo_Open in the way
// the environment variable VONTRELL_LIBRARY_FAILURE names: fault, raise,
// stack-overflow, abort, throw, thread (a thread of its own faults; the
// call itself returns), nested-thread (the same, waited for three calls
// deeper, in frames full of what earlier calls left on the stack).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::string Failure() {
  char value[64];
  const DWORD n = GetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char room[1024];
  room[0] = char(depth);
  return Recurse(depth + 1) + room[0];
}

DWORD WINAPI FaultingThread(void*) {
  volatile int* nowhere = nullptr;
  return DWORD(*nowhere);
}

int handle = 0;

// Leaves the return addresses of its calls on the stack where the frames of
// the next calls will lie, and notes where it was called from.
const void* churnCaller = nullptr;
__attribute__((noinline)) int Churn(int depth) {
  volatile char room[48];
  room[depth] = char(depth);
  if (depth == 0) churnCaller = __builtin_return_address(0);
  return depth > 0 ? Churn(depth - 1) + room[depth] : 0;
}

// Starts the faulting thread and waits for it. Meanwhile a list of records
// on the stack, each noting a caller as allocators and loggers do, has its
// head in ebp (a register like any other in code without frame pointers),
// and a buffer never written keeps what earlier calls left. Each level uses
// its callee's result: none is a tail call.
struct TRecord {
  TRecord* next;
  const void* caller;
};
__attribute__((noinline)) int WaitForFaultingThread(int seed) {
  volatile uint32_t stale[24];
  TRecord records[3];
  for (int i = 0; i < 3; ++i) records[i] = {i < 2 ? &records[i + 1] : nullptr, churnCaller};
#ifdef WITHOUT_FRAME_POINTERS
  register TRecord* head asm("ebp") = &records[0];
#else
  TRecord* head = &records[0];
#endif
  asm volatile("" : "+r"(head));
  HANDLE thread = CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
  if (thread) {
    WaitForSingleObject(thread, 60000);
    CloseHandle(thread);
  }
  asm volatile("" : "+r"(head));
  int count = 0;
  for (TRecord* r = head; r; r = r->next) count += r->caller != nullptr;
  return seed + count + int(stale[seed & 15] & 1);
}
__attribute__((noinline)) int NestedLevel2(int seed) {
  volatile uint32_t stale[16];
  return WaitForFaultingThread(seed + 1) + int(stale[seed & 7] & 1);
}
__attribute__((noinline)) int NestedLevel1(int seed) {
  volatile uint32_t stale[16];
  return NestedLevel2(seed + 1) + int(stale[seed & 7] & 1);
}

}  // namespace

extern "C" {

__declspec(dllexport) void* __stdcall MediaInfo_New() { return &handle; }
__declspec(dllexport) void __stdcall MediaInfo_Close(void*) {}
__declspec(dllexport) const wchar_t* __stdcall MediaInfo_Option(void*, const wchar_t*, const wchar_t*) {
  return L"";
}
__declspec(dllexport) const wchar_t* __stdcall MediaInfo_Get(void*, int, size_t, const wchar_t*, int, int) {
  return L"";
}

__declspec(dllexport) size_t __stdcall MediaInfo_Open(void*, const wchar_t*) {
  const std::string failure = Failure();
  if (failure == "fault") {
    volatile int* nowhere = reinterpret_cast<volatile int*>(0x20);
    *nowhere = 1;
  } else if (failure == "raise") {
    RaiseException(0xE0000001, 0, 0, nullptr);
  } else if (failure == "stack-overflow") {
    return size_t(Recurse(0));
  } else if (failure == "abort") {
    std::abort();
  } else if (failure == "throw") {
    throw std::runtime_error("thrown in the library");
  } else if (failure == "thread") {
    HANDLE thread = CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
    if (thread) {
      WaitForSingleObject(thread, 60000);
      CloseHandle(thread);
    }
  } else if (failure == "nested-thread") {
    Churn(40);
    return size_t(NestedLevel1(int(failure.size())) > 0);
  }
  return 1;
}

}  // extern "C"
