#include "faxor/handling/terminate_win.h"

#include <windows.h>

void TerminateApplication() {
  TerminateProcess(GetCurrentProcess(), 1);
  // TerminateProcess on the own process does not return; should it ever,
  // leave without finalisation all the same.
  ExitProcess(1);
}
