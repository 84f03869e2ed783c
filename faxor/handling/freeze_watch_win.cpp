#include "faxor/handling/freeze_watch_win.h"

#include <atomic>

#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "support/msg_window_win.h"

namespace {

constexpr WPARAM kAnswer = 777;

HANDLE gThread = nullptr;
std::atomic<DWORD> gThreadId{0};
HWND gTarget = nullptr;          // the main thread's message window
DWORD gTargetThread = 0;
UINT gProbeMsg = 0;
std::atomic<HANDLE> gStopEvent{nullptr};
// The pause event lives as long as the watch: set while running, reset
// while paused (a count below 0 means running).
HANDLE gPauseEvent = nullptr;
std::atomic<LONG> gPauseCount{-1};
std::atomic<uint32_t> gCounter{0};
uint32_t gTimeoutMs = 0;

// The probe, answered in the main thread: WM_NULL 777/777 to the window
// named by wParam, else to the watch's thread.
void OnProbe(HWND, UINT, WPARAM wParam, LPARAM, LRESULT& result) {
  if (wParam != 0) {
    PostMessageW(reinterpret_cast<HWND>(wParam), WM_NULL, kAnswer, kAnswer);
  } else if (const DWORD watcher = gThreadId) {
    PostThreadMessageW(watcher, WM_NULL, kAnswer, kAnswer);
  }
  result = 777;
}

uint32_t BaseInterval() {
  // At least 1 ms: a timeout below 10 would probe in a busy loop.
  return gTimeoutMs / 10 > 0 ? gTimeoutMs / 10 : 1;
}

DWORD WINAPI WatchThreadProc(void*) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
  TThreadNameBuf* book = ThreadNameBuf();
  HANDLE watchMutex = book != nullptr ? book->watchMutex : nullptr;
  // Several copies of the framework in one process: one watch is active.
  if (watchMutex != nullptr) {
    HANDLE waits[2] = {watchMutex, gStopEvent.load()};
    const DWORD got = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED_0) return 0;
  }
  uint32_t interval = BaseInterval();
  while (HANDLE stop = gStopEvent.load()) {
    if (gPauseCount.load() >= 0 && gPauseEvent != nullptr) {
      HANDLE waits[2] = {gPauseEvent, stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
    }
    PostMessageW(gTarget, gProbeMsg, 0, 0);
    if (WaitForSingleObject(stop, interval) == WAIT_OBJECT_0) break;
    bool answered = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.hwnd == nullptr && msg.message == WM_NULL && msg.wParam == kAnswer && msg.lParam == kAnswer)
        answered = true;
    if (answered) {
      gCounter = 0;
      interval = BaseInterval();
      continue;
    }
    if (gPauseCount.load() >= 0) continue;  // paused while this probe was out
    if (gCounter++ == 9) {
      ProcessException(etFrozen, nullptr, nullptr, nullptr, nullptr, nullptr, esAntiFreezeCheck, nullptr, 0, 0,
                       true);
      gCounter = 0;
      interval += interval / 2 > 0 ? interval / 2 : 1;  // grows also from 1 ms
      // Answers that came in while the report was handled are old news.
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      }
    }
  }
  if (watchMutex != nullptr) ReleaseMutex(watchMutex);
  return 0;
}

}  // namespace

bool StartFreezeWatch(uint32_t timeoutMs) {
  if (gTarget != nullptr) return true;
  // The watch asks the main thread (the process's first thread), also when
  // this copy of the framework started in another thread (a library loaded
  // by a worker): through the main thread's message window, which only the
  // main thread itself can make. Without one there is no freeze watch.
  const DWORD main = MainThreadId() != 0 ? MainThreadId() : GetCurrentThreadId();
  const DWORD target = main == GetCurrentThreadId() ? 0 : main;
  HWND window = HandlerWindow(target);
  if (window == nullptr) return false;
  const UINT probe = AddMsgHandler(OnProbe, 0, target);
  if (probe == 0) return false;
  gTarget = window;
  gTargetThread = main;
  gProbeMsg = probe;
  gTimeoutMs = timeoutMs;
  gCounter = 0;
  gPauseCount = -1;
  gPauseEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  gThread = CreateThread(nullptr, 0, WatchThreadProc, nullptr, CREATE_SUSPENDED, &id);
  if (gThread == nullptr) {
    StopFreezeWatch();
    return false;
  }
  gThreadId = id;
  SetThreadName(id, u"Faxor - AntiFreezeThread");
  SetThreadPriority(gThread, THREAD_PRIORITY_HIGHEST);
  ResumeThread(gThread);
  return true;
}

void StopFreezeWatch() {
  if (gTarget == nullptr) return;
  if (HANDLE stop = gStopEvent.exchange(nullptr)) {
    SetEvent(stop);
    if (gThread != nullptr && WaitForSingleObject(gThread, 500) == WAIT_TIMEOUT) TerminateThread(gThread, 0);
    CloseHandle(stop);
  }
  if (gPauseEvent != nullptr) {
    SetEvent(gPauseEvent);
    CloseHandle(gPauseEvent);
    gPauseEvent = nullptr;
  }
  gPauseCount = -1;
  DelMsgHandler(OnProbe, gProbeMsg, gTargetThread == GetCurrentThreadId() ? 0 : gTargetThread);
  if (gThread != nullptr) {
    CloseHandle(gThread);
    SetThreadInfo(gThreadId, nullptr, nullptr, 0, nullptr, nullptr);
  }
  gThread = nullptr;
  gThreadId = 0;
  gTarget = nullptr;
  gTargetThread = 0;
  gProbeMsg = 0;
}

void PauseFreezeWatch(bool pause) {
  if (gTarget == nullptr || gThread == nullptr || GetCurrentThreadId() == gThreadId) return;
  if (pause) {
    gCounter = 0;
    if (++gPauseCount == 0 && gPauseEvent != nullptr) ResetEvent(gPauseEvent);
  } else {
    if (--gPauseCount < 0 && gPauseEvent != nullptr) SetEvent(gPauseEvent);
    gCounter = 0;
  }
}

void ResetFreezeCounter() { gCounter = 0; }

DWORD FreezeWatchThreadId() { return gThreadId; }

bool AskFrozenThreadToAnswer(HWND window) {
  if (gTarget == nullptr || gProbeMsg == 0 || window == nullptr) return false;
  return PostMessageW(gTarget, gProbeMsg, reinterpret_cast<WPARAM>(window), 0) != FALSE;
}
