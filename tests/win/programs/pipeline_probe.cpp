// Incidents handed to the handling pipeline in a console program, for the
// tests whose cases end the process:
//   pipeline_probe close           a cannot-continue incident in a worker thread: exit code 1
//   pipeline_probe continue        a continuable one: the program goes on ("continued", exit 0)
//   pipeline_probe autoclose N     N continuable incidents, each with AutoClose 5 for the report
//   pipeline_probe autorestart     a cannot-continue incident with AutoRestart 1: exit code 2
//   pipeline_probe stall           a cannot-continue incident whose handling hangs in a handler of
//                                  the program: exit code 1 after ten stall limits (1 s here)
//   pipeline_probe stall-in-place  the same, with the crashed thread holding the C runtime heap's
//                                  lock: it makes its report itself, the handling thread watches
//                                  it, exit code 1 after ten stall limits
//   pipeline_probe stuck-lock      a cannot-continue incident in a thread that holds a lock which
//                                  a handler of the handling takes: exit code 1 after ten stall
//                                  limits
//   pipeline_probe window KIND MS  a cannot-continue incident of a windowed program whose handling
//                                  keeps a window open for MS milliseconds (KIND: box, assistant,
//                                  save), with a stall limit of 1 s; the window is answered, the
//                                  pipeline closes the program ("window answered after N ms",
//                                  "action close", exit code 1)
//   pipeline_probe send PORT       a cannot-continue incident of a console program that mails its
//                                  report through 127.0.0.1:PORT (SMTP, in the background, hidden),
//                                  with a stall limit of 2 s; the pipeline waits for the mail, then
//                                  ends the program (exit code 1)
//   pipeline_probe send PORT MS    the same with a send deadline of MS milliseconds
//   pipeline_probe exit-send PORT bg|fg [MS]
//                                  a continuable incident in a worker thread of a console program
//                                  whose report is mailed automatically (SendInBackgr on or off,
//                                  send deadline MS), after which the program ends at once ("end",
//                                  exit code 0): the mail must go out all the same
//   pipeline_probe abort           an EAbort that cannot continue: no report, exit code 1
//   pipeline_probe broken-close    the pipeline itself faults (in building the header) on a
//                                  cannot-continue incident: exit code 1
//   pipeline_probe broken-continue the same on a continuable one: the program goes on
// A header hook puts the exception's class into the report, as the header
// will; the clipboard hook prints what it would copy.
#include <windows.h>
#include <malloc.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "faxor/faxor_wiring_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/sends_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "support/console_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

TExceptObject Fault() {
  TExceptObject object;
  object.ExceptClass = u"EAccessViolation";
  object.ExceptMessage = u"Access violation at address 00401000. Read of address 00000000";
  object.ExtException = true;
  return object;
}

struct TIncident {
  TExceptObject object;
  bool canContinue;
};

DWORD WINAPI Worker(void* argument) {
  auto* incident = static_cast<TIncident*>(argument);
  ProcessException(etNormal, &incident->object, reinterpret_cast<const void*>(&Worker), nullptr, nullptr,
                   nullptr, esUnhandledFilter, nullptr, 0, 0, incident->canContinue);
  return 0;
}

