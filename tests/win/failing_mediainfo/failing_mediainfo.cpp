// A stand-in for mediainfo.dll that fails inside MediaInfo_Open in the way
// the environment variable VONTRELL_LIBRARY_FAILURE names: fault, raise,
// stack-overflow, abort, throw, thread (a thread of its own faults; the
// call itself returns).
#include <windows.h>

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
  }
  return 1;
}

}  // extern "C"
