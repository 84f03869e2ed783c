// The jump from a call stack line of a report to the source in the
// development environment, through its message handler window.
#pragma once

#include <string>

// Finds the development environment's main window (class "TAppBuilder"),
// then the top-level window whose class name begins with
// "zelToolsMsgHandlerWindow" and the owning thread's id in HexText form, and
// sends it the registered message "FaxorIdeJumpCommand" (wParam: this
// process's id, lParam: the line as UTF-8 with a zero, in a buffer of at
// least 260 bytes; 1000 ms, giving up on a hung window). False when no such
// window answered.
bool JumpToIde(const std::u16string& stackLine);
