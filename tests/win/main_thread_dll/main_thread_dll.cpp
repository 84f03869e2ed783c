// A library that carries its own copy of the framework (the executable that
// loads it has only the settings), for main_thread_probe: its start-up runs
// in whichever thread loads it.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "faxor/faxor.h"
#include "faxor/handling/threads_win.h"

// The main thread as this copy of the framework knows it.
extern "C" __declspec(dllexport) DWORD MainThreadDll_MainThread() { return MainThreadId(); }

// The hook entries this copy of the framework left unconnected, one name a
// line, into buffer (cut at size - 1 characters); answers their number.
extern "C" __declspec(dllexport) int MainThreadDll_UnconnectedHooks(char* buffer, int size) {
  std::string lines;
  const std::vector<std::string> names = FaxorUnconnectedHooks();
  for (const std::string& name : names) lines += name + "\n";
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(lines.size(), size_t(size - 1));
    std::memcpy(buffer, lines.data(), n);
    buffer[n] = 0;
  }
  return int(names.size());
}
