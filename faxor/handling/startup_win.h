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
