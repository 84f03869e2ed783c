// The code analysis on the own process: its memory as an address space,
// module names for the listing, the runtime routines that never return, and
// the registration of the listing for bug reports.
#pragma once

#include "faxor/analysis/disassembly.h"

// The own process's memory. A read succeeds only when every page of the
// range is committed and readable (checked with VirtualQuery first).
class TProcessMemory : public IAddressSpace {
 public:
  bool Read(TAddr addr, void* dest, uint32_t len) const override;
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override;
};
const TProcessMemory& OwnProcessMemory();

// Names that the process itself can tell: module file names and the
// executable's base. Procedure names and lines come with the symbol tables.
class TProcessSymbols : public ISymbolLookup {
 public:
  std::string ModuleFileName(TAddr base) const override;
  TAddr MainModule() const override;
};
const TProcessSymbols& OwnProcessSymbols();

// This program's routines that never return: TerminateApplication,
// ExitProcess, ExitThread, abort, exit, _exit and std::terminate end the
// process or thread; __cxa_throw, __cxa_rethrow and msvcrt's
// _CxxThrowException (when loaded) raise a C++ exception. The C++ runtime
// calls no exception-frame helpers (its unwinding is table driven), so
// those stay empty.
TRuntimeRoutines OwnRuntimeRoutines();

// Makes the own routines the analysis defaults and registers the listing of
// the own process as the bug report's disassembly hook. Called at start-up.
void RegisterCodeAnalysis();
