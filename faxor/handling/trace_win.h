// What the exported zelTraceProcess does for another process: a report of
// the whole process, written into the caller's shared memory.
#pragma once

#include <cstdint>
#include <string>

// The report text. The report object plugs its maker in here; until then a
// list of the process's threads.
using TTraceReportMaker = std::u16string (*)();
void SetTraceReportMaker(TTraceReportMaker maker);
TTraceReportMaker TraceReportMaker();  // null when none is set
std::u16string TraceReportText();

// Writes text (UTF-8, cut to size - 1 bytes and a zero, never beyond the
// view it mapped) into the shared memory "Global\zelTraceProcessMap" (or
// "zelTraceProcessMap"); for size < 1 puts it on the clipboard. False when
// nothing was written.
bool WriteTraceText(const std::u16string& text, int32_t size);
