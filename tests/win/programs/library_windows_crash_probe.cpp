// A program that embeds the framework as users do, with a library that
// carries a copy of its own (framework_unload_dll): the library shows a
// please-wait window and an assistant first, so that its copy registers
// their window classes, finishes and unloads; then the program's main thread
// faults and the program's own copy handles it with its please-wait window.
//   library_windows_crash_probe   prints "library 1", "unloaded", every
//                                 please-wait window made after the unload
//                                 ("please-wait made: TITLE") and the
//                                 incident's console line; the framework
//                                 saves the report and closes the program
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "faxor/ui/assistant_win.h"
#include "faxor/ui/progress_alert_win.h"
#include "library_probe_tools.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Tells of every please-wait window this process makes once watching,
// whichever thread makes it (the events come to the watching thread's queue).
std::atomic<bool> gWatching{false};
void CALLBACK WindowMade(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG, DWORD, DWORD) {
  if (!gWatching || object != OBJID_WINDOW || window == nullptr) return;
  wchar_t name[64] = {};
  if (!GetClassNameW(window, name, 64) || std::wstring(name) != kProgressAlertClass) return;
  wchar_t title[128] = {};
  InternalGetWindowText(window, title, 128);  // no message to the window's thread
  std::string narrow;
  for (const wchar_t* c = title; *c; ++c) narrow += *c < 128 ? char(*c) : '?';
  Say("please-wait made: " + narrow);
}

HANDLE gWatcherReady = nullptr;
DWORD WINAPI WatchWindows(void*) {
  const HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_CREATE, nullptr, WindowMade,
                                             GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  if (hook == nullptr) Say("no window event hook");
  SetEvent(gWatcherReady);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

__attribute__((noinline)) void ReadNowhere() {
  volatile int* nowhere = nullptr;
  Say("value " + std::to_string(*nowhere));
}

}  // namespace

int main() {
  gWatcherReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE watcher = CreateThread(nullptr, 0, WatchWindows, nullptr, 0, nullptr);
  HANDLE closer = CreateThread(nullptr, 0, CloseAssistants, nullptr, 0, nullptr);
  if (!watcher || !closer || WaitForSingleObject(gWatcherReady, 10000) != WAIT_OBJECT_0) return 3;

  HMODULE library = LoadLibraryW(L"framework_unload_dll.dll");
  const TExport show = library ? Export(library, "UnloadDll_ShowWindows") : nullptr;
  const TExport finish = library ? Export(library, "UnloadDll_FinishNow") : nullptr;
  if (!show || !finish) return 3;
  Say("library " + std::to_string(show()));
  gStopCloser = true;
  WaitForSingleObject(closer, 5000);
  // The finalisation an unload runs, then the unload itself.
  finish();
  FreeLibrary(library);
  if (GetModuleHandleW(L"framework_unload_dll.dll") != nullptr) return 4;
  Say("unloaded");

  gWatching = true;
  ReadNowhere();
  Say("still running");
  return 0;
}
