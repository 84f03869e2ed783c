// Standard output of a console program.
#pragma once

#include <cstdint>
#include <string_view>

// Writes one line ended by CR LF straight to the standard output handle
// (standard error with toError), so nothing waits in a buffer when the
// process is ended at once. A console gets the wide text as it is; a file
// or pipe gets UTF-8. Returns 0 when the line was written, or when the
// process has no such handle (its output goes nowhere by design); else the
// system's error code of the failed write.
uint32_t WriteStandardLine(std::u16string_view line, bool toError = false);

// The same for the framework's own output (a console program's error text
// and report, its notes): on standard output unless the program chose
// standard error. A failed write is dropped, there is no other place to
// report it.
void ConsoleWriteLine(std::u16string_view line);
void SetConsoleToStandardError(bool on);
bool ConsoleToStandardError();
