/*
 * Zips files from disk. ZipFiles creates the archive and feeds a TZipWriter whose sink writes to
 * that handle. It reads each file whole with ReadEntry, names the entry, and then either finishes
 * the archive or deletes it. THandle closes its handle on Close or when it goes out of scope.
 */
#include "support/zip_win.h"

#include <windows.h>

#include <new>

#include "support/text.h"
#include "support/text_win.h"
#include "support/zip.h"

namespace {

class THandle {
 public:
  explicit THandle(HANDLE h) : h_(h) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  void Close() {
    if (Valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// The whole file and what the archive records of it; false when the file
// cannot be opened, read or held in memory.
bool ReadEntry(const std::u16string& path, std::string& data, TZipEntryInfo& info) {
  THandle file(CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size;
  // Files above 0x7FFFFFFF bytes are refused here, the same limit AddFile applies.
  if (!file.Valid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > 0x7FFFFFFF) return false;
  try {
    data.assign(static_cast<size_t>(size.QuadPart), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  // ReadFile may return fewer bytes than asked, so the loop repeats until the buffer is full. A
  // read of zero means the file ended early, and the file is left out.
  for (size_t done = 0; done < data.size();) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), data.data() + done, static_cast<DWORD>(data.size() - done), &read, nullptr) ||
        read == 0) {
      return false;
    }
    done += read;
  }
  FILETIME written, local;
  WORD date = 0, time = 0;
  // If the time cannot be read or converted, date and time stay 0.
  if (GetFileTime(file.Get(), nullptr, nullptr, &written) && FileTimeToLocalFileTime(&written, &local)) {
    FileTimeToDosDateTime(&local, &date, &time);
  }
  info.dosDate = date;
  info.dosTime = time;
  const DWORD attributes = GetFileAttributesW(WideText(path));
  info.attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
  return true;
}

std::u16string NameWithoutFolder(const std::u16string& path) {
  // Example: "C:\a\b.txt" gives "b.txt" and "C:x.txt" gives "x.txt". A path without any of these
  // separators is returned whole.
  const size_t slash = path.find_last_of(u"\\/:");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ZipFiles(const std::u16string& archivePath, const std::vector<std::u16string>& files,
              const std::vector<std::u16string>& names) {
  THandle archive(CreateFileW(WideText(archivePath), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!archive.Valid()) return false;
  TZipWriter writer([&archive](const void* data, size_t size) {
    DWORD written = 0;
    return size <= MAXDWORD &&
           WriteFile(archive.Get(), data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  });
  bool ok = true;
  // An unreadable file is skipped and the loop goes on; only a failed archive write ends it.
  for (size_t i = 0; i < files.size() && ok; ++i) {
    std::string data;
    TZipEntryInfo info;
    if (!ReadEntry(files[i], data, info)) continue;
    info.name = TextToUtf8(i < names.size() && !names[i].empty() ? names[i] : NameWithoutFolder(files[i]));
    ok = writer.AddFile(info, data) != TZipWriter::TAddResult::arWriteFailed;
  }
  ok = ok && writer.Finish() && writer.EntryCount() > 0;
  // The archive was opened with no sharing, so its handle is closed before DeleteFileW.
  archive.Close();
  if (!ok) DeleteFileW(WideText(archivePath));
  return ok;
}
