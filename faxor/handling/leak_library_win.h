// The leak-checking library "Faxor32.dll", an outside component that is
// loaded only when leak reports or the debug memory manager are switched on.
#pragma once

#include <windows.h>

struct TLeakLibrary {
  HMODULE module = nullptr;
  FARPROC StartLeakChecking = nullptr, StopLeakChecking = nullptr, CalibrateLeakChecking = nullptr,
          ReportLeaksNow = nullptr, GetLeakReport = nullptr, GetLeakCallstack = nullptr, ClearLeaks = nullptr,
          ShowLeakReport = nullptr, UnloadLeakModule = nullptr, HideLeakPtr = nullptr, HideLeakObj = nullptr,
          SetLeakOption = nullptr, StartDebugMm = nullptr, SetDebugMmAlignment = nullptr;
};

// Searches the library by the normal search, then beside module, then in
// the install folder recorded under "Software\Ovrani\zelCollection"
// (HKEY_LOCAL_MACHINE, then HKEY_CURRENT_USER; the key's default value)
// plus "\Faxor\Dlls\Faxor32.dll", keeping the floating-point control word
// across the load. The library is used only when its GetApiVersion answers
// 2; another version shows "Faxor32.dll has the wrong version." (caption
// "Error...") and gives nullptr, as does a library that is not found.
const TLeakLibrary* LoadLeakLibrary(HMODULE module);
