// Ending the program from the framework: close, or restart and close, and
// the new process's taking over from the one that ended.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

// Exit codes of a process the framework ends.
constexpr UINT kCloseExitCode = 1;
constexpr UINT kRestartExitCode = 2;

// Ends the own process at once with exit code 1, without process
// finalisation or any further clean-up.
[[noreturn]] void TerminateApplication();

// The times of the latest exceptions, UTC seconds since 1601, newest first,
// 0 for none; written by the handling pipeline and carried over a restart.
using TExceptionTimeHistory = std::array<int64_t, 10>;
TExceptionTimeHistory& ExceptionTimeHistory();

// Starts the program again (with the given command line, or the own one
// when none), hands the new process the restart record
// "FaxorRestart$<new pid>" with this process's id and exception time
// history, and ends this process with exit code 2, also when the new
// process could not be started.
[[noreturn]] void RestartProcess(const std::u16string* commandLine = nullptr);

// At start-up: when this process was started by a restart, waits for the
// old process to end and takes over its exception time history. Answers
// whether there was a restart record (and the old process's id). A record
// that has not a record's size, names this process or one that did not
// start it, or whose handle is not the record itself, is refused at once.
bool TakeOverRestart(DWORD* oldProcessId = nullptr);
