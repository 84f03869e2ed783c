// The exception address as the report shows it: an address that lies
// 4 bytes before a place where the failing procedure can have raised is
// moved onto that place.
#pragma once

#include "faxor/report/exception_types.h"

// For a non-empty address of an exception that is not an EAbort, inside a
// procedure the debug information knows: when the address is not a valid
// exception address of the procedure but the address 4 bytes on is, it is
// moved on by 4. Anything else leaves it alone; nothing raises (the
// pipeline's correctExceptAddr).
void CorrectExceptAddr(const TExceptObject* object, const void*& address);
