// The thread sections of a bug report in the own process: every listed
// thread's call stack (the crashed thread first), the registers, the stack
// dump and the disassembly, and the call-stack checksums.
#pragma once

#include <cstdint>
#include <string>

#include "support/memory_win.h"

class TIFaxorException;

// The content of a report block whose computation failed: ">> internal
// error in " and the step's name, and when a fault's address is known ":",
// CR LF and that address's location line.
std::u16string InternalErrorText(const char* step, uintptr_t faultAddress);

// A report block's text computed under a fault guard of its own
// (GuardedRun): the internal-error text of the step when it fails.
template <typename F>
std::u16string GuardedBlock(const char* step, F compute) {
  std::u16string text;
  uintptr_t fault = 0;
  if (!GuardedRun([&] { text = compute(); }, &fault)) text = InternalErrorText(step, fault);
  return text;
}

// Builds the sections of a report (the report's buildSections hook): each
// thread's stack is traced from a copy of its state (suspended while it is
// copied), each block under its own fault guard.
void BuildThreadSections(TIFaxorException& report);

// The pipeline's startCompletion: completes the sections in a thread of
// their own (above-normal priority, named "Faxor - CompleteBugReportThread")
// when the report allows one and the process is not blocked, else in place;
// the report is complete when it ends.
void StartThreadSectionsCompletion(TIFaxorException& report);
// The report's completeReport: completion on demand in the asking thread,
// or by waiting (bounded) for the running completion thread.
bool CompleteThreadSections(TIFaxorException& report, bool inThisThread);
// The report's stopCompletion: forgets the completion's state when the
// report goes away (a completion thread holds a reference to its report
// while it runs).
void StopThreadSectionsCompletion(TIFaxorException& report);
