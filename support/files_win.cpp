/*
 * Answers whether a path names an existing file or directory, following a symbolic link to its
 * target, writes a whole new file, and reads the system's error text and a module's file path.
 * Both existence checks go through TargetAttributes. WriteNewFile and the error helper turn a
 * failed system call into FileCreateError, whose message uses SystemMessage.
 */
#include "support/files_win.h"

#include <windows.h>

#include <algorithm>

#include "support/text.h"
#include "support/text_win.h"

namespace {

// Attributes of the path, of the link's target for a symbolic link;
// INVALID_FILE_ATTRIBUTES when there is nothing.
DWORD TargetAttributes(const std::u16string& path) {
  // An empty path makes no system call and counts as nothing there.
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  const DWORD attributes = GetFileAttributesW(WideText(path));
  // Only a reparse point needs its target opened; any other entry, or a failed query, answers its
  // own attributes.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return attributes;
  }
  // Opening follows the link; backup semantics let directories open too.
  HANDLE h = CreateFileW(WideText(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A link whose target is gone or cannot be opened counts as nothing there.
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// The message reads, for example, Cannot create file "C:\a.txt". followed by the system's text for
// the code.
[[noreturn]] void RaiseFileError(const char* what, const std::u16string& path, DWORD code) {
  throw FileCreateError(std::string(what) + " \"" + TextToUtf8(path) + "\". " +
                        TextToUtf8(SystemMessage(code)));
}

}  // namespace

bool FileExists(const std::u16string& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::u16string& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void WriteNewFile(const std::u16string& path, std::span<const uint8_t> bytes) {
  HANDLE h = CreateFileW(WideText(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) RaiseFileError("Cannot create file", path, GetLastError());
  size_t done = 0;
  while (done < bytes.size()) {
    // Writes at most 1 MiB (1u << 20 bytes) per call, so the count always fits a DWORD; 2.5 MiB
    // goes out as 1 MiB, 1 MiB and 0.5 MiB.
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    // A call that writes nothing counts as a failure, so the loop cannot spin; the code is read
    // before CloseHandle and DeleteFileW can change the last error.
    if (!WriteFile(h, bytes.data() + done, piece, &written, nullptr) || written == 0) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      DeleteFileW(WideText(path));
      RaiseFileError("Cannot write file", path, code);
    }
    done += written;
  }
  CloseHandle(h);
}

std::u16string SystemMessage(unsigned long code) { return TrimText(ErrorText(code)); }

std::u16string ModulePath(const void* module) {
  HMODULE handle = static_cast<HMODULE>(const_cast<void*>(module));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut short, so the buffer doubles: 260,
    // 520 and so on up to 33280, the last size tried.
    const DWORD n = GetModuleFileNameW(handle, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return FromWide(buffer.data(), n);
    if (buffer.size() >= 32768) return {};  // longer than any path can be
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string ExecutablePath() { return ModulePath(nullptr); }
