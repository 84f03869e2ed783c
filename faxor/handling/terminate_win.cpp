#include "faxor/handling/terminate_win.h"

#include <cstring>

#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"

void TerminateApplication() {
  TerminateProcess(GetCurrentProcess(), kCloseExitCode);
  // TerminateProcess on the own process does not return; should it ever,
  // leave without finalisation all the same.
  ExitProcess(kCloseExitCode);
}

TExceptionTimeHistory& ExceptionTimeHistory() {
  static TExceptionTimeHistory history{};
  return history;
}

namespace {

// The restart record: old process id, the record's handle in the new
// process, the exception time history.
struct TRestartRecord {
  DWORD processId;
  HANDLE handle;
  int64_t history[10];
};
static_assert(sizeof(TRestartRecord) == 88);

std::u16string RecordName(DWORD processId) {
  return u"FaxorRestart" + HexText(static_cast<uint32_t>(processId));
}

// Hands the record to the new process; false when it could not be made.
bool HandOver(const PROCESS_INFORMATION& process) {
  TOpenSecurity everyone;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &everyone.attributes, PAGE_READWRITE, 0,
                                      sizeof(TRestartRecord),
                                      WideText(RecordName(process.dwProcessId)));
  if (!mapping) return false;
  auto* record = static_cast<TRestartRecord*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TRestartRecord)));
  if (!record) {
    CloseHandle(mapping);
    return false;
  }
  record->processId = GetCurrentProcessId();
  // The record lives on through this handle after the old process ends.
  DuplicateHandle(GetCurrentProcess(), mapping, process.hProcess, &record->handle, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  const TExceptionTimeHistory& history = ExceptionTimeHistory();
  std::memcpy(record->history, history.data(), sizeof(record->history));
  UnmapViewOfFile(record);
  CloseHandle(mapping);
  return true;
}

}  // namespace

void RestartProcess(const std::u16string* commandLine) {
  std::u16string line = commandLine ? *commandLine : FromWide(GetCommandLineW());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, const_cast<wchar_t*>(WideText(line)), nullptr, nullptr, FALSE,
                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    HandOver(process);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  TerminateProcess(GetCurrentProcess(), kRestartExitCode);
  ExitProcess(kRestartExitCode);
}

bool TakeOverRestart(DWORD* oldProcessId) {
  HANDLE mapping =
      OpenFileMappingW(FILE_MAP_READ, FALSE, WideText(RecordName(GetCurrentProcessId())));
  if (!mapping) return false;
  const auto* record = static_cast<const TRestartRecord*>(
      MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(TRestartRecord)));
  if (!record) {
    CloseHandle(mapping);
    return false;
  }
  if (record->handle) CloseHandle(record->handle);
  if (HANDLE old = OpenProcess(SYNCHRONIZE, FALSE, record->processId)) {
    WaitForSingleObject(old, INFINITE);
    CloseHandle(old);
  }
  if (oldProcessId) *oldProcessId = record->processId;
  TExceptionTimeHistory& history = ExceptionTimeHistory();
  std::memcpy(history.data(), record->history, sizeof(record->history));
  UnmapViewOfFile(record);
  CloseHandle(mapping);
  return true;
}
