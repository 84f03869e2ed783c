/*
 * Builds the header of a bug report: label/value lines about the time, machine, user, system,
 * memory, disks, display, process, module, chosen header plug-ins and the exception, collected in
 * a fixed order into a local list. Each value comes from a helper that asks Windows directly and
 * runs through Step, whose own guard lets a faulting helper lose only its own line. Only after
 * every item is gathered is the list written into the report's header fields under the header's
 * lock. The insertion point for items added later by name is then set in front of the "callstack
 * crc" line. Each build draws a fresh exception number.
 */
#include "faxor/report/report_header_win.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "faxor/handling/startup_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_header.h"
#include "faxor/report/report_plugins_win.h"
#include "support/files_win.h"
#include "support/memory_win.h"
#include "support/paths.h"
#include "support/system_win.h"
#include "support/text.h"

namespace {

using TItems = std::vector<std::pair<std::u16string, std::u16string>>;

// The casts rely on wchar_t being 16 bits on Windows, so char16_t and wchar_t text share one
// layout without conversion.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string FromW(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// GetVersion sets the top bit on the 9x family, so a clear bit means an NT-family system; several
// items below are skipped or read differently by this test.
bool NtFamily() { return (GetVersion() & 0x80000000u) == 0; }

// One item, computed under a fault guard of its own: an item that faults
// or throws is left out and the others still come.
template <typename F>
void Step(TItems& items, const char16_t* label, F compute) {
  std::u16string value;
  // The value is kept, even when empty, only when GuardedRun reports that the computation
  // finished; a fault or exception leaves the label out entirely.
  if (GuardedRun([&] { value = compute(); })) items.emplace_back(label, std::move(value));
}

std::u16string UserName() {
  // 257 characters hold a 256-character user name plus its terminating zero; on return size holds
  // the count used.
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return {};
  std::u16string text = FromW(name);
  using TCheck = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);
  // CheckTokenMembership is looked up at run time, so where it is absent the name is returned
  // without the admin mark.
  auto check = reinterpret_cast<TCheck>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "CheckTokenMembership")));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (check && AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                        0, 0, &admins)) {
    BOOL member = FALSE;
    // A null token handle makes the check use the caller's own token; membership in the built-in
    // Administrators alias appends "  <admin>".
    if (check(nullptr, admins, &member) && member) text += u"  <admin>";
    FreeSid(admins);
  }
  return text;
}

std::u16string WtsClientName() {
  // Only a remote session on an NT-family system has a client name; a local session gives an empty
  // value.
  if (!NtFamily() || !GetSystemMetrics(SM_REMOTESESSION)) return {};
  HMODULE wts = LoadLibraryW(L"wtsapi32.dll");
  if (!wts) return {};
  using TQuery = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
  using TFree = void(WINAPI*)(void*);
  auto query = reinterpret_cast<TQuery>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQuerySessionInformationW")));
  auto release = reinterpret_cast<TFree>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")));
  std::u16string text;
  LPWSTR buffer = nullptr;
  DWORD size = 0;
  // WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName (10)
  if (query && release && query(nullptr, static_cast<DWORD>(-1), 10, &buffer, &size) && buffer) {
    text = FromW(buffer);
    release(buffer);
  }
  // The library is freed only after the buffer has gone back through WTSFreeMemory, which lives in
  // that same library.
  FreeLibrary(wts);
  return text;
}

std::u16string RegisteredOwner() {
  // On NT the key is "Software\Microsoft\Windows NT\CurrentVersion"; on 9x the " NT" part is
  // dropped.
  const std::u16string key = std::u16string(u"Software\\Microsoft\\Windows") + (NtFamily() ? u" NT" : u"") +
                             u"\\CurrentVersion";
  std::u16string text = ReadRegText(HKEY_LOCAL_MACHINE, key, u"RegisteredOwner");
  const std::u16string organization = ReadRegText(HKEY_LOCAL_MACHINE, key, u"RegisteredOrganization");
  // The organization is joined as "owner / organization" only when present; with no owner the
  // value starts with " / ".
  if (!organization.empty()) text += u" / " + organization;
  return text;
}

std::u16string SystemLanguage() {
  wchar_t name[128] = {};
  if (!GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, name, 128)) return {};
  return FromW(name);
}

