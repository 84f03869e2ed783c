// The bug report header of a report: one line per fact about the machine,
// the process and the incident, built on the report's first request.
#pragma once

#include <cstdint>

class TIFaxorException;

// Fills the report's header list (each item in its own guarded step; a
// fact the system does not tell leaves its item out).
void BuildReportHeader(TIFaxorException& report);
