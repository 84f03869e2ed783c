// A stand-in for the leak-checking library Faxor32.dll: its API version is
// the value of the environment variable FAXOR_FAKE_LEAK_VERSION.
#include <windows.h>

#include <cstdlib>

extern "C" {

__declspec(dllexport) int __stdcall GetApiVersion() {
  char value[16];
  const DWORD n = GetEnvironmentVariableA("FAXOR_FAKE_LEAK_VERSION", value, sizeof value);
  return n > 0 && n < sizeof value ? std::atoi(value) : 0;
}
__declspec(dllexport) void __stdcall StartLeakChecking(HMODULE) {}
__declspec(dllexport) void __stdcall StopLeakChecking(HMODULE) {}
__declspec(dllexport) void __stdcall ThisIsNoLeak(void*) {}
__declspec(dllexport) void __stdcall StartDebugMm() {}

}  // extern "C"
