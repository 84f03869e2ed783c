// Incidents handed to the handling pipeline in a console program, for the
// tests whose cases end the process:
//   pipeline_probe close           a cannot-continue incident in a worker thread: exit code 1
//   pipeline_probe continue        a continuable one: the program goes on ("continued", exit 0)
//   pipeline_probe autoclose N     N continuable incidents, each with AutoClose 5 for the report
//   pipeline_probe autorestart     a cannot-continue incident with AutoRestart 1: exit code 2
//   pipeline_probe stall           a cannot-continue incident whose handling hangs: exit code 1
//                                  after the stall limit (1 s here)
//   pipeline_probe abort           an EAbort that cannot continue: no report, exit code 1
//   pipeline_probe broken-close    the pipeline itself faults (in building the header) on a
//                                  cannot-continue incident: exit code 1
//   pipeline_probe broken-continue the same on a continuable one: the program goes on
// A header hook puts the exception's class into the report, as the header
// will; the clipboard hook prints what it would copy.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "faxor/handling/pipeline_win.h"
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
  StartHandlingThread();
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
