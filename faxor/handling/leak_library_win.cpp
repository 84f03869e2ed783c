/*
 * Finds and loads the leak-checking library once, checks its interface version and binds its
 * exports into one static TLeakLibrary, which every later call returns. Each candidate path goes
 * through LoadKeepingFpu, so the x87 control word is the same after a load as before it, whatever
 * the library's start-up sets.
 */
#include "faxor/handling/leak_library_win.h"

#include <cstdint>
#include <string>

#include "faxor/handling/faxor_message.h"
#include "faxor/handling/threads_win.h"
#include "support/paths.h"
#include "support/text_win.h"

namespace {

// Reads the x87 control word (rounding, precision and exception masks) with fnstcw;
// SetFpuControlWord puts a saved word back with fldcw.
uint16_t FpuControlWord() {
  uint16_t word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}
void SetFpuControlWord(uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

HMODULE LoadKeepingFpu(const std::u16string& path) {
  const uint16_t word = FpuControlWord();
  HMODULE module = LoadLibraryW(WideText(path));
  SetFpuControlWord(word);
  return module;
}

}  // namespace

const TLeakLibrary* LoadLeakLibrary(HMODULE module) {
  static TLeakLibrary library;
  // module is set only after every export is bound, so a set module means a finished library; a
  // failed search is not remembered and runs again on the next call.
  if (library.module) return &library;
  HMODULE found = LoadKeepingFpu(u"Faxor32.dll");
  if (!found) found = LoadKeepingFpu(FolderOf(ModuleFileName(module)) + u"Faxor32.dll");
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (found) break;
    const std::u16string folder = ReadRegText(root, u"Software\\Ovrani\\zelCollection", u"");
    if (!folder.empty()) found = LoadKeepingFpu(folder + u"\\Faxor\\Dlls\\Faxor32.dll");
  }
  if (!found) return nullptr;
  using TGetApiVersion = int(WINAPI*)();
  auto version = reinterpret_cast<TGetApiVersion>(reinterpret_cast<void*>(GetProcAddress(found, "GetApiVersion")));
  if (!version || version() != 2) {
    ShowFaxorMessage("Error...", "Faxor32.dll has the wrong version.");
    FreeLibrary(found);
    return nullptr;
  }
  // An export the library lacks leaves its member null.
  auto bind = [found](const char* name) { return GetProcAddress(found, name); };
  library.StartLeakChecking = bind("StartLeakChecking");
  library.StopLeakChecking = bind("StopLeakChecking");
  library.CalibrateLeakChecking = bind("CalibrateLeakChecking");
  library.ReportLeaksNow = bind("ReportLeaksNow");
  library.GetLeakReport = bind("GetLeakReport");
  library.GetLeakCallstack = bind("GetLeakCallstack");
  library.ClearLeaks = bind("ClearLeaks");
  library.ShowLeakReport = bind("ShowLeakReport");
  library.UnloadLeakModule = bind("UnloadLeakModule");
  library.HideLeakPtr = bind("HideLeakPtr");
  // Where HideLeakPtr is not exported, the export ThisIsNoLeak fills the same member.
  if (!library.HideLeakPtr) library.HideLeakPtr = bind("ThisIsNoLeak");
  library.HideLeakObj = bind("HideLeakObj");
  library.SetLeakOption = bind("SetLeakOption");
  library.StartDebugMm = bind("StartDebugMm");
  library.SetDebugMmAlignment = bind("SetDebugMmAlignment");
  library.module = found;
  return &library;
}

