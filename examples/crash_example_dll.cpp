// A library that faults while the loader attaches it (the example's
// dll-main case).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  return TRUE;
}
