// A console program that carries the framework and its own symbol tables
// and hands the pipeline incidents at chosen addresses, as a manual request
// does; an exception handler prints the address each report got:
//   "given XXXXXXXX report XXXXXXXX" per incident, in this order: the end of
//   a call inside Caller, 4 bytes before it (inside the call instruction),
//   and 4 bytes before the end of a call inside a system library (no
//   symbol tables there).
// Every incident continues; nothing is saved, sent or shown.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "faxor/handling/pipeline_win.h"

namespace {

__attribute__((noinline)) const void* Callee() {
  const void* back = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return back;
}

// The end of the call of Callee: an address where Caller can have raised.
__attribute__((noinline)) const void* Caller() {
  const void* back = Callee();
  asm volatile("" ::: "memory");
  return back;
}

const void* given = nullptr;

void Quiet(IFaxorException* report, bool&) {
  report->SetAutoSave(false);
  report->SetAutoSend(false);
  report->SetAutoClipboard(false);
  report->SetShowSetting(ssNothing);
}

void Print(IFaxorException* report, bool&) {
  std::printf("given %08x report %08x\n", unsigned(reinterpret_cast<uintptr_t>(given)),
              unsigned(report->GetExceptAddr()));
  std::fflush(stdout);
}

DWORD WINAPI Incident(void*) {
  TExceptObject object;
  object.ExceptClass = u"ETestIncident";
  object.ExceptMessage = u"an incident at a chosen address";
  ProcessException(etNormal, &object, given, nullptr, nullptr, nullptr, esManual, nullptr, 0, 0, true);
  return 0;
}

void Report(const void* address) {
  given = address;
  HANDLE thread = CreateThread(nullptr, 0, Incident, nullptr, 0, nullptr);
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  CloseHandle(thread);
}

}  // namespace

int main() {
  AddExceptionHandler(Quiet, stDontSync, epQuickFiltering);
  AddExceptionHandler(Print, stDontSync, epMainPhase);
  const auto* callEnd = static_cast<const uint8_t*>(Caller());
  Report(callEnd);
  Report(callEnd - 4);
  // Inside the system's code: no symbol tables, nothing to correct by.
  const auto* system = reinterpret_cast<const uint8_t*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
  Report(system + 1);
  return 0;
}
