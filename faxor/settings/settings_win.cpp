/*
 * Supplies the Windows side of the settings. A process-wide registry of module tables is shared by
 * every copy of the framework in the process through a named mapping that holds the registry's
 * address. RegistryTables references a table by first referencing the registry under the process's
 * named mutex, then the module's record under the registry's critical section; releasing undoes
 * both. PreparePlatform installs the allocator, code page, message box and placeholders before any
 * table is parsed. The lookup functions prefer settings that are valid and not marked NoSettings,
 * and fall back through modules in a fixed order.
 */
#include "faxor/settings/settings_win.h"

#include <atomic>
#include <mutex>

#include "faxor/analysis/safe_read_win.h"
#include "faxor/handling/faxor_message.h"
#include "faxor/handling/handling_progress_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/settings/settings_registry.h"
#include "faxor/settings/settings_stream.h"
#include "support/files_win.h"
#include "support/resource_module_win.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/never_destroyed.h"

namespace {

// The process-wide registry. Every copy of the framework agrees on this
// layout field by field.
struct TSettingsRegistry {
  // The copy that drops this to zero frees the registry, its lock and the mapping.
  int32_t refCount;  // references of all copies together
  // The creating copy's handle to the mapping, kept open for as long as the registry lives.
  HANDLE mapping;
  CRITICAL_SECTION lock;
  // Head of the module record list, guarded by `lock`.
  TFaxorSettingsModule* first;
};

// This copy's view of the mapping that holds the registry's address, and
// how many references this copy holds.
void* gView = nullptr;
// Each successful ReferenceRegistry adds one, and this copy unmaps its view when the count drops
// to zero.
int32_t gCopyRefs = 0;
// The registry's address as this copy checked it when it opened the view
// (the view is writable by every process: it is not read again).
TSettingsRegistry* gRegistry = nullptr;

TSettingsRegistry* RegistryOfView() { return gRegistry; }

// ---- Platform pieces the portable tables use --------------------------------
void* LocalAllocZero(size_t size) { return LocalAlloc(LPTR, size == 0 ? 1 : size); }
void LocalRelease(void* block) { LocalFree(block); }
size_t LocalBlockSize(const void* block) { return LocalSize(const_cast<void*>(block)); }

void ShowMessageBox(void*, const std::string& caption, const std::string& text) {
  THandlingBeat beat;  // the stall watch hears the box while it is open
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

void PreparePlatform() {
  // Runs once per copy; every entry point that can parse a table calls it first.
  static std::once_flag once;
  std::call_once(once, [] {
    // LocalAlloc with LPTR gives zero-filled blocks, which new module records rely on to start
    // with no table, count or link.
    SetSettingsAllocator({LocalAllocZero, LocalRelease, LocalBlockSize});
    SetSettingsCodePage({NarrowText, TextOfAnsi});
    SetFaxorMessagePresenter(ShowMessageBox);
    InstallSettingsPlaceholders();
  });
}

// Holds the process's settings mutex.
class RegistryMutex {
 public:
  // The mutex's name carries the process id, so every copy in this process waits on the same mutex
  // and other processes do not.
  RegistryMutex() {
    TOpenSecurity access;
    handle_ = CreateMutexA(&access.attributes, FALSE, SettingsMutexName(GetCurrentProcessId()).c_str());
    if (handle_ != nullptr) WaitForSingleObject(handle_, INFINITE);
  }
  ~RegistryMutex() {
    if (handle_ != nullptr) {
      ReleaseMutex(handle_);
      CloseHandle(handle_);
    }
  }
  RegistryMutex(const RegistryMutex&) = delete;
  RegistryMutex& operator=(const RegistryMutex&) = delete;

 private:
  HANDLE handle_ = nullptr;
};

// Accepts an address only when it is the base of a committed, private, read-write allocation that
// holds the whole record, which is what the VirtualAlloc of a creating copy gives.
bool LooksLikeRegistry(const TSettingsRegistry* registry) {
  MEMORY_BASIC_INFORMATION mbi;
  if (registry == nullptr || VirtualQuery(registry, &mbi, sizeof mbi) != sizeof mbi) return false;
  const auto* base = static_cast<const uint8_t*>(mbi.BaseAddress);
  return mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE && mbi.Protect == PAGE_READWRITE &&
         mbi.AllocationBase == registry &&
         reinterpret_cast<const uint8_t*>(registry) + sizeof(TSettingsRegistry) <= base + mbi.RegionSize;
}

TSettingsRegistry* ReferenceRegistry() {
  RegistryMutex hold;
  // On this copy's first reference the mapping is opened, or created when no copy has made it yet,
  // and the registry's address is taken from it.
  if (gView == nullptr) {
    const std::string name = SettingsMappingName(GetCurrentProcessId());
    bool created = false;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, name.c_str());
    if (mapping == nullptr) {
      TOpenSecurity access;
      mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &access.attributes, PAGE_READWRITE, 0, 4, name.c_str());
      created = mapping != nullptr;
    }
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    TSettingsRegistry* registry = nullptr;
    // VirtualAlloc memory is zero-filled, so refCount and first start at 0.
    if (view != nullptr && created) {
      registry = static_cast<TSettingsRegistry*>(
          VirtualAlloc(nullptr, sizeof(TSettingsRegistry), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (registry != nullptr) {
        registry->mapping = mapping;
        InitializeCriticalSection(&registry->lock);
        *static_cast<TSettingsRegistry**>(view) = registry;
      }
    } else if (view != nullptr) {
      // The mapping's name is known to every process: what it holds is
      // followed only when it names a registry as a copy of the framework
      // made it, memory of this process of its own, readable and writable.
      registry = *static_cast<TSettingsRegistry**>(view);
      if (!LooksLikeRegistry(registry)) registry = nullptr;
    }
    if (registry == nullptr) {
      if (view != nullptr) UnmapViewOfFile(view);
      if (mapping != nullptr) CloseHandle(mapping);
      ShowFaxorMessage("Faxor", "internal error (opening settings buffer)");
      return nullptr;
    }
    if (!created) CloseHandle(mapping);  // the creator's record keeps its handle
    gView = view;
    gRegistry = registry;
  }
  // Later references of this copy use the address that was checked when the view was opened.
  TSettingsRegistry* registry = RegistryOfView();
  ++registry->refCount;
  ++gCopyRefs;
  return registry;
}

void ReleaseRegistry() {
  RegistryMutex hold;
  if (gView == nullptr) return;
  TSettingsRegistry* registry = RegistryOfView();
  // The view is saved before gView may be cleared below, because the last process-wide release
  // still has to unmap it.
  void* view = gView;
  // A copy lets go of its view with its own last reference, so that it
  // never keeps the address of a registry that another copy freed.
  if (--gCopyRefs == 0) {
    gView = nullptr;
    gRegistry = nullptr;
  }
  // Everything is freed only with the last reference of all copies. A copy that lets go while
  // others still use the registry only unmaps its own view.
  if (--registry->refCount == 0) {
    HANDLE mapping = registry->mapping;
    DeleteCriticalSection(&registry->lock);
    VirtualFree(registry, 0, MEM_RELEASE);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  } else if (gView == nullptr) {
    UnmapViewOfFile(view);
  }
}

// Module tables from the process-wide registry.
class RegistryTables final : public ISettingsTableSource {
 public:
  TFaxorSettingsModule* ReferenceTable(uintptr_t module) override {
    PreparePlatform();
    const HMODULE handle = reinterpret_cast<HMODULE>(module);
    // A module without a settings resource gets no table and takes no registry reference.
    const std::span<const uint8_t> resource = SettingsResource(handle);
    if (resource.data() == nullptr) return nullptr;
    TSettingsRegistry* registry = ReferenceRegistry();
    if (registry == nullptr) return nullptr;
    EnterCriticalSection(&registry->lock);
    TFaxorSettingsModule* record = ReferenceModuleRecord(registry->first, module, resource);
    LeaveCriticalSection(&registry->lock);
    // Each table holds one registry reference; when the record cannot be made, the reference just
    // taken is given back.
    if (record == nullptr) ReleaseRegistry();
    return record;
  }

  void ReleaseTable(TFaxorSettingsModule* table) override {
    // gView is null when this copy holds no registry reference, so there is nothing to release.
    if (table == nullptr || gView == nullptr) return;
    TSettingsRegistry* registry = RegistryOfView();
    EnterCriticalSection(&registry->lock);
    ReleaseModuleRecord(registry->first, table);
    LeaveCriticalSection(&registry->lock);
    // Drops the registry reference that ReferenceTable took for this table.
    ReleaseRegistry();
  }

  void ReloadTable(TFaxorSettingsModule* table) override {
    if (table == nullptr || gView == nullptr) return;
    TSettingsRegistry* registry = RegistryOfView();
    EnterCriticalSection(&registry->lock);
    // The record keeps its place in the list and its reference count; only its table is replaced
    // by a fresh parse of the module's resource.
    ReloadModuleRecord(*table, SettingsResource(reinterpret_cast<HMODULE>(table->module)));
    LeaveCriticalSection(&registry->lock);
  }

  std::string ReadVersionText(uintptr_t module, int32_t offset) override {
    const char* text = nullptr;
    // Reads the pointer stored at module + offset, then the text it points to one byte at a time,
    // each read guarded so that unreadable memory ends the text.
    if (!SafeRead(reinterpret_cast<const void*>(module + static_cast<uint32_t>(offset)), &text, sizeof text) ||
        text == nullptr)
      return {};
    std::string version;
    char c = 0;
    while (version.size() < 4096 && SafeRead(text + version.size(), &c, 1) && c != 0) version += c;
    return version;
  }
};

// (Never destroyed: settings are read by reports made while the program exits.)
constinit TNeverDestroyed<RegistryTables> gTables;

TFaxorPtr<IFaxorModuleSettings> CreateSettings(HMODULE module, bool init = true) {
  PreparePlatform();
  return TFaxorPtr<IFaxorModuleSettings>(new TIFaxorSettings(&*gTables, reinterpret_cast<uintptr_t>(module), init));
}

// Linked settings exist, are valid (their table was referenced) and are not marked NoSettings.
bool Linked(const TFaxorPtr<IFaxorModuleSettings>& s) { return s && s->IsValid() && s->LinkInSettings(); }

// A base address counts as a module when the system knows a file path for it.
bool IsModule(HMODULE module) { return !ModulePath(module).empty(); }

bool Accessible(const MEMORY_BASIC_INFORMATION& info) {
  // Committed memory with some access other than none.
  return info.State == MEM_COMMIT && (info.Protect & PAGE_NOACCESS) == 0 && info.Protect != 0;
}

}  // namespace

// Both names include the process id in hex, so each process gets its own mutex and registry
// mapping.
std::string SettingsMutexName(DWORD processId) { return "FaxorSettingsMtx" + HexTextA(processId); }
std::string SettingsMappingName(DWORD processId) { return "FaxorSettingsBuf2" + HexTextA(processId); }

HMODULE FrameworkModule() {
  HMODULE module = nullptr;
  // The module containing this function's code, found without changing its reference count.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&FrameworkModule), &module);
  return module;
}

bool FrameworkInExecutable() {
  // Computed on the first call: true when the framework is linked into the executable itself.
  static const bool inExecutable = FrameworkModule() == GetModuleHandleW(nullptr);
  return inExecutable;
}

namespace {
constinit std::atomic<bool> moduleKept{false};
}  // namespace

void KeepFrameworkModuleLoaded() {
  // load() skips the work once it is done, and exchange lets only the first caller pin. A
  // framework inside the executable needs no pinning.
  if (moduleKept.load() || FrameworkInExecutable() || moduleKept.exchange(true)) return;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&KeepFrameworkModuleLoaded), &module);
}

