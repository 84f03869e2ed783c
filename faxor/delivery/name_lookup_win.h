// Host names looked up by the system within a bound of the caller's: the
// system's resolver has no limit that a caller can set, so the lookup runs
// in a thread of its own and the caller waits for it at most as long as
// it allows. A lookup that outlives the wait finishes in its thread and
// is dropped.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

// The first IPv4 address of a name, or false (error: the Winsock error, or
// WSAETIMEDOUT when the wait ran out).
bool LookUpBounded(const std::string& name, DWORD waitMs, in_addr& address, DWORD& error);
