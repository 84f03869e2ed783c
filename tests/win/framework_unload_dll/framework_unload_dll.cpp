// A library that carries its own copy of the framework, for
// framework_unload_probe: it names addresses of the program (which carries
// its symbol tables) through its own copy's table cache, and its
// finalisation must leave nothing of those tables behind; it shows its
// copy's windows before the program shows its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/debuginfo/table_cache.h"
#include "faxor/faxor.h"
#include "faxor/faxor_wiring_win.h"
#include "faxor/report/report_plugins.h"
#include "faxor/ui/assistant_win.h"
#include "faxor/ui/progress_alert_win.h"

#define EXPORT extern "C" __declspec(dllexport)

// Names an address (its module's table is loaded into this copy's cache);
// answers how many tables the cache holds, 0 when it could not be named.
EXPORT uint32_t UnloadDll_Describe(const void* address) {
  TAddressInfo info;
  if (!DescribeAddress(address, info) || info.publicName.empty()) return 0;
  return uint32_t(ProcessTableCache().Count());
}

// The framework's finalisation as the unload runs it, then what is left:
// the registered plug-ins (high half) and the cached tables (low half).
EXPORT uint32_t UnloadDll_FinishNow() {
  FinishFramework();
  return uint32_t(BugReportPlugins().size()) << 16 | uint32_t(ProcessTableCache().Count());
}

// The plug-ins registered in this copy.
EXPORT uint32_t UnloadDll_Plugins() { return uint32_t(BugReportPlugins().size()); }

// A please-wait window and an assistant of this copy, shown and closed (the
// program closes the assistant): this copy registers their window classes
// first. Answers 1 when both were shown.
EXPORT uint32_t UnloadDll_ShowWindows() {
  TProgressAlertPtr progress = NewProgressWindow(u"Please wait (library)", nullptr, u"");
  const bool shown = progress->Show(nullptr, false);
  progress->ProcessMessages();
  progress->Close();
  TNVAssistantPtr assistant = NewAssistant(u"Assistant (library)", nullptr, {std::string()});
  const TNVModalResult result = assistant->ShowModal(nullptr);
  return shown && result != nvmInvalid ? 1 : 0;
}

namespace {

// The post-processing of this copy's report loads a library (it needs the
// loader lock), a moment after the program has unloaded this one.
void LoadingPostProcessing(IFaxorException*, bool&) {
  Sleep(1000);
  const HMODULE loaded = LoadLibraryW(L"version.dll");
  std::fputs(loaded ? "library post-processing done\n" : "library post-processing failed\n", stdout);
  std::fflush(stdout);
  if (const HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"FrameworkUnloadProbeReportDone")) {
    SetEvent(done);
    CloseHandle(done);
  }
}

DWORD WINAPI FaultingWorker(void*) {
  volatile int* nowhere = nullptr;
  return DWORD(*nowhere);
}

}  // namespace

// A worker of this library meets an incident that this copy reports, with
// the post-processing above; answers 1 once the incident is in hand.
EXPORT uint32_t UnloadDll_IncidentInHand() {
  AddExceptionHandler(LoadingPostProcessing, stDontSync, epPostProcessing);
  const HANDLE worker = CreateThread(nullptr, 0, FaultingWorker, nullptr, 0, nullptr);
  if (worker == nullptr) return 0;
  CloseHandle(worker);
  Sleep(500);
  return 1;
}