HRSRC FindSettingsResource(HMODULE module) {
  // Looks in the given module only, while SettingsResource tries the language resource module
  // first.
  return FindResourceA(module, "TFAXOR", MAKEINTRESOURCEA(10));  // RT_RCDATA
}

std::span<const uint8_t> SettingsResource(HMODULE module) {
  // The module's language resource module first, then the module.
  return ModuleResource(module, MAKEINTRESOURCEW(10), L"TFAXOR");  // RT_RCDATA
}

TFaxorProperty* ParseSettingsResource(HMODULE module, int32_t& capacity, int32_t& count) {
  PreparePlatform();
  // A local record outside the registry: the table is parsed but its passwords stay as stored, and
  // the caller owns the returned table.
  TFaxorSettingsModule record{};
  ParseSettingsStream(SettingsResource(module), record);
  capacity = record.propCap;
  count = record.propCount;
  return record.props;
}

TFaxorPtr<IFaxorModuleSettings> FindLinkedSettings() {
  TFaxorPtr<IFaxorModuleSettings> result;
  const HMODULE own = FrameworkModule();
  // The framework's own module comes first, then the named package, then a walk of the address
  // space.
  if (SettingsResource(own).data() != nullptr) result = CreateSettings(own);
  if (!Linked(result)) {
    const HMODULE package = GetModuleHandleA("FaxorIde_.bpl");
    if (package != nullptr && SettingsResource(package).data() != nullptr) result = CreateSettings(package);
  }
  if (!Linked(result)) {
    // Every module of the address space, in address order.
    const uint8_t* address = nullptr;
    // Starts at -1 so the first region's allocation base never matches it.
    const void* previousBase = reinterpret_cast<const void*>(-1);
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
      // Only the first region of each allocation is tested, so each module is looked at once.
      if (Accessible(info) && info.BaseAddress == info.AllocationBase && info.AllocationBase != previousBase) {
        const HMODULE module = static_cast<HMODULE>(info.AllocationBase);
        if (IsModule(module) && SettingsResource(module).data() != nullptr) {
          TFaxorPtr<IFaxorModuleSettings> found = CreateSettings(module);
          // The first module with a resource is kept even when it is not linked; a later linked
          // one replaces it and ends the walk.
          if (!result || Linked(found)) result = found;
          if (Linked(result)) break;
        }
      }
      previousBase = info.AllocationBase;
      const uint8_t* next = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
      if (next <= address) break;  // the end of the address space
      address = next;
    }
  }
  // No module had settings: the result is an object with no module and no table, which is not
  // valid.
  if (!result) result = CreateSettings(nullptr, false);
  return result;
}

