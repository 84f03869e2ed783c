// A program (with the framework's settings and its own symbol tables, not
// the framework) that loads a library carrying the framework and has it
// name an address of the program (the program's table goes into the
// library's cache):
//   framework_unload_probe finish     the library's finalisation run in place:
//                                     prints "before P T" and "after P T"
//                                     (plug-ins registered, tables cached)
//   framework_unload_probe unload-during-report
//                                     the program unloads the library while
//                                     the library's copy reports a worker's
//                                     incident: prints "incident 1", whether
//                                     the library is "kept", then "end"
//   framework_unload_probe windows    the library shows a please-wait window
//                                     and an assistant, finishes and unloads;
//                                     then the program's own copy shows them:
//                                     prints "library 1" and "program 1"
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

using TDescribe = uint32_t (*)(const void* address);

// Named by the library: an address of the program's own code.
__attribute__((noinline)) uint32_t Described(TDescribe describe) {
  return describe(reinterpret_cast<const void*>(&Described));
}

// The program's own please-wait window and assistant: 1 when both were
// shown and closed.
uint32_t ShowOwnWindows() {
  TProgressAlertPtr progress = NewProgressWindow(u"Please wait (program)", nullptr, u"");
  const bool shown = progress->Show(nullptr, false);
  progress->ProcessMessages();
  progress->SetPosition(500);
  progress->ProcessMessages();
  progress->Close();
  TNVAssistantPtr assistant = NewAssistant(u"Assistant (program)", nullptr, {std::string()});
  const TNVModalResult result = assistant->ShowModal(nullptr);
  return shown && result != nvmInvalid ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  if (word == "finish") {
    HMODULE library = LoadLibraryW(L"framework_unload_dll.dll");
    const auto describe = library ? reinterpret_cast<TDescribe>(reinterpret_cast<void*>(
                                        GetProcAddress(library, "UnloadDll_Describe")))
                                  : nullptr;
    const TExport plugins = library ? Export(library, "UnloadDll_Plugins") : nullptr;
    const TExport finish = library ? Export(library, "UnloadDll_FinishNow") : nullptr;
    if (!describe || !plugins || !finish) return 3;
    const uint32_t tables = Described(describe);
    Say("before " + std::to_string(plugins()) + " " + std::to_string(tables));
    const uint32_t left = finish();
    Say("after " + std::to_string(left >> 16) + " " + std::to_string(left & 0xFFFF));
    FreeLibrary(library);
    return 0;
  }
  if (word == "unload-during-report") {
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, L"FrameworkUnloadProbeReportDone");
    HMODULE library = LoadLibraryW(L"framework_unload_dll.dll");
    const TExport incident = library ? Export(library, "UnloadDll_IncidentInHand") : nullptr;
    if (!incident) return 3;
    Say("incident " + std::to_string(incident()));
    FreeLibrary(library);
    Say(GetModuleHandleW(L"framework_unload_dll.dll") ? "library kept" : "library gone");
    // (The report's post-processing says when it is done.)
    if (WaitForSingleObject(done, 30000) != WAIT_OBJECT_0) Say("report not done");
    Say("end");
    return 0;
  }
  if (word == "windows") {
    HANDLE closer = CreateThread(nullptr, 0, CloseAssistants, nullptr, 0, nullptr);
    HMODULE library = LoadLibraryW(L"framework_unload_dll.dll");
    const TExport show = library ? Export(library, "UnloadDll_ShowWindows") : nullptr;
    const TExport finish = library ? Export(library, "UnloadDll_FinishNow") : nullptr;
    if (!show || !finish || !closer) return 3;
    Say("library " + std::to_string(show()));
    finish();
    FreeLibrary(library);
    if (GetModuleHandleW(L"framework_unload_dll.dll") != nullptr) return 4;
    Say("program " + std::to_string(ShowOwnWindows()));
    gStopCloser = true;
    WaitForSingleObject(closer, 5000);
    return 0;
  }
  return 3;
}
