// What the benchmarks of the crash example share: the folder of the running
// benchmark (the example lies beside it) and copies of the example whose
// settings switch a boolean property off.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring BenchFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// Copies the executable; with a property, the settings stream's True
// (value type 9) for that property becomes False (8). False when the
// property is not found or the copy fails.
inline bool CopyWithSwitch(const std::wstring& from, const std::wstring& to, const char* property) {
  HANDLE file = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD got = 0;
  ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr);
  CloseHandle(file);
  if (property) {
    const std::string name(property);
    const std::string pattern = std::string(1, char(name.size())) + name + "\x09";
    const size_t at = bytes.find(pattern);
    if (at == std::string::npos) return false;
    bytes[at + pattern.size() - 1] = '\x08';
  }
  file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return written == bytes.size();
}