bool PerformanceSeconds(int64_t& seconds) {
  LARGE_INTEGER counter, frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0 || !QueryPerformanceCounter(&counter))
    return false;
  // The performance counter in whole seconds serves as the system up time; a zero frequency is
  // rejected above, so the division is defined.
  seconds = counter.QuadPart / frequency.QuadPart;
  return true;
}

std::u16string ProgramUpTime() {
  const int64_t start = ProcessStartTimeMs();  // 0 before the framework's start
  LARGE_INTEGER counter, frequency;
  if (start <= 0 || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000 ||
      !QueryPerformanceCounter(&counter))
    return {};
  // The counter is scaled to milliseconds to match the start time, and a frequency under 1000 is
  // rejected so the divisor is at least 1. Example: frequency 10,000,000 gives a divisor of
  // 10,000, a counter of 50,000,000 gives 5,000 ms, and a start of 2,000 leaves 3,000 ms.
  return ProgramUpTimeText(counter.QuadPart / (frequency.QuadPart / 1000) - start);
}

std::pair<std::u16string, std::u16string> Processor() {
  const std::u16string base = u"hardware\\description\\system\\centralProcessor";
  const std::u16string name = ReadRegText(HKEY_LOCAL_MACHINE, base + u"\\0", u"ProcessorNameString");
  // The count is the first missing processor key number among 1 to 15: with keys 0 to 3 present
  // and 4 missing it is 4, and if all fifteen exist it stays 16. Only key 0 supplies the name.
  int count = 16;
  for (int n = 1; n <= 15; ++n) {
    if (ReadRegText(HKEY_LOCAL_MACHINE, base + u"\\" + DecText(n), u"ProcessorNameString").empty()) {
      count = n;
      break;
    }
  }
  return {ProcessorLabel(count), ProcessorText(count, name)};
}

std::u16string PhysicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return {};
  return PhysicalMemoryText(status.ullAvailPhys, status.ullTotalPhys);
}

std::u16string DiskEntry(const std::u16string& path) {
  // A path beginning with a backslash (a UNC path) has no drive letter, so no disk entry is made.
  if (path.empty() || path[0] == u'\\') return {};
  ULARGE_INTEGER available, total, totalFree;
  const std::u16string root = path.substr(0, 1) + u":\\";
  if (!GetDiskFreeSpaceExW(W(root), &available, &total, &totalFree)) return {};
  // The free space shown is the volume's total free bytes, not the part available to this user.
  return DiskEntryText(path, static_cast<int64_t>(totalFree.QuadPart));
}

std::u16string FreeDiskSpace() {
  wchar_t windows[MAX_PATH + 1] = {};
  GetWindowsDirectoryW(windows, MAX_PATH + 1);
  const std::u16string windowsDir = FromW(windows);
  const std::u16string exe = ModuleFileName(nullptr);
  std::u16string text = DiskEntry(windowsDir);
  // ORing with 0x20 lowers an ASCII letter, so 'C' and 'c' compare equal and the executable's
  // drive is listed second only when it differs.
  if (!exe.empty() && !windowsDir.empty() && (exe[0] | 0x20) != (windowsDir[0] | 0x20)) {
    const std::u16string second = DiskEntry(exe);
    if (!second.empty()) text += u" " + second;
  }
  return text;
}

std::u16string DisplayMode() {
  HDC dc = GetDC(nullptr);
  if (!dc) return {};
  // Colour depth is bits per pixel times planes; the screen DC is released before the metrics are
  // read, since they do not need it.
  const int bits = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
  ReleaseDC(nullptr, dc);
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return {};
  return DisplayModeText(width, height, bits);
}

