// TEMPORARY stand-in for the handling pipeline and the freeze watch, so that
// the start-up and the interceptions link and can be tried before the real
// pipeline is merged. It prints the console line the real pipeline prints
// first (ExceptMsg with the class and message filled in) and ends the
// program with exit code 1 when the incident cannot continue. Delete this
// file when the real pipeline arrives.
#include <windows.h>

#include <mutex>

#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/settings/settings_win.h"
#include "support/console_win.h"

namespace {

std::mutex incidentLock;
HANDLE handlingThread = nullptr;
HANDLE handlingStop = nullptr;
DWORD handlingThreadId = 0;

DWORD WINAPI HandlingThreadProc(void*) {
  SetThreadName(GetCurrentThreadId(), u"Faxor - HandleExceptionThread");
  WaitForSingleObject(handlingStop, INFINITE);
  return 0;
}

}  // namespace

void ProcessException(TExceptType type, const TExceptObject* object, const void* exceptAddr,
                      std::u16string*, HMODULE, const void*, TExceptSource, const CONTEXT*, uint32_t,
                      uint32_t, bool canContinue, const EXCEPTION_RECORD*) {
  if (GetCurrentThreadId() == handlingThreadId) return;
  std::lock_guard<std::mutex> guard(incidentLock);
  const std::u16string exceptClass = object && !object->ExceptClass.empty() ? object->ExceptClass : u"Unknown";
  const std::u16string message = object && !object->ExceptMessage.empty() ? object->ExceptMessage : u"Unknown";
  if (exceptClass == u"EAbort") {
    if (!canContinue) TerminateApplication();
    return;
  }
  auto settings = GetAddressSettings(exceptAddr);
  std::u16string text = settings ? (type == etFrozen ? settings->GetFrozenMsg() : settings->GetExceptMsg())
                                  : std::u16string();
  HMODULE module = settings ? reinterpret_cast<HMODULE>(settings->Module()) : nullptr;
  ExpandPlaceholders(module, text, exceptClass, u"", u"", &message);
  ConsoleWriteLine(text);
  if (!canContinue) TerminateApplication();
}

bool StartHandlingThread() {
  if (handlingThread) return true;
  handlingStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handlingThread = CreateThread(nullptr, 0, HandlingThreadProc, nullptr, 0, &handlingThreadId);
  return handlingThread != nullptr;
}

void StopHandlingThread() {
  if (!handlingThread) return;
  SetEvent(handlingStop);
  WaitForSingleObject(handlingThread, 500);
  CloseHandle(handlingThread);
  CloseHandle(handlingStop);
  handlingThread = handlingStop = nullptr;
  handlingThreadId = 0;
}

DWORD HandlingThreadId() { return handlingThreadId; }

void TakeEmergencyReserve() {}
void ReleaseEmergencyReserve() {}

bool StartFreezeWatch(uint32_t) { return true; }
void StopFreezeWatch() {}
void PauseFreezeWatch(bool) {}
void ResetFreezeCounter() {}
DWORD FreezeWatchThreadId() { return 0; }
