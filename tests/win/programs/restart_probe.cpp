// Ends or restarts itself the framework's ways, for the tests of exit codes
// and of the restart hand-over:
//   restart_probe close                  exit code 1
//   restart_probe restart RESULT         restarts as "takeover RESULT"; exit code 2
//   restart_probe restart-missing        restarts a program that does not exist
//   restart_probe takeover|plain RESULT  takes over (or finds nothing to take
//                                        over) and writes what it found to RESULT,
//                                        then whether its record is still there
//   restart_probe plant KIND RESULT      starts "takeover RESULT" with a restart
//                                        record that it must refuse at once; exit
//                                        code 0 when it ended within 15 s, else 4:
//     self          the record names the new process itself
//     stranger      it names a running process that did not start the new one
//     size          the record's memory block is two pages long
//     bogus-handle  its handle is an event of the new process, not the record
//   restart_probe sleep                  sleeps for 30 s (the stranger)
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "faxor/handling/terminate_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The restart record as the new process finds it.
struct TRecord {
  DWORD processId;
  HANDLE handle;
  int64_t history[10];
};

std::u16string RecordName(DWORD processId) { return u"FaxorRestart" + HexText(uint32_t(processId)); }

// Whether this process's restart record is still there, and whether the
// handle it names is open in this process.
std::string RecordState() {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, WideText(RecordName(GetCurrentProcessId())));
  if (!mapping) return " no record";
  const auto* record = static_cast<const TRecord*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(TRecord)));
  DWORD flags = 0;
  const bool open = record && GetHandleInformation(record->handle, &flags);
  if (record) UnmapViewOfFile(record);
  CloseHandle(mapping);
  return open ? " record left, its handle open" : " record left, its handle closed";
}

bool Start(const std::u16string& line, DWORD flags, PROCESS_INFORMATION& process) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  std::u16string text = line;
  return CreateProcessW(nullptr, const_cast<wchar_t*>(WideText(text)), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &startup, &process) != FALSE;
}

// Starts "takeover RESULT" with a record of the given kind; 0 when it ended
// in time.
int Plant(const std::u16string& self, const std::u16string& kind, const std::u16string& result) {
  PROCESS_INFORMATION stranger{}, child{};
  if (kind == u"stranger" && !Start(u"\"" + self + u"\" sleep", 0, stranger)) return 3;
  if (!Start(u"\"" + self + u"\" takeover \"" + result + u"\"", CREATE_SUSPENDED, child)) return 3;
  const DWORD size = kind == u"size" ? 5000 : sizeof(TRecord);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                      WideText(RecordName(child.dwProcessId)));
  auto* record = static_cast<TRecord*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TRecord)));
  if (!record) return 3;
  record->processId = kind == u"self"       ? child.dwProcessId
                      : kind == u"stranger" ? stranger.dwProcessId
                                            : GetCurrentProcessId();
  HANDLE ownRecord = nullptr;
  DuplicateHandle(GetCurrentProcess(), mapping, child.hProcess, &ownRecord, 0, FALSE, DUPLICATE_SAME_ACCESS);
  record->handle = ownRecord;
  if (kind == u"bogus-handle") {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), event, child.hProcess, &record->handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  for (int i = 0; i < 10; ++i) record->history[i] = 13000000000LL - i;
  UnmapViewOfFile(record);
  CloseHandle(mapping);  // the record lives on through the new process's handle
  ResumeThread(child.hThread);
  const bool ended = WaitForSingleObject(child.hProcess, 15000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(child.hProcess, 5);
  if (stranger.hProcess) TerminateProcess(stranger.hProcess, 0);
  return ended ? 0 : 4;
}

void WriteResult(const std::u16string& path, const std::string& text) {
  // Written beside and renamed, so that a reader never sees half of it.
  const std::u16string partial = path + u".part";
  HANDLE file = CreateFileW(WideText(partial), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(WideText(partial), WideText(path), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 2) return 3;
  const std::u16string mode = FromWide(args[1]);
  const std::u16string result = count > 2 ? FromWide(args[2]) : u"";
  if (mode == u"close") TerminateApplication();
  if (mode == u"restart") {
    TExceptionTimeHistory& history = ExceptionTimeHistory();
    for (int i = 0; i < 10; ++i) history[i] = 13000000000LL - i;
    const std::u16string line = u"\"" + FromWide(args[0]) + u"\" takeover \"" + result + u"\"";
    RestartProcess(&line);
  }
  if (mode == u"restart-missing") {
    const std::u16string line = u"\"Z:\\no\\such\\program.exe\"";
    RestartProcess(&line);
  }
  if (mode == u"takeover" || mode == u"plain") {
    DWORD old = 0;
    const bool took = TakeOverRestart(&old);
    std::string text = took ? "took" : "nothing";
    if (took) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, old);
      const bool ended = !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      if (process) CloseHandle(process);
      text += ended ? " ended" : " running";
    }
    for (int64_t entry : ExceptionTimeHistory()) text += " " + std::to_string(entry);
    WriteResult(result, text + RecordState());
    return 0;
  }
  if (mode == u"plant" && count > 3) {
    const std::u16string kind = FromWide(args[2]);
    return Plant(FromWide(args[0]), kind, FromWide(args[3]));
  }
  if (mode == u"sleep") {
    Sleep(30000);
    return 0;
  }
  return 3;
}
