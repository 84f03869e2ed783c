// Closing the program from the framework.
#pragma once

// Ends the own process at once with exit code 1, without process
// finalisation or any further clean-up.
[[noreturn]] void TerminateApplication();