// The committed memory outside module images and the largest free block.
void ProcessMemory(int64_t& allocated, uint64_t& largestFree) {
  // Walks the address space region by region with VirtualQuery, summing committed regions whose
  // allocation is not a loaded module and tracking runs of adjacent free regions.
  allocated = 0;
  largestFree = 0;
  uintptr_t address = 0, freeStart = 0;
  bool inFree = false, isModule = false;
  // Starting at 1, a base no allocation has, forces a module lookup on the first committed region;
  // afterwards the lookup runs once per new allocation base and isModule is reused for that
  // allocation's other regions.
  const void* lastBase = reinterpret_cast<const void*>(1);
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == sizeof info) {
    if (info.State == MEM_FREE) {
      if (!inFree) freeStart = reinterpret_cast<uintptr_t>(info.BaseAddress);
      inFree = true;
    } else {
      // A free run ends at the first non-free region; its length is that region's base minus the
      // run's start.
      if (inFree) largestFree = std::max<uint64_t>(largestFree, reinterpret_cast<uintptr_t>(info.BaseAddress) - freeStart);
      inFree = false;
      if (info.State == MEM_COMMIT) {
        if (info.AllocationBase != lastBase) {
          lastBase = info.AllocationBase;
          char name[MAX_PATH];
          isModule = GetModuleFileNameA(static_cast<HMODULE>(const_cast<void*>(info.AllocationBase)), name, MAX_PATH) != 0;
        }
        if (!isModule) allocated += static_cast<int64_t>(info.RegionSize);
      }
    }
    const uintptr_t next = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    // The walk stops when VirtualQuery fails past the top of user space, or when base plus size
    // wraps to an address not above the current one.
    if (next <= address) break;
    address = next;
  }
  // A free run still open at the end reaches up to the last address the walk tried.
  if (inFree) largestFree = std::max<uint64_t>(largestFree, uint64_t{address} - freeStart);
}

// Whether the command line holds more than the program name.
bool HasArguments() {
  const std::u16string line = FromW(GetCommandLineW());
  size_t i = 0;
  while (i < line.size() && line[i] == u' ') ++i;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    if (line[i] == u'"') quoted = !quoted;
    else if (line[i] == u' ' && !quoted) break;
  }
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  return i < line.size();
}

std::u16string FileTime(const std::u16string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(W(path), &data);
  if (find == INVALID_HANDLE_VALUE) return {};
  // Only the entry's last write time is needed, so the search handle is closed at once.
  FindClose(find);
  FILETIME local;
  SYSTEMTIME t;
  // The write time is turned into local time before its fields are formatted.
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &t)) return {};
  return HeaderFileTimeText(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
}

