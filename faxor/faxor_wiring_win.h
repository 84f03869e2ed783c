// Where the framework's layers meet. The layers below know the layers
// above only through hook tables (the report object's hooks, the
// pipeline's hooks and a few registration points); ConnectFramework fills
// every one of them, and nothing else does. The framework's start-up calls
// it before anything else runs; tests that drive parts of the framework
// call it themselves.
#pragma once

#include <string>
#include <vector>

// Connects every hook, keeping an entry that is set already (a test may
// have put its own in). Later calls connect what is unset again.
void ConnectFramework();

// The end of this copy of the framework (the start-up object's destruction,
// also a library's unload): its shutdown, then what ConnectFramework
// registered with process-wide lists goes (the built-in plug-ins).
void FinishFramework();

// The names of the hook entries that are not connected ("table.entry"):
// empty in a framework that is whole.
std::vector<std::string> UnconnectedHooks();
