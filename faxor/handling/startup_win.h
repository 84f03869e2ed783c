// The framework's start-up and shutdown in the program's module
// initialisation: settings, the executable's checksum, thread bookkeeping,
// interceptions, the handling thread, the freeze watch and the emergency
// reserve; shutdown undoes all of it in reverse. Also the exported trace
// entry, the jump to the development environment and the search for the
// leak-checking library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "faxor/settings/settings.h"

// Run by the start-up object (before every other static initialiser of the
// program); both run once, later calls do nothing.
void FaxorStartup();
void FaxorShutdownStep();

// Start-up state.
bool FaxorStarted();          // the start-up has run
bool FaxorHooksInstalled();   // ... and installed the interceptions
// Milliseconds of the performance counter when the start-up began.
int64_t ProcessStartTimeMs();
// The process's global settings (none when they are not valid).
TFaxorPtr<IFaxorModuleSettings> GlobalSettings();

// Checks the image checksum of a module's file: true when the file's
// checksum field is 0 or matches; false (after showing BitFaultMsg) on a
// mismatch or when the file cannot be read.
bool CheckImageChecksum(HMODULE module, const TFaxorPtr<IFaxorModuleSettings>& settings);

// zelTraceProcess's text: a report of the whole process. The report object
// plugs its maker in here; until then a list of the process's threads.
using TTraceReportMaker = std::u16string (*)();
void SetTraceReportMaker(TTraceReportMaker maker);
// Writes text (UTF-8, cut to size - 1 bytes and a zero, never beyond the
// view it mapped) into the shared memory "Global\zelTraceProcessMap" (or
// "zelTraceProcessMap"); for size < 1 puts it on the clipboard.
bool WriteTraceText(const std::u16string& text, int32_t size);

// Sends a call stack line to the development environment's message window
// ("FaxorIdeJumpCommand"); false when no such window answered.
bool JumpToIde(const std::u16string& stackLine);

// The leak-checking library "Faxor32.dll" (loaded only when leak reports or
// the debug memory manager are on): searched by the normal search, beside
// the module, then in the install folder of the registry; used only when
// its GetApiVersion answers 2.
struct TLeakLibrary {
  HMODULE module = nullptr;
  FARPROC StartLeakChecking = nullptr, StopLeakChecking = nullptr, CalibrateLeakChecking = nullptr,
          ReportLeaksNow = nullptr, GetLeakReport = nullptr, GetLeakCallstack = nullptr, ClearLeaks = nullptr,
          ShowLeakReport = nullptr, UnloadLeakModule = nullptr, HideLeakPtr = nullptr, HideLeakObj = nullptr,
          SetLeakOption = nullptr, StartDebugMm = nullptr, SetDebugMmAlignment = nullptr;
};
// The library bound (nullptr when it was not found or has the wrong
// version, which shows "Faxor32.dll has the wrong version.").
const TLeakLibrary* LoadLeakLibrary(HMODULE module);
