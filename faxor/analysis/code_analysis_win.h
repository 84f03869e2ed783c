// The code analysis on the own process: its memory as an address space,
// module names for the listing, the runtime routines that never return, and
// the registration of the listing for bug reports.
#pragma once

#include "faxor/analysis/disassembly.h"
#include "faxor/analysis/memory_snapshot.h"

// The own process's memory. Reads go through SafeRead: they succeed only
// when the whole range is readable (or executable only) and never fault.
// With a snapshot (for a long job such as a stack trace; owned by the
// caller and outliving the reader) ranges are classified by it instead of
// by the system; regions are always queried with VirtualQuery.
class TProcessMemory : public IAddressSpace {
 public:
  TProcessMemory() = default;
  explicit TProcessMemory(TMemSnapshot snapshot) : Snapshot(snapshot) {}
  bool Read(TAddr addr, void* dest, uint32_t len) const override;
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override;
  // The system's message; that of error 87 (memory not committed, which a
  // stack walk meets often) is read once, at start-up.
  std::string ErrorText(uint32_t code) const override;

 private:
  TMemSnapshot Snapshot = nullptr;
};
const TProcessMemory& OwnProcessMemory();

// Names that the process itself can tell: module file names and the
// executable's base, and procedure names and lines from the modules' symbol
// tables (the process-wide table cache).
class TProcessSymbols : public ISymbolLookup {
 public:
  std::string ProcNameOfAddress(TAddr addr) const override;
  uint32_t LineOfAddress(TAddr addr) const override;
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

// Makes the own routines the analysis defaults, registers the listing of
// the own process as the bug report's disassembly hook and reads the
// system's text of error 87. Called at start-up.
void RegisterCodeAnalysis();