TFaxorPtr<IFaxorModuleSettings> GetModuleSettings(HMODULE module) {
  // A null module stands for the executable.
  if (module == nullptr) module = GetModuleHandleW(nullptr);
  TFaxorPtr<IFaxorModuleSettings> own = CreateSettings(module);
  // Invalid settings are the answer too: this framework never runs from a
  // shared package.
  if (!own->IsValid() || own->LinkInSettings()) return own;
  // Own settings are valid but marked NoSettings, so linked settings from elsewhere answer instead
  // when there are any.
  TFaxorPtr<IFaxorModuleSettings> linked = FindLinkedSettings();
  return Linked(linked) ? linked : own;
}

TFaxorPtr<IFaxorModuleSettings> GetAddressSettings(const void* address) {
  TFaxorPtr<IFaxorModuleSettings> result;
  MEMORY_BASIC_INFORMATION info;
  // Settings of the module holding the address, unless that module is the framework's own.
  if (VirtualQuery(address, &info, sizeof info) == sizeof info && Accessible(info)) {
    const HMODULE module = static_cast<HMODULE>(info.AllocationBase);
    if (module != nullptr && module != FrameworkModule() && IsModule(module) &&
        SettingsResource(module).data() != nullptr)
      result = CreateSettings(module);
  }
  // When there are no module settings, or valid ones marked NoSettings, linked settings are looked
  // for.
  if (!result || (result->IsValid() && !result->LinkInSettings())) {
    TFaxorPtr<IFaxorModuleSettings> found = FindLinkedSettings();
    // Invalid settings that were found are dropped, so they never replace a result.
    if (!found->IsValid()) found.reset();
    // Without a result, any valid settings found are taken; an existing result is replaced only by
    // linked ones.
    if (!result) {
      result = found;
    } else if (Linked(found)) {
      result = found;
    }
  }
  // Last fallback: the framework module's settings, valid or not.
  if (!result) result = CreateSettings(FrameworkModule());
  return result;
}

// noinline keeps the return address in the code that called GetCallerSettings, so the answer is
// the settings of the caller's module.
__attribute__((noinline)) TFaxorPtr<IFaxorModuleSettings> GetCallerSettings() {
  return GetAddressSettings(__builtin_return_address(0));
}
