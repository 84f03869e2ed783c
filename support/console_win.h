// Standard output of a console program.
#pragma once

#include <string_view>

// Writes one line ended by CR LF straight to the standard output handle, so
// nothing waits in a buffer when the process is ended at once. A console
// gets the wide text as it is; a file or pipe gets UTF-8. A failed write is
// dropped: there is no other place to report it.
void ConsoleWriteLine(std::u16string_view line);
