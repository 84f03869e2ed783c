/*
 * Binds the media-information library at run time. LoadMediaInfo loads the library once and fills
 * one entry-point slot per name in kEntryNames. GetCoverData casts the slots it needs to typed
 * function pointers and returns empty when any of them is missing. Its query sets the Cover_Data
 * option, opens the file, sets Complete, reads the field, and closes the handle through
 * HandleCloser on every exit.
 */
#include "tool/mediainfo_dll_win.h"

#include <windows.h>

#include <array>

#include "support/text_win.h"
#include "support/files_win.h"

namespace {

// The library's C interface; on i686 its exports are __stdcall with
// undecorated names.
using NewFn = void*(__stdcall*)();
using OpenFn = size_t(__stdcall*)(void* handle, const wchar_t* file);
using CloseFn = void(__stdcall*)(void* handle);
using GetFn = const wchar_t*(__stdcall*)(void* handle, int streamKind, size_t streamNumber,
                                         const wchar_t* parameter, int infoKind, int searchKind);
using OptionFn = const wchar_t*(__stdcall*)(void* handle, const wchar_t* option,
                                            const wchar_t* value);

// Entry points in the order they are resolved.
enum Slot {
  // The enumerators index both kEntryNames and gEntries, so their order must match the names;
  // kSlotCount sizes both arrays.
  kNew, kDelete, kOpen, kClose, kInform, kGetI, kGet, kOption, kStateGet, kCountGet,
  kNewA, kDeleteA, kOpenA, kCloseA, kInformA, kGetIA, kGetA, kOptionA, kStateGetA, kCountGetA,
  kSlotCount
};

constexpr std::array<const char16_t*, kSlotCount> kEntryNames = {
    u"MediaInfo_New",        u"MediaInfo_Delete",     u"MediaInfo_Open",
    u"MediaInfo_Close",      u"MediaInfo_Inform",     u"MediaInfo_GetI",
    u"MediaInfo_Get",        u"MediaInfo_Option",     u"MediaInfo_State_Get",
    u"MediaInfo_Count_Get",  u"MediaInfoA_New",       u"MediaInfoA_Delete",
    u"MediaInfoA_Open",      u"MediaInfoA_Close",     u"MediaInfoA_Inform",
    u"MediaInfoA_GetI",      u"MediaInfoA_Get",       u"MediaInfoA_Option",
    u"MediaInfoA_State_Get", u"MediaInfoA_Count_Get",
};

// MediaInfo's public enumerations used by the query.
constexpr int kStreamGeneral = 0;
constexpr int kInfoText = 1;
constexpr int kInfoName = 0;

HMODULE gLibrary = nullptr;
// Zero-initialised: until LoadMediaInfo runs, every slot is null and GetCoverData returns empty.
std::array<FARPROC, kSlotCount> gEntries{};

template <typename Fn>
Fn Entry(Slot slot) {
  // The cast goes through void* to turn the generic FARPROC into the typed pointer.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(gEntries[slot]));
}

// Closes the handle on every way out of the query.
class HandleCloser {
 public:
  HandleCloser(CloseFn close, void* handle) : close_(close), handle_(handle) {}
  // Closes exactly once: copying is deleted, so no second closer can close the same handle.
  ~HandleCloser() { close_(handle_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  CloseFn close_;
  void* handle_;
};

}  // namespace

bool LoadMediaInfo(const std::u16string& libraryPath) {
  // A later call keeps the module loaded by the first one, even when it is given another path.
  if (gLibrary == nullptr) gLibrary = LoadLibraryW(WideText(libraryPath));
  if (gLibrary == nullptr) return false;
  for (size_t i = 0; i < kSlotCount; ++i) {
    // A name the library does not export leaves its slot null.
    gEntries[i] = GetProcAddress(gLibrary, NarrowText(kEntryNames[i]).c_str());
  }
  return true;
}

int MediaInfoBoundEntryPoints() {
  int count = 0;
  // Each resolved slot adds one; the count never exceeds kSlotCount.
  for (FARPROC entry : gEntries) count += entry != nullptr;
  return count;
}

std::string GetCoverData(const std::u16string& path) {
  const auto mediaNew = Entry<NewFn>(kNew);
  const auto mediaOpen = Entry<OpenFn>(kOpen);
  const auto mediaClose = Entry<CloseFn>(kClose);
  const auto mediaGet = Entry<GetFn>(kGet);
  const auto mediaOption = Entry<OptionFn>(kOption);
  if (!mediaNew || !mediaOpen || !mediaClose || !mediaGet || !mediaOption) return {};
  if (!FileExists(path)) return {};

  void* handle = mediaNew();
  if (handle == nullptr) return {};
  HandleCloser closer(mediaClose, handle);
  // The library fills Cover_Data only when asked for it before the file is
  // opened.
  mediaOption(nullptr, L"Cover_Data", L"base64");
  mediaOpen(handle, WideText(path));
  mediaOption(nullptr, L"Complete", L"1");
  const wchar_t* text = mediaGet(handle, kStreamGeneral, 0, L"Cover_Data", kInfoText, kInfoName);
  // A null result and an empty text both give the empty "none" answer.
  if (text == nullptr || *text == L'\0') return {};
  return AnsiText(text);
}
