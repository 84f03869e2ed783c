// The minidump of an incident, written through dbghelp's MiniDumpWriteDump
// by the handling (never by the crashed thread) beside the bug report file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class TIFaxorException;

// How long the handling waits for a dump before it gives the dump up.
inline constexpr DWORD kMiniDumpBoundMs = 30000;

// Writes a minidump of this process into path: the threads with stacks and
// contexts and the module list, as typeFlags (MINIDUMP_TYPE) says, and,
// when context is given, the exception of thread threadId with its record
// and context. The dump is written by a thread of its own (which also loads
// dbghelp.dll) under a temporary name and takes path's name only when it
// is complete; the caller waits at most boundMs: a dump not done by then is
// cancelled as far as dbghelp lets and never takes path's name. Refused in
// thread threadId itself. True when path holds the complete dump.
bool WriteMiniDumpFile(const std::u16string& path, DWORD threadId, const CONTEXT* context,
                       const EXCEPTION_RECORD* record, uint32_t typeFlags, DWORD boundMs);

// The report's hook: the dump of the report's incident (its crashed thread,
// context and exception record, MiniDumpType) beside the bug report file
// (the application-data fallback of the bug report file when the folder
// cannot take it and BugRepFile names no folder); keeps the path in the
// report.
void WriteReportMiniDump(TIFaxorException& report);
