// Ends or restarts itself the framework's ways, for the tests of exit codes
// and of the restart hand-over:
//   restart_probe close                  exit code 1
//   restart_probe restart RESULT         restarts as "takeover RESULT"; exit code 2
//   restart_probe restart-missing        restarts a program that does not exist
//   restart_probe takeover|plain RESULT  takes over (or finds nothing to take
//                                        over) and writes what it found to RESULT
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "faxor/handling/terminate_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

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
    WriteResult(result, text);
    return 0;
  }
  return 3;
}
