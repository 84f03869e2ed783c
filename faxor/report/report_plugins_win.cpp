/*
 * Gathers the facts behind the three built-in plug-ins, installed hardware, running processes and
 * loaded modules, from Windows and passes them to the layouts in report_plugins. It registers
 * those plug-ins once, and feeds plug-in output into a report: header plug-ins as lines, the
 * others as sections of their own. System functions that may be absent are looked up at run time
 * through Proc, so a missing one yields an empty or shorter list.
 */
#include "faxor/report/report_plugins_win.h"

#include <windows.h>
#include <setupapi.h>

#include <atomic>

#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_plugins.h"
#include "faxor/report/thread_sections_win.h"
#include "support/files_win.h"
#include "support/memory_win.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string FromW(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

bool NtFamily() { return (GetVersion() & 0x80000000u) == 0; }

template <typename T>
T Proc(const wchar_t* library, const char* name, bool load = true) {
  // An already loaded module is used first; with load set the library is loaded otherwise and
  // never freed. A missing library or export gives null.
  HMODULE module = GetModuleHandleW(library);
  if (!module && load) module = LoadLibraryW(library);
  return module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// ---- Processes --------------------------------------------------------------------------
// The fixed part of SYSTEM_PROCESS_INFORMATION (32-bit).
struct TProcessInfo {
  // Only these leading fields are read; records are walked by NextEntryOffset, so the
  // variable-length rest of each record is skipped.
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER Reserved[3];
  LARGE_INTEGER CreateTime, UserTime, KernelTime;
  USHORT NameLength, NameMaximumLength;
  PWSTR NameBuffer;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
};

std::vector<TProcessEntry> GatherProcesses() {
  std::vector<TProcessEntry> list;
  list.reserve(64);
  std::vector<std::pair<std::u16string, TProcessEntry>> raw;
  using TQuery = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = Proc<TQuery>(L"ntdll.dll", "NtQuerySystemInformation");
  if (!query) return list;
  ULONG needed = 0;
  // A call with no buffer only reports the needed size; the buffer is made twice that to allow for
  // processes started before the second call.
  query(5, nullptr, 0, &needed);
  std::vector<uint8_t> buffer;
  LONG status = -1;
  if (needed != 0) {
    buffer.resize(needed * 2);
    status = query(5, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
  }
  // When the sized call failed or reported no size, buffers from 128 KB doubling up to 4 MB are
  // tried; a negative status is a failure, and still failing at the largest size gives an empty
  // list.
  for (ULONG size = 128 * 1024; status < 0 && size <= 4 * 1024 * 1024; size *= 2) {
    buffer.assign(size, 0);
    status = query(5, buffer.data(), size, &needed);
  }
  if (status < 0) return list;
  using TFileNameEx = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
  auto fileNameEx = Proc<TFileNameEx>(L"psapi.dll", "GetModuleFileNameExW");
  using TGuiResources = DWORD(WINAPI*)(HANDLE, DWORD);
  auto guiResources = Proc<TGuiResources>(L"user32.dll", "GetGuiResources");
  wchar_t systemDir[MAX_PATH + 1] = {};
  GetSystemDirectoryW(systemDir, MAX_PATH + 1);
  size_t offset = 0;
  while (offset + sizeof(TProcessInfo) <= buffer.size()) {
    const auto* info = reinterpret_cast<const TProcessInfo*>(buffer.data() + offset);
    TProcessEntry entry;
    entry.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->UniqueProcessId));
    entry.session = info->SessionId;
    // NameLength is in bytes, hence the halving; a record with no image name is named "Idle".
    std::u16string path = info->NameBuffer && info->NameLength
                              ? std::u16string(reinterpret_cast<const char16_t*>(info->NameBuffer), info->NameLength / 2)
                              : std::u16string(u"Idle");
    if (fileNameEx && entry.id != 0) {
      // The full path needs query and read access; when the process cannot be opened so, the short
      // image name stays.
      if (HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.id)) {
        wchar_t name[MAX_PATH + 1] = {};
        if (fileNameEx(process, nullptr, name, MAX_PATH + 1)) {
          std::u16string full = FromW(name);
          if (TextStartsWithIgnoreCase(u"\\SystemRoot\\System32\\", full)) {
            // "\SystemRoot\System32\" is 21 characters, so substr(20) keeps its last backslash:
            // "\SystemRoot\System32\smss.exe" becomes the system directory followed by
            // "\smss.exe".
            full = FromW(systemDir) + full.substr(20);
          } else if (full.rfind(u"\\??\\", 0) == 0) {
            full.erase(0, 4);
          }
          if (!full.empty()) path = full;
        }
        CloseHandle(process);
      }
    }
    SplitProcessPath(path, entry.fileName, entry.folder);
    if (entry.id != 0) {
      // A second open asks only for query access, so priority and GUI counts are still read for
      // processes whose memory cannot be read.
      if (HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.id)) {
        entry.priorityClass = GetPriorityClass(process);
        if (guiResources) {
          // Resource kind 0 fills the GDI column and 1 the USER column.
          entry.gdi = guiResources(process, 0);
          entry.user = guiResources(process, 1);
        }
        CloseHandle(process);
      }
    }
    if (list.size() == list.capacity()) list.reserve(list.capacity() * 2);
    list.push_back(std::move(entry));
    // A zero offset marks the last record.
    if (info->NextEntryOffset == 0) break;
    offset += info->NextEntryOffset;
  }
  return list;
}

