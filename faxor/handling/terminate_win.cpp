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
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // not made here: not handed over
    CloseHandle(mapping);
    return false;
  }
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

namespace {

// The size of a section as the system keeps it (0 when it cannot tell).
SIZE_T SectionSize(HANDLE section) {
  using NtQuerySectionProc = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
  auto query = reinterpret_cast<NtQuerySectionProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  struct {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } basic{};
  if (!query || query(section, 0, &basic, sizeof basic, nullptr) < 0) return 0;
  return SIZE_T(basic.size.QuadPart);
}

// A record's section: exactly a record, or (where sections come in whole
// pages) the one page that holds it; unknown sizes are let through, the
// view of a record's size is taken in any case.
bool RecordSized(HANDLE section) {
  const SIZE_T size = SectionSize(section);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const SIZE_T page = system.dwPageSize ? system.dwPageSize : 4096;
  return size == 0 || size == sizeof(TRestartRecord) ||
         size == (sizeof(TRestartRecord) + page - 1) / page * page;
}

enum class TSame { yes, no, unknown };
constexpr DWORD kUnverifiedRestartWait = 30000;

// Whether both handles name the same kernel object, where the system can tell.
TSame SameObject(HANDLE a, HANDLE b) {
  using CompareProc = BOOL(WINAPI*)(HANDLE, HANDLE);
  for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
    HMODULE handle = GetModuleHandleW(module);
    if (auto compare = handle ? reinterpret_cast<CompareProc>(reinterpret_cast<void*>(
                                    GetProcAddress(handle, "CompareObjectHandles")))
                              : nullptr)
      return compare(a, b) ? TSame::yes : TSame::no;
  }
  return TSame::unknown;
}

// The process that started this one (0 when the system does not say).
DWORD ParentProcessId() {
  using NtQueryInformationProcessProc = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<NtQueryInformationProcessProc>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  struct {
    LONG exitStatus;
    void* peb;
    ULONG_PTR affinity;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentId;
  } basic{};
  if (!query || query(GetCurrentProcess(), 0, &basic, sizeof basic, nullptr) < 0) return 0;
  return DWORD(basic.parentId);
}

// The process began before this one (true when the times are unknown):
// a process that took the old one's id after it ended did not.
bool StartedBeforeThis(HANDLE process) {
  FILETIME created, own, unused1, unused2, unused3;
  if (!GetProcessTimes(process, &created, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(GetCurrentProcess(), &own, &unused1, &unused2, &unused3))
    return true;
  return CompareFileTime(&created, &own) <= 0;
}

}  // namespace

bool TakeOverRestart(DWORD* oldProcessId) {
  // The record is open to everyone, so nothing in it is taken on trust:
  // it must have a record's size, name the process that started this one
  // (never this one), and carry a handle of this process that is the record
  // itself. Only such a handle is closed (where the system cannot compare
  // handles, none is), and only such a process is waited for.
  const std::u16string name = RecordName(GetCurrentProcessId());
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | SECTION_QUERY, FALSE, WideText(name));
  if (!mapping) mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, WideText(name));
  if (!mapping) return false;
  const auto* view = static_cast<const TRestartRecord*>(
      RecordSized(mapping) ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(TRestartRecord)) : nullptr);
  if (!view) {
    CloseHandle(mapping);
    return false;
  }
  const TRestartRecord record = *view;
  UnmapViewOfFile(view);
  const TSame same = record.handle && record.handle != mapping ? SameObject(record.handle, mapping) : TSame::no;
  if (same == TSame::yes) CloseHandle(record.handle);
  CloseHandle(mapping);
  const DWORD self = GetCurrentProcessId(), parent = ParentProcessId();
  if (same == TSame::no || record.processId == 0 || record.processId == self ||
      (parent != 0 && record.processId != parent))
    return false;
  HANDLE old = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, record.processId);
  if (!old) old = OpenProcess(SYNCHRONIZE, FALSE, record.processId);
  if (old) {
    // Without a way to tell that the record is the one the old process
    // made (systems without the handle comparison), a launcher waiting for
    // this child must not wait for ever: the wait is bounded there.
    if (StartedBeforeThis(old)) WaitForSingleObject(old, same == TSame::yes ? INFINITE : kUnverifiedRestartWait);
    CloseHandle(old);
  }
  if (oldProcessId) *oldProcessId = record.processId;
  TExceptionTimeHistory& history = ExceptionTimeHistory();
  std::memcpy(history.data(), record.history, sizeof(record.history));
  return true;
}
