// The windowed crash example: a program with a window of its own that
// embeds Faxor with the exception box switched on and fails on command:
//
//   faxor_box_example <case>
//
// Faults of the main thread: av-read av-write div0 int3 raise throw abort
// throw-lines (a message of several lines that holds texts like "%date%")
// Faults of another thread: av-in-thread throw-in-thread
// Others: eabort, freeze [SECONDS] (with faxor_box_example_freeze: the main
// thread stops answering for SECONDS, 20 by default, then serves its
// messages again for 3 s), none (a quiet start and end)
//
// When FAXOR_BOX_EXAMPLE_LOG names a file, the program appends what it does
// there ("start <case>", "end of case <case>"); a process started again by
// the framework's restart finds its start there and only writes "restarted".
// Exit code 0 when the program ends normally.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "faxor/faxor.h"

namespace {

std::string gLog;

void Log(const std::string& line) {
  if (gLog.empty()) return;
  if (FILE* f = std::fopen(gLog.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

bool StartedBefore(const std::string& word) {
  if (gLog.empty()) return false;
  FILE* f = std::fopen(gLog.c_str(), "rb");
  if (f == nullptr) return false;
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text.find("start " + word + "\n") != std::string::npos;
}

void Pump(DWORD ms) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) return;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

LRESULT CALLBACK MainProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, msg, wParam, lParam);
}

__attribute__((noinline)) void ReadNowhere() {
  volatile int* nowhere = nullptr;
  Log("value " + std::to_string(*nowhere));
}
__attribute__((noinline)) void WriteNowhere() {
  volatile int* nowhere = reinterpret_cast<volatile int*>(0x10);
  *nowhere = 1;
}
__attribute__((noinline)) void DivideByZero() {
  volatile int zero = 0;
  Log("value " + std::to_string(10 / zero));
}

DWORD WINAPI FaultingThread(void*) {
  ReadNowhere();
  return 0;
}
DWORD WINAPI ThrowingThread(void*) {
  throw std::runtime_error("uncaught in a thread");
}

void RunThread(LPTHREAD_START_ROUTINE code) {
  HANDLE thread = CreateThread(nullptr, 0, code, nullptr, 0, nullptr);
  // The window keeps answering while the thread's incident is handled.
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) Pump(0);
  DWORD code2 = 0;
  GetExitCodeThread(thread, &code2);
  CloseHandle(thread);
  Log("thread exit code: " + std::to_string(static_cast<int>(code2)));
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const char* log = std::getenv("FAXOR_BOX_EXAMPLE_LOG");
  gLog = log != nullptr ? log : "";
  const std::string word = __argc > 1 ? __argv[1] : "none";
  if (StartedBefore(word)) {
    Log("restarted");
    return 0;
  }
  Log("start " + word);

  WNDCLASSW wc{};
  wc.lpfnWndProc = MainProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow (IDC_ARROW)
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"FaxorBoxExampleWnd";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Faxor box example", WS_OVERLAPPEDWINDOW, 40, 40, 360, 200,
                                nullptr, nullptr, instance, nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  Pump(300);

  if (word == "av-read") ReadNowhere();
  else if (word == "av-write") WriteNowhere();
  else if (word == "div0") DivideByZero();
  else if (word == "int3") asm volatile("int3");
  else if (word == "raise") RaiseException(0xE0001234, 0, 0, nullptr);
  else if (word == "throw") throw std::runtime_error("uncaught in main");
  else if (word == "throw-lines") throw std::logic_error("Import failed at 50%date% in %userappdata%\r\n.\r\n.a line\r\n%LF%end");
  else if (word == "abort") std::abort();
  else if (word == "eabort") throw EAbort(u"silently ended");
  else if (word == "av-in-thread") RunThread(FaultingThread);
  else if (word == "throw-in-thread") RunThread(ThrowingThread);
  else if (word == "freeze") {
    const DWORD seconds = __argc > 2 ? DWORD(std::atoi(__argv[2])) : 20;
    Log("frozen at " + std::to_string(GetTickCount()));
    Sleep(seconds * 1000);
    Log("awake at " + std::to_string(GetTickCount()));
    Pump(3000);
  }
  else if (word != "none") Log("unknown case");

  Log("end of case " + word);
  Pump(200);
  DestroyWindow(window);
  return 0;
}