std::u16string CompiledWith(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  // Stays 2 when the module's headers cannot be read, so an unreadable image is reported with the
  // first text.
  uint8_t linkerMajor = 2;
  MEMORY_BASIC_INFORMATION info;
  if (base && VirtualQuery(base, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // Only an offset inside the first 4096 bytes is followed to the NT headers.
    if (dos->e_magic == IMAGE_DOS_SIGNATURE && dos->e_lfanew > 0 && dos->e_lfanew < 4096) {
      const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
      // MajorLinkerVersion sits at the same offset in the 32-bit and 64-bit optional headers, so
      // reading it through the 32-bit layout works for both.
      if (nt->Signature == IMAGE_NT_SIGNATURE) linkerMajor = nt->OptionalHeader.MajorLinkerVersion;
    }
  }
  return linkerMajor == 2 ? u"GCC (mingw-w64), GNU ld" : u"other compiler and linker";
}

void BuildHeaderItems(TIFaxorException& report) {
  TItems items;
  items.reserve(64);
  const HMODULE exe = GetModuleHandleW(nullptr);
  // The report's own module is described when it names one; otherwise the executable is.
  HMODULE module = reinterpret_cast<HMODULE>(report.Module());
  if (module == nullptr) module = exe;
  Step(items, u"date/time", [&] { return HeaderDateTimeText(report.Time()); });
  Step(items, u"computer name", [] { return ComputerName(); });
  Step(items, u"wts client name", [] { return WtsClientName(); });
  Step(items, u"user name", [] { return UserName(); });
  Step(items, u"registered owner", [] { return RegisteredOwner(); });
  Step(items, u"operating system", [] {
    const TOS os = GetOsInfo();
    return os.description.empty() ? std::u16string() : os.description + u" build " + DecText(os.build);
  });
  Step(items, u"system language", [] { return SystemLanguage(); });
  Step(items, u"system up time", [] {
    int64_t seconds = 0;
    return PerformanceSeconds(seconds) ? DurationText(seconds) : std::u16string();
  });
  Step(items, u"program up time", [] { return ProgramUpTime(); });
  {
    std::pair<std::u16string, std::u16string> processor;
    // The processor item has its own guard instead of Step because its label, from ProcessorLabel,
    // depends on the count found together with the value.
    if (GuardedRun([&] { processor = Processor(); })) items.emplace_back(std::move(processor));
  }
  Step(items, u"physical memory", [] { return PhysicalMemory(); });
  Step(items, u"system resources", [] {
    // System resources are read only on the 9x family; on NT the value is empty, but the line is
    // still added.
    return NtFamily() ? std::u16string() : SystemResourcesText(FreeSystemResources(1), FreeSystemResources(2));
  });
  Step(items, u"free disk space", [] { return FreeDiskSpace(); });
  Step(items, u"display mode", [] { return DisplayMode(); });
  Step(items, u"process id", [] { return HexText(GetCurrentProcessId()); });
  int64_t allocated = 0;
  uint64_t largestFree = 0;
  // Memory is walked once under one guard; both lines below use its result, and when the walk
  // faulted both get empty values.
  const bool memoryKnown = GuardedRun([&] { ProcessMemory(allocated, largestFree); });
  Step(items, u"allocated memory", [&] { return memoryKnown ? SizeText(allocated) : std::u16string(); });
  Step(items, u"largest free block", [&] {
    return memoryKnown ? SizeText(static_cast<int64_t>(largestFree)) : std::u16string();
  });
  Step(items, u"command line", [] { return HasArguments() ? FromW(GetCommandLineW()) : std::u16string(); });
  const std::u16string exePath = ModuleFileName(nullptr);
  Step(items, u"executable", [&] { return FileNameOf(exePath); });
  const std::u16string modulePath = ModuleFileName(module);
  // Left empty when the described module is the executable, which already has its own line.
  Step(items, u"current module", [&] { return module == exe ? std::u16string() : FileNameOf(modulePath); });
  // The described module: the one carrying the framework.
  const bool described = module == exe;
  // The label says "exec." when the module is the executable and "module" otherwise.
  Step(items, described ? u"exec. date/time" : u"module date/time", [&] { return FileTime(modulePath); });
  Step(items, u"version", [&] {
    // Without a readable file time for the module no version is given; otherwise a version from
    // the module's settings wins over the file's version resource.
    if (FileTime(modulePath).empty()) return std::u16string();
    std::u16string version;
    if (auto settings = report.ModuleSettings()) version = settings->VersionVar();
    return version.empty() ? FileVersionText(modulePath) : version;
  });
  Step(items, u"bde version", [] {
    HMODULE bde = GetModuleHandleW(L"idapi32.dll");
    return bde ? FileVersionText(ModuleFileName(bde)) : std::u16string();
  });
  Step(items, u"compiled with", [&] { return CompiledWith(module); });
  Step(items, u"Faxor version", [] { return std::u16string(u"4.0.9"); });
  // Header plug-ins (those without a section of their own) add their lines here, after the
  // built-in items and before the crc line.
  AddPluginHeaderItems(report, items);
  // Index the "callstack crc" line will have, taken before it is appended.
  const int32_t beforeCrc = static_cast<int32_t>(items.size());
  // The crc line is a placeholder whose text is filled in later.
  items.emplace_back(u"callstack crc", u"will be calculated soon");
  // Every header build takes the next process-wide number, so rebuilding a header gives a new
  // number.
  items.emplace_back(u"exception number", DecText(NextExceptionNumber()));
  // A frozen report has no exception class; its message line comes from the frozen text instead.
  if (report.GetExceptType() != etFrozen) {
    Step(items, u"exception class", [&] { return report.GetExceptClass(); });
    Step(items, u"exception message", [&] {
      const std::u16string message = report.GetExceptMessage();
      // A message that only repeats the class name is left empty; any other is normalised by
      // HeaderMessageText.
      return message == report.GetExceptClass() ? std::u16string() : HeaderMessageText(message);
    });
  } else {
    Step(items, u"exception message", [&] { return report.GetFrozenMsg(); });
  }
  std::shared_ptr<IFaxorFields> header = report.GetBugReportHeader();
  // Without a header list nothing is written, though the exception number has already been drawn.
  if (!header) return;
  // All lines are set between one Lock and Unlock pair rather than locking per line.
  header->Lock();
  for (const auto& [label, value] : items) header->SetContent(label, value);
  header->Unlock();
  // Items added later by name go among the lines before "callstack crc".
  if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(header.get())) ex->SetAddIndex(beforeCrc - 1);
}

}  // namespace

// Each item has a guard of its own; the whole has one too, so that a fault
// outside the items still finishes the header for those who wait for it.
void BuildReportHeader(TIFaxorException& report) {
  GuardedRun([&] { BuildHeaderItems(report); });
}

