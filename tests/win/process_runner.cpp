/*
 * Starts Windows programs for tests and manages scratch folders and files. RunProcess puts the
 * program's standard output (or, when a handle is given, its standard error) on an anonymous pipe,
 * with the other standard handles on NUL. It drains the pipe by polling until every writer has
 * closed or the timeout passes, then waits for the exit and ends the process if it is still
 * running. TempFolder builds a name unique to the process and the instance below the temporary
 * folder, clears and creates it, and removes it recursively with RemoveTree when destroyed.
 * FieldLines splits captured output into lines and "|" fields that tests can compare.
 */
#include "process_runner.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "support/text.h"
#include "support/text_win.h"

namespace {

// Only adds the quotes around the text as it stands, so an argument with spaces reaches the
// program as one argument in the single command line string.
std::u16string Quoted(const std::u16string& argument) { return u"\"" + argument + u"\""; }

// Removes a folder and everything below it.
void RemoveTree(const std::u16string& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(folder + u"\\*"), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name = FromWide(data.cFileName);
      // FindFirstFileW also lists these two entries, and following them would recurse into the
      // folder itself or its parent.
      if (name == u"." || name == u"..") continue;
      const std::u16string path = folder + u"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        // Clears the attributes first because DeleteFileW refuses to delete read-only files.
        SetFileAttributesW(WideText(path), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(WideText(path));
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // Runs only after the contents are gone, since RemoveDirectoryW removes only empty folders; for
  // a folder that does not exist the calls simply fail.
  RemoveDirectoryW(WideText(folder));
}

}  // namespace

ProcessResult RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                         unsigned timeoutMs, const std::function<void(unsigned long processId)>& beforeRun,
                         unsigned readDelayMs, void* standardOutput) {
  ProcessResult result;
  // Handles created with these attributes are inheritable, so the child gets the pipe's write end
  // and NUL.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed";
    // The result keeps exit code 0 and empty output; ADD_FAILURE marks the test failed but lets it
    // go on.
    return result;
  }
  // Only the parent reads, so the child gets no copy of the read end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);

  std::u16string commandLine = Quoted(program);
  for (const auto& argument : arguments) commandLine += u" " + Quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = writeEnd;
  startup.hStdError = nul;
  // The caller's handle is made inheritable because CreateProcessW passes only inheritable
  // handles; the pipe then carries standard error instead.
  if (standardOutput != nullptr) {
    SetHandleInformation(standardOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.hStdOutput = standardOutput;
    startup.hStdError = writeEnd;
  }
  PROCESS_INFORMATION process{};
  // With beforeRun, the process is created suspended so the callback sees it before its first
  // instruction, and ResumeThread then starts it.
  const BOOL started = CreateProcessW(WideText(program), const_cast<wchar_t*>(WideText(commandLine)),
                                      nullptr, nullptr, TRUE, beforeRun ? CREATE_SUSPENDED : 0, nullptr, nullptr,
                                      &startup, &process);
  if (started && beforeRun) {
    beforeRun(process.dwProcessId);
    ResumeThread(process.hThread);
  }
  // The parent's copies are closed at once. Once the child and anything it started have closed
  // theirs, PeekNamedPipe fails and the reading loop ends; while the parent holds writeEnd, that
  // never happens.
  CloseHandle(writeEnd);
  CloseHandle(nul);
  if (!started) {
    ADD_FAILURE() << "cannot start " << TextToUtf8(program) << ": error " << GetLastError();
    CloseHandle(readEnd);
    return result;
  }
  // During the delay nobody reads, so the pipe's buffer fills and the child's writes block.
  if (readDelayMs > 0) Sleep(readDelayMs);
  // The reader ends when every writer has closed its end of the pipe.
  char buffer[4096];
  DWORD got = 0;
  // The elapsed time comes from unsigned subtraction, so it stays right when GetTickCount wraps
  // around.
  const DWORD started_at = GetTickCount();
  // Polled, so that a program that hangs with the pipe open cannot hold the
  // reader beyond the timeout.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;  // every writer closed
    if (available > 0) {
      // ReadFile is called only when bytes are waiting, so it does not block; it takes up to 4096
      // of them.
      if (!ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
      result.output.append(buffer, got);
      // The timeout is checked only when the pipe is empty, so a program that keeps writing keeps
      // the loop going.
      continue;
    }
    // For example, with timeoutMs 60000 the loop stops after 60 s in which the pipe was repeatedly
    // found empty.
    if (GetTickCount() - started_at > timeoutMs) break;
    Sleep(5);
  }
  CloseHandle(readEnd);
  // The wait gets the full timeout again, so a hanging program can take up to twice timeoutMs,
  // about 120 s with the default.
  if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "timed out: " << TextToUtf8(commandLine);
  }
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

std::u16string EnvironmentText(const char16_t* name) {
  wchar_t buffer[32768];
  // 32768 wide characters is the largest size a variable can have. n is the length without the
  // terminator when the value fits, the needed size when it does not, and 0 when the variable is
  // unset; only the first case gives text.
  const DWORD n = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name), buffer, 32768);
  return n > 0 && n < 32768 ? FromWide(buffer, n) : std::u16string();
}

TempFolder::TempFolder() {
  // The shared counter gives each instance in the process its own suffix: for process 4120 the
  // names end "-4120-0", then "-4120-1".
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  std::u16string base = FromWide(temp);
  // GetTempPathW ends its answer with a backslash; dropping it keeps the join from doubling it.
  if (!base.empty() && base.back() == u'\\') base.pop_back();
  path_ = base + u"\\vontrell-test-" + Utf8ToText(std::to_string(GetCurrentProcessId())) + u"-" +
          Utf8ToText(std::to_string(counter++));
  // Clears any leftover folder that an earlier process with the same id left behind.
  RemoveTree(path_);
  CreateDirectoryW(WideText(path_), nullptr);
}

TempFolder::~TempFolder() { RemoveTree(path_); }

std::string ReadWholeFile(const std::u16string& path) {
  HANDLE h = CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  // A file that cannot be opened gives the same empty string as an empty file.
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got > 0) data.append(buffer, got);
  CloseHandle(h);
  return data;
}

bool CopyFileTo(const std::u16string& from, const std::u16string& to) {
  // FALSE lets the copy overwrite an existing target.
  return CopyFileW(WideText(from), WideText(to), FALSE) != 0;
}

std::vector<std::vector<std::string>> FieldLines(const std::string& output) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    // getline splits at LF; dropping a trailing CR makes CR LF lines come out the same, so
    // "a|b\r\n" gives {"a","b"}.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::vector<std::string> fields;
    std::istringstream line(text);
    // A trailing empty field is lost: "a|b|" gives {"a","b"}, while "a||b" gives {"a","","b"}. An
    // empty line gives a line with no fields.
    for (std::string f; std::getline(line, f, '|');) fields.push_back(f);
    lines.push_back(std::move(fields));
  }
  return lines;
}
