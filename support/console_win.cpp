#include "support/console_win.h"

#include <windows.h>

#include <string>

#include "support/text.h"

namespace {

// Calls write(done) until all is written; write returns the count written,
// 0 when the write failed. Returns 0 or the system's error code.
template <typename Write>
uint32_t WriteAll(size_t total, Write write) {
  size_t done = 0;
  while (done < total) {
    SetLastError(ERROR_SUCCESS);
    const size_t n = write(done);
    if (n == 0) {
      const DWORD code = GetLastError();
      // A write that succeeds without writing anything would never end.
      return code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT;
    }
    done += n;
  }
  return 0;
}

}  // namespace

uint32_t WriteStandardLine(std::u16string_view line, bool toError) {
  HANDLE out = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return 0;
  std::u16string text(line);
  text += u"\r\n";
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    return WriteAll(text.size(), [&](size_t done) -> size_t {
      DWORD written = 0;
      const auto* p = reinterpret_cast<const wchar_t*>(text.data()) + done;
      if (!WriteConsoleW(out, p, static_cast<DWORD>(text.size() - done), &written, nullptr)) return 0;
      return written;
    });
  }
  const std::string bytes = TextToUtf8(text);
  return WriteAll(bytes.size(), [&](size_t done) -> size_t {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
      return 0;
    }
    return written;
  });
}

namespace {
// A plain flag: read on the crash path, never destroyed.
volatile LONG consoleToError = 0;
}  // namespace

void SetConsoleToStandardError(bool on) { InterlockedExchange(&consoleToError, on ? 1 : 0); }
bool ConsoleToStandardError() { return consoleToError != 0; }

void ConsoleWriteLine(std::u16string_view line) {
  // The caller's last error stays as it was.
  const DWORD lastError = GetLastError();
  WriteStandardLine(line, ConsoleToStandardError());
  SetLastError(lastError);
}
