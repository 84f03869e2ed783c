// What the exported zelTraceProcess does for another process: a report of
// the whole process, written into the caller's shared memory.
#pragma once

#include <cstdint>
#include <string>

// The report text: the maker's (the framework's start-up connects
// WholeProcessReport); without one a list of the process's threads.
using TTraceReportMaker = std::u16string (*)();
void SetTraceReportMaker(TTraceReportMaker maker);
TTraceReportMaker TraceReportMaker();  // null when none is set
std::u16string TraceReportText();

// The complete bug report of the whole process, as zelTraceProcess hands
// it out: a report without an exception (made as a freeze's, from a manual
// request) with every thread listed, completed in the calling thread
// without a please-wait window (the trace's report maker, connected at
// start-up). Empty when the settings make no reports.
std::u16string WholeProcessReport();

// Writes text (UTF-8, cut to size - 1 bytes and a zero, never beyond the
// view it mapped) into the shared memory "Global\zelTraceProcessMap" (or
// "zelTraceProcessMap"); for size < 1 puts it on the clipboard. False when
// nothing was written.
bool WriteTraceText(const std::u16string& text, int32_t size);
