// What the exported zelTraceProcess does for another process: a report of
// the whole process, written into the caller's shared memory.
#pragma once

#include <cstdint>
#include <string>

// The report text. The report object plugs its maker in here; until then a
// list of the process's threads.
using TTraceReportMaker = std::u16string (*)();
void SetTraceReportMaker(TTraceReportMaker maker);
std::u16string TraceReportText();

// The complete bug report of the whole process, as zelTraceProcess hands
// it out: a report without an exception (made as a freeze's, from a manual
// request) with every thread listed, completed in the calling thread
// without a please-wait window. Empty when the settings make no reports.
std::u16string WholeProcessReport();
// Makes WholeProcessReport the trace's report (the report object's part
// of the start-up).
void InstallWholeProcessTraceReport();

// Writes text (UTF-8, cut to size - 1 bytes and a zero, never beyond the
// view it mapped) into the shared memory "Global\zelTraceProcessMap" (or
// "zelTraceProcessMap"); for size < 1 puts it on the clipboard. False when
// nothing was written.
bool WriteTraceText(const std::u16string& text, int32_t size);