void InThread(TIncident incident) {
  HANDLE thread = CreateThread(nullptr, 0, Worker, &incident, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void BuildHeader(TIFaxorException& report) {
  auto header = report.GetBugReportHeader();
  header->Add(u"exception class", report.GetExceptClass());
  header->Add(u"exception message", report.GetExceptMessage());
}

void BrokenHeader(TIFaxorException&) { *static_cast<volatile int*>(nullptr) = 1; }

void Clipboard(const std::u16string& text) {
  ConsoleWriteLine(u"clipboard: " + DecText(static_cast<uint32_t>(text.size())) + u" characters");
}

int autoCloseValue = 0, autoRestartValue = 0;
void SetAutoOptions(IFaxorException* report, bool&) {
  if (autoCloseValue) report->SetAutoClose(autoCloseValue);
  if (autoRestartValue) report->SetAutoRestart(autoRestartValue);
}
void Hang(IFaxorException*, bool&) { Sleep(INFINITE); }

// The stuck handling: the crashed thread holds a lock that the handling needs.
CRITICAL_SECTION gLock;
void TakeLock(IFaxorException*, bool&) {
  EnterCriticalSection(&gLock);
  ConsoleWriteLine(u"lock taken");
  LeaveCriticalSection(&gLock);
}
DWORD WINAPI LockedWorker(void* argument) {
  EnterCriticalSection(&gLock);
  return Worker(argument);
}
// A worker that holds the C runtime heap's lock: its handling runs in it.
DWORD WINAPI HeapLockedWorker(void* argument) {
  HeapLock(reinterpret_cast<HANDLE>(_get_heap_handle()));
  return Worker(argument);
}

// Windows that the handling keeps open, answered after a while as a user
// would: the window class to wait for and the message that answers it.
struct TWindowCase {
  const char16_t* kind;
  const wchar_t* windowClass;
  UINT msg;
  WPARAM wParam;
};
constexpr TWindowCase kWindowCases[] = {
    {u"box", L"FaxorWndClass", WM_CLOSE, 0},
    {u"assistant", L"zelNVAssistantWnd", WM_CLOSE, 0},
    {u"save", L"#32770", WM_COMMAND, IDCANCEL},
};
const TWindowCase* gWindowCase = nullptr;
DWORD gHoldMs = 0;

struct TFound {
  const wchar_t* windowClass;
  HWND window;
};
BOOL CALLBACK FindOwnWindow(HWND window, LPARAM argument) {
  auto* found = reinterpret_cast<TFound*>(argument);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 63);
  if (process == GetCurrentProcessId() && IsWindowVisible(window) && wcscmp(name, found->windowClass) == 0) {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI AnswerWindow(void*) {
  TFound found{gWindowCase->windowClass, nullptr};
  while (found.window == nullptr) {
    Sleep(20);
    EnumWindows(FindOwnWindow, reinterpret_cast<LPARAM>(&found));
  }
  const DWORD seen = GetTickCount();
  Sleep(gHoldMs);
  ConsoleWriteLine(u"window answered after " + DecText(GetTickCount() - seen) + u" ms");
  PostMessageW(found.window, gWindowCase->msg, gWindowCase->wParam, 0);
  return 0;
}

void ShowWindowCase(IFaxorException* report, bool&) {
  auto* self = dynamic_cast<TIFaxorException*>(report);
  if (self == nullptr) return;
  self->SetAutoSave(false);
  self->SetAutoClipboard(false);
  if (gWindowCase->kind == std::u16string(u"box")) self->SetShowSetting(ssFullBox);
  if (gWindowCase->kind == std::u16string(u"assistant")) {
    self->SetPropStr("Assistant1", u"WaitAssistant|Details|FirstForm|SecondForm");
    self->SetShowAssistant(u"WaitAssistant");
    self->SetShowSetting(ssAssistant);
  }
  if (gWindowCase->kind == std::u16string(u"save")) self->SetShowSetting(ssNothing);
}
void SaveFromHandler(IFaxorException* report, bool&) { report->SaveBugReport(0); }

void NoteAction(TExceptAction action, IFaxorException*, bool&) {
  if (action == eaCloseApplication) ConsoleWriteLine(u"action close");
}

// The mail of the send case: SMTP through the test's server, nothing else.
uint32_t gSmtpPort = 0;
bool gSendInBackground = true;
void MailOptions(IFaxorException* report, bool&) {
  report->SetAutoSend(true);
  report->SetSendInBackground(gSendInBackground);
  report->SetAutoSave(false);
  report->SetAutoClipboard(false);
  report->SetMailAsSmtpServer(false);
  report->SetMailAsSmtpClient(true);
  report->SetSmtpServer("127.0.0.1");
  report->SetSmtpPort(gSmtpPort);
  report->SetSmtpSsl(false);
  report->SetSmtpTls(false);
  report->SetSmtpAccount(u"");
  report->SetMailAddr(u"dev@example.test");
  report->SetMailFrom(u"probe@example.test");
  report->SetMailSubject(u"Report of %exceptMsg%");
  report->SetMailBody(u"The report of a crash.");
  report->SetUploadToCustomScript(false);
  report->SetUploadToFogBugz(false);
  report->SetUploadToBugZilla(false);
  report->SetUploadToMantis(false);
  report->SetMailViaMapi(false);
  report->SetMailViaMailto(false);
  report->SetAttachBugReport(false);
  report->SetAppendScreenShot(false);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 2) return 3;
  const std::u16string mode = FromWide(args[1]);
  if (TakeOverRestart()) return 0;  // the restarted program ends at once

  StartThreadBook();
  ExceptionReportHooks().buildHeader = BuildHeader;
  ExceptionReportHooks().buildSections = [](TIFaxorException&) {};  // the report is the header alone
  PipelineHooks().copyToClipboard = Clipboard;
  ConnectFramework();
  // The pipeline alone: no completion of sections, no runtime exceptions.
  PipelineHooks().startCompletion = nullptr;
  PipelineHooks().completeExceptParams = nullptr;
  PipelineHooks().isCurrentException = nullptr;
  PipelineHooks().innerExceptions = nullptr;
  PipelineHooks().clearCurrentException = nullptr;
  ExceptionReportHooks().completeReport = nullptr;
  ExceptionReportHooks().stopCompletion = nullptr;
  StartHandlingThread();
  NoteHeapLocks();  // (as the start-up does)
  TakeEmergencyReserve();

  if (mode == u"close") InThread({Fault(), false});
  if (mode == u"continue") {
    InThread({Fault(), true});
    ConsoleWriteLine(u"continued");
  }
  if (mode == u"autoclose" && count > 2) {
    autoCloseValue = 5;
    AddExceptionHandler(SetAutoOptions, stDontSync, epQuickFiltering);
    const int n = _wtoi(args[2]);
    for (int i = 1; i <= n; ++i) {
      InThread({Fault(), true});
      ConsoleWriteLine(u"continued " + DecText(i));
    }
  }
  if (mode == u"autorestart") {
    autoRestartValue = 1;
    AddExceptionHandler(SetAutoOptions, stDontSync, epQuickFiltering);
    InThread({Fault(), false});
  }
  if (mode == u"stall") {
    SetHandlingStallLimit(1000);
    AddExceptionHandler(Hang, stDontSync, epMainPhase);
    InThread({Fault(), false});
  }
  if (mode == u"stall-in-place") {
    SetHandlingStallLimit(1000);
    AddExceptionHandler(Hang, stDontSync, epMainPhase);
    Sleep(300);  // the handling thread has made itself ready (it allocates as it starts)
    TIncident incident{Fault(), false};
    HANDLE thread = CreateThread(nullptr, 0, HeapLockedWorker, &incident, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  }
  if (mode == u"stuck-lock") {
    SetHandlingStallLimit(1000);
    InitializeCriticalSection(&gLock);
    AddExceptionHandler(TakeLock, stDontSync, epMainPhase);
    TIncident incident{Fault(), false};
    HANDLE thread = CreateThread(nullptr, 0, LockedWorker, &incident, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  }
  if (mode == u"window" && count > 3) {
    for (const TWindowCase& c : kWindowCases)
      if (FromWide(args[2]) == c.kind) gWindowCase = &c;
    if (gWindowCase == nullptr) return 3;
    gHoldMs = static_cast<DWORD>(_wtoi(args[3]));
    SetHandlingStallLimit(1000);
    SetConsoleOutput(false);  // a windowed program: the report is shown in windows
    AddExceptionHandler(ShowWindowCase, stDontSync, epQuickFiltering);
    if (gWindowCase->kind == std::u16string(u"save")) AddExceptionHandler(SaveFromHandler, stDontSync, epMainPhase);
    AddActionHandler(NoteAction, stDontSync);
    CloseHandle(CreateThread(nullptr, 0, AnswerWindow, nullptr, 0, nullptr));
    InThread({Fault(), false});
  }
  if (mode == u"send" && count > 2) {
    gSmtpPort = static_cast<uint32_t>(_wtoi(args[2]));
    if (count > 3) SetSendDeadline(static_cast<DWORD>(_wtoi(args[3])));
    SetHandlingStallLimit(2000);
    AddExceptionHandler(MailOptions, stDontSync, epQuickFiltering);
    InThread({Fault(), false});
  }
  if (mode == u"exit-send" && count > 3) {
    gSmtpPort = static_cast<uint32_t>(_wtoi(args[2]));
    gSendInBackground = FromWide(args[3]) == u"bg";
    if (count > 4) SetSendDeadline(static_cast<DWORD>(_wtoi(args[4])));
    AddExceptionHandler(MailOptions, stDontSync, epQuickFiltering);
    InThread({Fault(), true});
  }
  if (mode == u"abort") {
    TExceptObject abort;
    abort.ExceptClass = u"EAbort";
    abort.ExceptMessage = u"Operation aborted";
    InThread({abort, false});
  }
  if (mode == u"broken-close" || mode == u"broken-continue") {
    ExceptionReportHooks().buildHeader = BrokenHeader;
    InThread({Fault(), mode == u"broken-continue"});
    ConsoleWriteLine(u"continued");
  }
  ConsoleWriteLine(u"end");
  StopHandlingThread();
  return 0;
}
