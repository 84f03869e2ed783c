// The freeze watch "Faxor - AntiFreezeThread": probes the main thread
// through its message window and reports a frozen main thread.
#pragma once

#include <windows.h>

#include <cstdint>

// Starts the watch with the timeout in seconds (FreezeTimeout); stops it.
bool StartFreezeWatch(uint32_t timeoutSeconds);
void StopFreezeWatch();
// Pauses nest: every pause needs its resume.
void PauseFreezeWatch(bool pause);
// The pipeline resets the count of unanswered probes after every incident.
void ResetFreezeCounter();
DWORD FreezeWatchThreadId();
