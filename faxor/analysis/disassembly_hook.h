// How bug reports get the disassembly of the failing function. The report
// calls the hook when one is registered; without it the report carries no
// disassembly. The program registers ListFunction over its own memory at
// start-up.
#pragma once

#include <string>

#include "faxor/analysis/address_space.h"

// Lists the function at function with the crash instruction at crashAddr;
// false when there is nothing to show.
using TDisassemblyHook = bool (*)(TAddr function, TAddr crashAddr, bool autoDelimiters, int maxLines,
                                  std::string& text);

void SetDisassemblyHook(TDisassemblyHook hook);
TDisassemblyHook DisassemblyHook();  // null when none is registered
