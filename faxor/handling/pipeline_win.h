// The handling pipeline's entry points: every way an exception reaches the
// framework (interceptions, the freeze watch, a manual request) ends in
// ProcessException, which hands the incident to the handling thread and
// waits there until it has been handled.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "faxor/report/exception_types.h"

// Handles one incident. Returns when it has been handled (or at once when
// it is ignored); never throws. object may be null (a freeze); context and
// record may be null (no CPU state known); ebp/esp are those of the calling
// code or 0; showReport receives the report text in web-extension mode.
void ProcessException(TExceptType type, const TExceptObject* object, const void* exceptAddr,
                      std::u16string* showReport, HMODULE package, const void* relatedObject,
                      TExceptSource source, const CONTEXT* context, uint32_t ebp, uint32_t esp,
                      bool canContinue, const EXCEPTION_RECORD* record = nullptr);

// The handling thread "Faxor - HandleExceptionThread", started by the
// framework's start-up and stopped (after any report in progress, bounded)
// at shutdown.
bool StartHandlingThread();
void StopHandlingThread();
DWORD HandlingThreadId();

// The emergency memory reserve: taken at start-up, released at the start
// of each incident and taken again at its end.
void TakeEmergencyReserve();
void ReleaseEmergencyReserve();
