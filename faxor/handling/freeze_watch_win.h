// The freeze watch "Faxor - AntiFreezeThread": probes the main thread
// through its message window and reports a frozen main thread.
#pragma once

#include <windows.h>

#include <cstdint>

// Starts the watch in the main thread (its message window answers the
// probes) with the module's FreezeTimeout value, which is in milliseconds
// (60000 in the tool's settings): a freeze is reported after about that
// long without an answer, each further report of the same freeze after 1.5
// times the interval of the one before. Stops it (bounded, 500 ms).
bool StartFreezeWatch(uint32_t timeoutMs);
void StopFreezeWatch();
// Pauses nest: every pause needs its resume.
void PauseFreezeWatch(bool pause);
// The pipeline resets the count of unanswered probes after every incident.
void ResetFreezeCounter();
DWORD FreezeWatchThreadId();
// Posts the probe to the main thread's message window with the given
// window as the one to answer: the answer (WM_NULL, wParam and lParam 777)
// reaches that window when the main thread serves its messages again.
// False when the watch does not run.
bool AskFrozenThreadToAnswer(HWND window);
