// The stack tracer on the own process: the module names of the loaded
// modules, the process-wide caches, and the reading of a thread's state and
// stack as a copy (suspend, copy context and stack, resume, trace the copy),
// so that a thread that runs on while it is traced cannot fault the tracer.
#pragma once

#include <windows.h>

#include <vector>

#include "faxor/analysis/stack_tracer.h"

// A thread's state as read for a report.
struct TThreadStateCopy {
  DWORD tid = 0;
  CONTEXT context{};
  TAddr stackBottom = 0, stackTop = 0;  // stack pointer and end of its region
  bool suspended = false;               // suspended before we looked
  int priority = 0;
  std::vector<uint8_t> stack;           // copy of [stackBottom, stackTop) (empty when not copied)
};

// Opens the thread, suspends it unless it is the caller, reads its full
// context and region, copies its stack (copyStack), and resumes it. The
// caller's own state is its current context. False when the thread cannot
// be opened or its context or region cannot be read.
bool ReadThreadState(DWORD tid, TThreadStateCopy& state, bool copyStack);

// The own process's memory with a thread's stack served from a copy.
class TStackCopyMemory : public IAddressSpace {
 public:
  TStackCopyMemory(const IAddressSpace& process, TAddr base, const std::vector<uint8_t>& copy)
      : Process(process), Base(base), Copy(copy) {}
  bool Read(TAddr addr, void* dest, uint32_t len) const override;
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override;
  std::string ErrorText(uint32_t code) const override { return Process.ErrorText(code); }

 private:
  const IAddressSpace& Process;
  TAddr Base;
  const std::vector<uint8_t>& Copy;
};

// The environment of a trace of the own process over the given memory:
// the process-wide caches, the program's naming (module names from the
// loaded module list unless the symbol tables are connected), the
// executable and the framework's module.
TTraceEnvironment ProcessTraceEnvironment(const IAddressSpace& memory);

// Installs the default module naming (file name without directory of the
// loaded module) unless one is installed.
void InstallDefaultStackNaming();

// The quick pass over the stack of the calling thread, from stackBottom to
// the end of its region.
std::string PrepareOwnStack(TAddr ebp, TAddr stackBottom);
// The quick pass over a copy of a stack taken earlier at base (the part of
// a thrower's stack kept at the throw); code is read from the process.
std::string PrepareStackCopy(TAddr ebp, TAddr base, const std::vector<uint8_t>& copy);

// The end of the committed memory region an address lies in (0: the
// address is not in committed memory).
TAddr CommittedRegionEnd(TAddr addr);

// FormatStackAddr on the own process.
std::u16string FormatOwnStackAddr(TAddr address, bool relAddr, bool relLine, bool afterCall = false);
