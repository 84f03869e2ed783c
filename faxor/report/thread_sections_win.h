// The thread sections of a bug report in the own process: every listed
// thread's call stack (the crashed thread first), the registers, the stack
// dump and the disassembly, and the call-stack checksums.
#pragma once

class TIFaxorException;

// Builds the sections of a report (the report's buildSections hook): each
// thread's stack is traced from a copy of its state (suspended while it is
// copied), each block under its own fault guard.
void BuildThreadSections(TIFaxorException& report);

// Installs BuildThreadSections as the report's hook (called at start-up).
void RegisterThreadSections();
