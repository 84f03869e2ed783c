/*
 * Finds the development environment's main window, uses its thread id to pick out that
 * environment's message handler window, and sends it the stack line as UTF-8 text; false if either
 * window is missing or the send fails.
 */
#include "faxor/handling/ide_jump_win.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "support/text.h"

namespace {

// Carries the prefix into FindJumpWindow and the matching window back out through EnumWindows'
// LPARAM.
struct TJumpSearch {
  const std::string* prefix;
  HWND found;
};

// The first top-level window whose class name begins with the prefix
// (case-sensitive).
BOOL CALLBACK FindJumpWindow(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<TJumpSearch*>(parameter);
  char className[256];
  const int length = GetClassNameA(window, className, sizeof className);
  if (length >= int(search->prefix->size()) &&
      search->prefix->compare(0, search->prefix->size(), className, search->prefix->size()) == 0) {
    search->found = window;
    // FALSE stops EnumWindows, so the first match wins.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool JumpToIde(const std::u16string& stackLine) {
  HWND builder = FindWindowW(L"TAppBuilder", nullptr);
  if (!builder) return false;
  const DWORD owner = GetWindowThreadProcessId(builder, nullptr);
  const std::string prefix = "zelToolsMsgHandlerWindow" + HexTextA(uint32_t(owner), 1, '0');
  std::string line = TextToUtf8(stackLine);
  // Zero-filled so the copied line ends with a zero: a 10-byte line gets 260 bytes, a 300-byte
  // line gets 301.
  std::vector<char> buffer(line.size() + 1 < 260 ? 260 : line.size() + 1, 0);
  std::memcpy(buffer.data(), line.data(), line.size());
  TJumpSearch search{&prefix, nullptr};
  EnumWindows(FindJumpWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  const UINT message = RegisterWindowMessageW(L"FaxorIdeJumpCommand");
  DWORD_PTR answer = 0;
  // SMTO_ABORTIFHUNG with 1000 ms: a hung or slow handler gives false.
  return SendMessageTimeoutW(search.found, message, GetCurrentProcessId(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, 1000, &answer) != 0;
}

