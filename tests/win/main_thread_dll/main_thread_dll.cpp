// A library that carries its own copy of the framework (the executable that
// loads it has only the settings), for main_thread_probe: its start-up runs
// in whichever thread loads it.
#include <windows.h>

#include "faxor/handling/threads_win.h"

// The main thread as this copy of the framework knows it.
extern "C" __declspec(dllexport) DWORD MainThreadDll_MainThread() { return MainThreadId(); }
