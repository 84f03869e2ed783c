// What the probes that load a library carrying its own copy of the
// framework share: its exports and a closer of the assistants it shows.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "faxor/ui/assistant_win.h"

using TExport = uint32_t (*)();

inline TExport Export(HMODULE library, const char* name) {
  return reinterpret_cast<TExport>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Closes every visible assistant window of this process until told to stop.
inline std::atomic<bool> gStopCloser{false};
inline DWORD WINAPI CloseAssistants(void*) {
  while (!gStopCloser) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, kAssistantClass, nullptr)) != nullptr) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      if (process == GetCurrentProcessId() && IsWindowVisible(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    Sleep(50);
  }
  return 0;
}