// ---- Hardware ---------------------------------------------------------------------------
constexpr char16_t kClassKey[] = u"System\\CurrentControlSet\\Control\\Class";

bool ReadRegNumber(const std::u16string& key, const wchar_t* value, DWORD& number) {
  HKEY handle;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(key), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof number;
  const bool ok = RegQueryValueExW(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) ==
                      ERROR_SUCCESS && type == REG_DWORD && size == sizeof number;
  RegCloseKey(handle);
  return ok;
}

std::vector<THardwareClass> GatherHardware() {
  std::vector<THardwareClass> classes;
  if (!NtFamily()) return classes;  // the 9x dynamic registry is not gathered on NT-only builds
  using TGetClassDevs = HDEVINFO(WINAPI*)(const GUID*, PCWSTR, HWND, DWORD);
  using TEnum = BOOL(WINAPI*)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
  using TProperty = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
  using TDestroy = BOOL(WINAPI*)(HDEVINFO);
  auto getClassDevs = Proc<TGetClassDevs>(L"setupapi.dll", "SetupDiGetClassDevsW");
  auto enumInfo = Proc<TEnum>(L"setupapi.dll", "SetupDiEnumDeviceInfo");
  auto property = Proc<TProperty>(L"setupapi.dll", "SetupDiGetDeviceRegistryPropertyW");
  auto destroy = Proc<TDestroy>(L"setupapi.dll", "SetupDiDestroyDeviceInfoList");
  if (!getClassDevs || !enumInfo || !property || !destroy) return classes;
  // One set holding every present device of all classes.
  HDEVINFO set = getClassDevs(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return classes;
  auto text = [&](SP_DEVINFO_DATA& data, DWORD which) {
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    // Offering two bytes less than the buffer keeps its last character zero, so the text is always
    // terminated: 2048 bytes of buffer, 2046 offered.
    if (!property(set, &data, which, &type, reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2, nullptr)) return std::u16string();
    return FromW(buffer);  // a multi-string gives its first element
  };
  // The index limit caps the walk; it ends earlier at the first index the enumeration refuses.
  for (DWORD index = 0; index < 100000; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!enumInfo(set, index, &data)) break;
    const std::u16string className = text(data, SPDRP_CLASS);
    if (className == u"LegacyDriver" || className == u"Unknown" || className == u"Volume") continue;
    // Devices whose hardware id starts with "sw\" are skipped, like the three classes above.
    if (TextStartsWithIgnoreCase(u"sw\\", text(data, SPDRP_HARDWAREID))) continue;
    const std::u16string guid = text(data, SPDRP_CLASSGUID);
    // The class's display name is the default value of its class key; when absent the GUID text
    // stands in, and a device with neither is skipped.
    std::u16string cls = guid.empty() ? std::u16string() : ReadRegText(HKEY_LOCAL_MACHINE, std::u16string(kClassKey) + u"\\" + guid, u"");
    if (cls.empty()) cls = guid;
    if (cls.empty()) continue;
    THardwareDevice device;
    device.name = text(data, SPDRP_FRIENDLYNAME);
    if (device.name.empty()) device.name = text(data, SPDRP_DEVICEDESC);
    const std::u16string driver = text(data, SPDRP_DRIVER);
    if (!driver.empty()) {
      const std::u16string key = std::u16string(kClassKey) + u"\\" + driver;
      DWORD characteristics = 0;
      // A device whose driver key has bit 0x8 set in its Characteristics value is left out
      // entirely.
      if (ReadRegNumber(key, L"Characteristics", characteristics) && (characteristics & 8)) continue;
      device.driver = DriverText(ReadRegText(HKEY_LOCAL_MACHINE, key, u"ProviderName"),
                                 ReadRegText(HKEY_LOCAL_MACHINE, key, u"DriverVersion"),
                                 ReadRegText(HKEY_LOCAL_MACHINE, key, u"DriverDate"));
    }
    AddHardwareDevice(classes, cls, device);
  }
  destroy(set);
  return classes;
}

