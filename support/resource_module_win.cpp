#include "support/resource_module_win.h"

#include <algorithm>

#include "support/files_win.h"
#include "support/paths.h"
#include "support/text_win.h"

namespace {

struct TResourceModuleEntry {
  HMODULE module;
  std::u16string path;  // the module's file when the entry was made
  HMODULE resources;
};

// Process-wide, only grows; made on first use (before any static
// constructor may have run) and never freed, so that a question during the
// process's end still finds it.
SRWLOCK gLock = SRWLOCK_INIT;
std::vector<TResourceModuleEntry>* gEntries = nullptr;

TResourceModuleEntry* FindEntry(HMODULE module, const std::u16string& path) {
  if (gEntries == nullptr) return nullptr;
  for (TResourceModuleEntry& e : *gEntries)
    if (e.module == module && e.path == path) return &e;
  return nullptr;
}

// Keeps the entry; answers the resources of an entry made meanwhile by
// another thread (and lets go of the library found here).
HMODULE Store(HMODULE module, const std::u16string& path, HMODULE resources, bool replace) {
  AcquireSRWLockExclusive(&gLock);
  HMODULE answer = resources;
  try {
    if (gEntries == nullptr) gEntries = new std::vector<TResourceModuleEntry>();
    if (TResourceModuleEntry* e = FindEntry(module, path)) {
      if (replace) e->resources = resources;
      answer = e->resources;
    } else {
      gEntries->push_back({module, path, resources});
    }
  } catch (...) {
  }
  ReleaseSRWLockExclusive(&gLock);
  if (!replace && answer != resources && resources != nullptr) FreeLibrary(resources);
  return answer;
}

std::u16string LanguageAbbreviation(LCID locale) {
  wchar_t text[16] = {};
  if (GetLocaleInfoW(locale, LOCALE_SABBREVLANGNAME, text, 16) <= 1) return {};
  return FromWide(text);
}

// A data file is not a module of its own (its handle has the low bit set).
bool IsDataFile(HMODULE module) { return (reinterpret_cast<uintptr_t>(module) & 3) != 0; }

}  // namespace

std::vector<std::u16string> LanguageAbbreviations() {
  std::vector<std::u16string> result;
  for (LCID locale : {static_cast<LCID>(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT)), GetUserDefaultLCID()}) {
    std::u16string abbreviation = LanguageAbbreviation(locale);
    if (!abbreviation.empty() && std::find(result.begin(), result.end(), abbreviation) == result.end())
      result.push_back(std::move(abbreviation));
  }
  return result;
}

HMODULE ResourceModuleOf(HMODULE module) {
  try {
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    if (IsDataFile(module)) return nullptr;
    const std::u16string path = ModulePath(module);
    if (path.empty()) return nullptr;
    AcquireSRWLockShared(&gLock);
    const TResourceModuleEntry* known = FindEntry(module, path);
    const HMODULE resources = known != nullptr ? known->resources : nullptr;
    ReleaseSRWLockShared(&gLock);
    if (known != nullptr) return resources;
    // Looked for outside the lock: loading may wait for the loader.
    HMODULE found = nullptr;
    for (const std::u16string& abbreviation : LanguageAbbreviations()) {
      for (const std::u16string& name : LanguageModuleNames(path, abbreviation)) {
        const DWORD attributes = GetFileAttributesW(WideText(name));
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        found = LoadLibraryExW(WideText(name), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (found != nullptr) break;
      }
      if (found != nullptr) break;
    }
    return Store(module, path, found, false);
  } catch (...) {
    return nullptr;
  }
}

void RegisterResourceModule(HMODULE module, HMODULE resources) {
  try {
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    const std::u16string path = ModulePath(module);
    if (path.empty()) return;
    Store(module, path, resources, true);
  } catch (...) {
  }
}

std::span<const uint8_t> ModuleResource(HMODULE module, LPCWSTR type, LPCWSTR name, HMODULE* found) {
  if (found != nullptr) *found = nullptr;
  if (module == nullptr) module = GetModuleHandleW(nullptr);
  for (HMODULE from : {ResourceModuleOf(module), module}) {
    if (from == nullptr) continue;
    const HRSRC info = FindResourceW(from, name, type);
    if (info == nullptr) continue;
    const HGLOBAL loaded = LoadResource(from, info);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) continue;
    if (found != nullptr) *found = from;
    return {static_cast<const uint8_t*>(data), SizeofResource(from, info)};
  }
  return {};
}
