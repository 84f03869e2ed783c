// The bug report header of a report: one line per fact about the machine,
// the process and the incident, built on the report's first request.
#pragma once

#include <cstdint>

class TIFaxorException;

// Fills the report's header list (each item in its own guarded step; a
// fact the system does not tell leaves its item out).
void BuildReportHeader(TIFaxorException& report);
// The framework's start (performance counter in milliseconds), told by
// the start-up; 0: unknown, no program up time.
void SetProgramStartTimeMs(int64_t milliseconds);
// Plugs the builder into the report object's buildHeader hook.
void InstallReportHeaderHook();
