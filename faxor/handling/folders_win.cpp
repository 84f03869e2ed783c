/*
 * Finds shell folders and the framework's temporary folder, and gives each send a private
 * subfolder whose name holds the owning process id. ClearTempFolder uses that id to remove only
 * the folders of processes that are gone. Paths are built from UTF-16 strings and converted to
 * wide text for every Win32 call. Most Win32 failures are ignored, and an empty result stands for
 * no folder. CopyToClipboard is a separate helper for writing Unicode text to the clipboard.
 */
#include "faxor/handling/folders_win.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>

#include "faxor/handling/threads_win.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"

std::u16string SpecialFolder(int csidl, bool trailingBackslash) {
  std::u16string path;
  LPITEMIDLIST items = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, csidl, &items) == S_OK && items) {
    wchar_t buffer[MAX_PATH] = {};
    if (SHGetPathFromIDListW(items, buffer)) path = FromWide(buffer);
    // The item list is freed only when the shell returned one.
    CoTaskMemFree(items);  // the shell's allocator
  }
  // When the shell gives no path, the executable's own folder is used, so the result is seldom
  // empty.
  if (path.empty()) path = FolderOf(ModuleFileName(nullptr));
  const bool has = !path.empty() && path.back() == u'\\';
  if (has && !trailingBackslash) path.pop_back();
  if (!has && trailingBackslash) path += u'\\';
  return path;
}

namespace {

// The framework's temporary folder, made (with the system's temporary
// folder) when make is set; without a trailing backslash.
std::u16string TempFolderPath(bool make) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // GetTempPathW returns the size it needs when the buffer is too small. A length above MAX_PATH
  // is therefore treated as a failure, like 0.
  std::u16string folder = length > 0 && length <= MAX_PATH ? FromWide(buffer, length) : u"";
  if (folder.empty()) folder = SpecialFolder(CSIDL_APPDATA, false);
  if (folder.empty()) return {};
  // The system temporary folder is created first, so that the subfolder below can be made even if
  // the temporary folder is missing. A folder that already exists is not an error here.
  if (make) CreateDirectoryW(WideText(folder), nullptr);
  if (folder.back() != u'\\') folder += u'\\';
  folder += WithoutExtension(FileNameOf(ModuleFileName(nullptr))) + u".Faxor";
  if (make) CreateDirectoryW(WideText(folder), nullptr);
  return folder;
}

}  // namespace

std::u16string FrameworkTempFolder() {
  const std::u16string folder = TempFolderPath(true);
  // The folder is returned without its trailing backslash, and one is added only when the folder
  // is not empty.
  return folder.empty() ? folder : folder + u"\\";
}

namespace {

constexpr char16_t kSendPrefix[] = u"send-";

// Lower-case hexadecimal digits without the "$".
std::u16string BareHex(uint32_t value) { return HexTextOf(value, 0, u'0').substr(1); }

void DeleteFilesIn(const std::u16string& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(folder + u"*.*"), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const std::u16string file = folder + FromWide(data.cFileName);
      // The attributes are reset first because DeleteFileW fails on read-only files.
      SetFileAttributesW(WideText(file), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(WideText(file));
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// The process a send folder's name tells; 0 when it is no such name.
DWORD SendFolderOwner(const std::u16string& name) {
  // For example, "send-1a2b-3" gives the digits "1a2b" and the result 0x1A2B. "send-" followed
  // directly by "-", or a name with no "-" after the digits, gives 0.
  const size_t prefix = std::char_traits<char16_t>::length(kSendPrefix);
  if (name.compare(0, prefix, kSendPrefix) != 0) return 0;
  DWORD pid = 0;
  size_t i = prefix;
  for (; i < name.size() && name[i] != u'-'; ++i) {
    const char16_t c = name[i];
    const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
    // A value above 0x0FFFFFFF would overflow 32 bits after the next multiplication by 16, so such
    // names count as no send folder.
    if (digit < 0 || pid > 0x0FFFFFFF) return 0;
    pid = pid * 16 + static_cast<DWORD>(digit);
  }
  return i < name.size() && i > prefix ? pid : 0;
}

bool ProcessRuns(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // Access denied means the process exists but cannot be opened, so it is treated as still running
  // and its folder is kept.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

}  // namespace

std::u16string NewSendFolder() {
  static std::atomic<uint32_t> counter{0};
  const std::u16string folder = FrameworkTempFolder();
  if (folder.empty()) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The counter advances on every attempt, so a name left behind by a process that had the same
    // id is skipped on the next try.
    const std::u16string path = folder + kSendPrefix + BareHex(GetCurrentProcessId()) + u"-" + BareHex(++counter);
    if (CreateDirectoryW(WideText(path), nullptr)) return path + u"\\";
    // Any error other than "already exists" will not go away by trying the next number, so the
    // function gives up.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

void RemoveSendFolder(const std::u16string& folder) {
  if (folder.empty()) return;
  std::u16string path = folder;
  if (path.back() != u'\\') path += u'\\';
  DeleteFilesIn(path);
  // The trailing backslash is removed because RemoveDirectoryW takes the folder's own path.
  path.pop_back();
  RemoveDirectoryW(WideText(path));
}

void ClearTempFolder() {
  // (Not made only to be removed again: most starts find none.)
  const std::u16string path = TempFolderPath(false);
  // GetFileAttributesW checks that the folder exists, because TempFolderPath(false) only builds
  // the name.
  if (path.empty() || GetFileAttributesW(WideText(path)) == INVALID_FILE_ATTRIBUTES) return;
  const std::u16string folder = path + u"\\";
  DeleteFilesIn(folder);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(folder + u"*.*"), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      const std::u16string name = FromWide(data.cFileName);
      const DWORD owner = SendFolderOwner(name);
      if (owner != 0 && !ProcessRuns(owner)) RemoveSendFolder(folder + name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // This fails while send folders of running processes remain, and that failure is ignored.
  RemoveDirectoryW(WideText(folder));
}

void CopyToClipboard(const std::u16string& text) {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  CloseClipboard();
  if (!OpenClipboard(nullptr)) return;
  // The size counts the terminating null, which CF_UNICODETEXT requires.
  const size_t size = (text.size() + 1) * sizeof(char16_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size)) {
    if (void* bytes = GlobalLock(memory)) {
      std::memcpy(bytes, text.c_str(), size);
      GlobalUnlock(memory);
      // On success the clipboard owns the memory; only when SetClipboardData fails is it freed
      // here.
      if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}
