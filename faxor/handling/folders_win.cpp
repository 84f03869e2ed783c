#include "faxor/handling/folders_win.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>

#include "faxor/handling/threads_win.h"
#include "support/paths.h"
#include "support/text_win.h"

std::u16string SpecialFolder(int csidl, bool trailingBackslash) {
  std::u16string path;
  LPITEMIDLIST items = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, csidl, &items) == S_OK && items) {
    wchar_t buffer[MAX_PATH] = {};
    if (SHGetPathFromIDListW(items, buffer)) path = FromWide(buffer);
    CoTaskMemFree(items);  // the shell's allocator
  }
  if (path.empty()) path = FolderOf(ModuleFileName(nullptr));
  const bool has = !path.empty() && path.back() == u'\\';
  if (has && !trailingBackslash) path.pop_back();
  if (!has && trailingBackslash) path += u'\\';
  return path;
}

std::u16string FrameworkTempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::u16string folder = length > 0 && length <= MAX_PATH ? FromWide(buffer, length) : u"";
  if (folder.empty()) folder = SpecialFolder(CSIDL_APPDATA, false);
  if (folder.empty()) return {};
  CreateDirectoryW(WideText(folder), nullptr);
  if (folder.back() != u'\\') folder += u'\\';
  folder += WithoutExtension(FileNameOf(ModuleFileName(nullptr))) + u".Faxor";
  CreateDirectoryW(WideText(folder), nullptr);
  return folder + u"\\";
}

void ClearTempFolder() {
  const std::u16string folder = FrameworkTempFolder();
  if (folder.empty()) return;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(folder + u"*.*"), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileW(WideText(folder + FromWide(data.cFileName)));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(WideText(folder));
}

void CopyToClipboard(const std::u16string& text) {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  CloseClipboard();
  if (!OpenClipboard(nullptr)) return;
  const size_t size = (text.size() + 1) * sizeof(char16_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size)) {
    if (void* bytes = GlobalLock(memory)) {
      std::memcpy(bytes, text.c_str(), size);
      GlobalUnlock(memory);
      if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}
