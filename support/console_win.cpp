#include "support/console_win.h"

#include <windows.h>

#include <string>

#include "support/text.h"

namespace {

template <typename Write>
void WriteAll(size_t total, Write write) {
  size_t done = 0;
  while (done < total) {
    const size_t n = write(done);
    if (n == 0) return;
    done += n;
  }
}

}  // namespace

void ConsoleWriteLine(std::u16string_view line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::u16string text(line);
  text += u"\r\n";
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    WriteAll(text.size(), [&](size_t done) -> size_t {
      DWORD written = 0;
      const auto* p = reinterpret_cast<const wchar_t*>(text.data()) + done;
      if (!WriteConsoleW(out, p, static_cast<DWORD>(text.size() - done), &written, nullptr)) return 0;
      return written;
    });
    return;
  }
  const std::string bytes = TextToUtf8(text);
  WriteAll(bytes.size(), [&](size_t done) -> size_t {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      return 0;
    }
    return written;
  });
}
