// The framework's start-up and shutdown in the program's module
// initialisation: settings, the executable's checksum, thread bookkeeping,
// interceptions, the handling thread, the freeze watch and the emergency
// reserve; shutdown undoes all of it in reverse. Also the exported trace
// entry (zelTraceProcess).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "faxor/settings/settings.h"

// Run by the start-up object (before every other static initialiser of the
// program); both run once, later calls do nothing.
void FaxorStartup();
// processEnding: the shutdown of the executable's copy as the process ends,
// which does not wait for the framework's threads to end (they end with it).
void FaxorShutdownStep(bool processEnding = false);

// Start-up state.
bool FaxorStarted();          // the start-up has run
bool FaxorHooksInstalled();   // ... and installed the interceptions
// Milliseconds of the performance counter when the start-up began.
int64_t ProcessStartTimeMs();
// The process's global settings (none when they are not valid).
TFaxorPtr<IFaxorModuleSettings> GlobalSettings();

// Checks the image checksum of a module's file: true when the file's
// checksum field is 0 or matches; false (after showing BitFaultMsg) on a
// mismatch or when the file cannot be read.
bool CheckImageChecksum(HMODULE module, const TFaxorPtr<IFaxorModuleSettings>& settings);

