// The freeze watch in a console program whose main thread stops serving
// messages; prints one line per freeze report with the milliseconds since
// the freeze began:
//   freeze_probe freeze TIMEOUT BLOCK   block the main thread for BLOCK ms
//   freeze_probe paused TIMEOUT BLOCK   the same while the watch is paused
//                                       twice and resumed once; then resumed
//                                       fully and blocked again for BLOCK ms
// Between blocks the main thread serves its messages. freeze_window_probe
// is the same as a windowed program with a visible window of its own.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>

#include "faxor/handling/freeze_watch_win.h"
#include "faxor/faxor_wiring_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "support/console_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

std::atomic<DWORD> blockStart{0};

void OnFreeze(IFaxorException* report, bool&) {
  if (report->GetExceptType() != etFrozen) return;
  ConsoleWriteLine(u"frozen " + DecText(GetTickCount() - blockStart.load()) + u" source " +
                   DecText(static_cast<int>(report->GetSource())) + u" thread " +
                   (report->GetCrashedThreadId() == FreezeWatchThreadId() ? u"watch" : u"other"));
#ifdef FREEZE_PROBE_WINDOWED
  report->SetShowSetting(ssNothing);  // the probe goes on without anybody at the exception box
#endif
}

void Serve(DWORD ms) {
  const DWORD until = GetTickCount() + ms;
  for (DWORD now = GetTickCount(); static_cast<int>(until - now) > 0; now = GetTickCount()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, until - now, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

void Block(DWORD ms) {
  ConsoleWriteLine(u"block " + DecText(ms));
  blockStart = GetTickCount();
  Sleep(ms);
  ConsoleWriteLine(u"unblocked");
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 4) return 3;
  const std::u16string mode = FromWide(args[1]);
  const DWORD timeout = static_cast<DWORD>(_wtoi(args[2]));
  const DWORD block = static_cast<DWORD>(_wtoi(args[3]));

#ifdef FREEZE_PROBE_WINDOWED
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"FreezeProbeWindow";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, L"FreezeProbeWindow", L"freeze probe", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 5;
  ShowWindow(window, SW_SHOWNORMAL);
#endif
  StartThreadBook();
  ConnectFramework();
  // The pipeline alone: no completion of sections, no runtime exceptions.
  PipelineHooks().startCompletion = nullptr;
  PipelineHooks().completeExceptParams = nullptr;
  PipelineHooks().isCurrentException = nullptr;
  PipelineHooks().innerExceptions = nullptr;
  PipelineHooks().clearCurrentException = nullptr;
  ExceptionReportHooks().buildSections = nullptr;
  ExceptionReportHooks().completeReport = nullptr;
  ExceptionReportHooks().stopCompletion = nullptr;
  StartHandlingThread();
  AddExceptionHandler(OnFreeze, stDontSync, epMainPhase);
  if (!StartFreezeWatch(timeout)) return 4;
  Serve(300);  // answered probes: nothing to report
  if (mode == u"freeze") Block(block);
  if (mode == u"paused") {
    PauseFreezeWatch(true);
    PauseFreezeWatch(true);
    PauseFreezeWatch(false);
    Block(block);
    PauseFreezeWatch(false);
    Serve(300);
    Block(block);
  }
  Serve(300);
  StopFreezeWatch();
  StopHandlingThread();
  ConsoleWriteLine(u"end");
  return 0;
}