// ---- Modules ----------------------------------------------------------------------------
std::vector<TModuleListEntry> GatherModules() {
  std::vector<TModuleListEntry> list;
  list.reserve(32);
  uintptr_t address = 0;
  const void* lastBase = nullptr;
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == sizeof info) {
    // Only the first region of each allocation is taken, and lastBase keeps an allocation from
    // being listed twice.
    if (info.State == MEM_COMMIT && info.BaseAddress == info.AllocationBase && info.AllocationBase != lastBase) {
      const std::u16string path = ModulePath(info.AllocationBase);
      if (!path.empty()) {
        // The long form of the path is used, so the list shows names unabbreviated.
        const std::u16string full = LongPathOf(path);
        TModuleListEntry entry;
        // The base is truncated to 32 bits to fit the entry.
        entry.base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.AllocationBase));
        entry.version = FileVersionText(full);
        SplitProcessPath(full, entry.fileName, entry.folder);
        if (list.size() == list.capacity()) list.reserve(list.capacity() * 2);
        list.push_back(std::move(entry));
      }
    }
    lastBase = info.AllocationBase;
    const uintptr_t next = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return list;
}

// Set by the first registration; exchange lets only one call register and only a registered state
// unregister.
std::atomic<bool> gRegistered{false};

}  // namespace

std::u16string ModuleListText() { return FormatModuleList(GatherModules()); }
std::u16string ProcessListText() { return FormatProcessList(GatherProcesses()); }
std::u16string HardwareListText() { return FormatHardwareList(GatherHardware()); }

void RegisterBuiltinPlugins() {
  if (gRegistered.exchange(true)) return;
  // From here on, 8-bit plug-in text is converted with TextOfAnsi instead of the Latin-1 default.
  SetBugReportPluginAnsiText(TextOfAnsi);
  RegisterBugReportPlugin(u"hardware", u"list of installed hardware", HardwareListText, true);
  RegisterBugReportPlugin(u"processes", u"list of running processes", ProcessListText, true);
  RegisterBugReportPlugin(u"modules", u"list of loaded modules", ModuleListText, true);
}

void UnregisterBuiltinPlugins() {
  if (!gRegistered.exchange(false)) return;
  for (const char16_t* name : {u"hardware", u"processes", u"modules"}) UnregisterBugReportPlugin(name);
}

void AddPluginHeaderItems(TIFaxorException& report, std::vector<std::pair<std::u16string, std::u16string>>& items) {
  // Plug-ins named in the report's Plugins option, in its order; those marked ownSection are left
  // to AddPluginSections.
  for (const TBugReportPlugin& plugin : SelectedPlugins(report.GetPropStr("Plugins"))) {
    if (plugin.ownSection) continue;
    // A header plug-in that fails loses its line, nothing else.
    std::u16string value;
    if (GuardedRun([&] { value = CallBugReportPlugin(plugin, &report); })) items.emplace_back(plugin.name, value);
  }
}

void AddPluginSections(TIFaxorException& report) {
  std::shared_ptr<IFaxorFields> sections = report.GetBugReportSections();
  if (!sections) return;
  for (const TBugReportPlugin& plugin : SelectedPlugins(report.GetPropStr("Plugins"))) {
    if (!plugin.ownSection) continue;
    // The call runs inside GuardedBlock, which supplies the section text; each section is written
    // between the report's BeginUpdate and EndUpdate.
    const std::u16string text = GuardedBlock("plugin", [&] { return CallBugReportPlugin(plugin, &report); });
    report.BeginUpdate();
    sections->SetContent(plugin.name, text);
    report.EndUpdate();
  }
}

