// A PDB read through the debug-help library beside the framework's own
// module: its line records give the units and lines, its functions and
// public symbols the procedures. The library is not safe for concurrent
// use; every use holds the process-wide mutex "FaxorDbgHelp", waited for
// with a time-out so that a hung process cannot block everyone's reports.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "support/files_win.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/held_locks.h"

namespace {

constexpr DWORD64 kLoadBase = 0x80000000;
constexpr DWORD kMutexWait = 10000;  // ms
constexpr ULONG kTagFunction = 5, kTagPublicSymbol = 10;

// The line records are enumerated through the 8-bit entry point: the wide
// one is missing or aborts the process in some versions of the library.
using TSymInitializeW = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
using TSymCleanup = BOOL(WINAPI*)(HANDLE);
using TSymLoadModuleExW = DWORD64(WINAPI*)(HANDLE, HANDLE, PCWSTR, PCWSTR, DWORD64, DWORD,
                                           PMODLOAD_DATA, DWORD);
using TSymUnloadModule64 = BOOL(WINAPI*)(HANDLE, DWORD64);
using TSymGetModuleInfoW64 = BOOL(WINAPI*)(HANDLE, DWORD64, PIMAGEHLP_MODULEW64);
using TSymEnumSymbolsW = BOOL(WINAPI*)(HANDLE, ULONG64, PCWSTR, PSYM_ENUMERATESYMBOLS_CALLBACKW, PVOID);
using TSymEnumLines = BOOL(WINAPI*)(HANDLE, ULONG64, PCSTR, PCSTR, PSYM_ENUMLINES_CALLBACK, PVOID);
using TSymGetOptions = DWORD(WINAPI*)();
using TSymSetOptions = DWORD(WINAPI*)(DWORD);

struct TDbgHelp {
  bool ok = false;
  TSymInitializeW SymInitializeW = nullptr;
  TSymCleanup SymCleanup = nullptr;
  TSymLoadModuleExW SymLoadModuleExW = nullptr;
  TSymUnloadModule64 SymUnloadModule64 = nullptr;
  TSymGetModuleInfoW64 SymGetModuleInfoW64 = nullptr;
  TSymEnumSymbolsW SymEnumSymbolsW = nullptr;
  TSymEnumLines SymEnumLines = nullptr;
  TSymGetOptions SymGetOptions = nullptr;
  TSymSetOptions SymSetOptions = nullptr;
};

template <typename T>
bool Find(HMODULE library, const char* name, T& to) {
  to = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return to != nullptr;
}

// Loaded from the directory of the module holding this code (not the
// system copy) and never unloaded; once found, kept for the process.
TDbgHelp LoadDbgHelp();

TDbgHelp DbgHelp() {
  static std::mutex lock;
  static TDbgHelp help;
  TLockHold<std::mutex> hold(lock);
  if (!help.ok) help = LoadDbgHelp();
  return help;
}

TDbgHelp LoadDbgHelp() {
  TDbgHelp h;
  HMODULE own = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&DbgHelp), &own))
    return h;
  std::u16string path = ModulePath(own);
  const size_t slash = path.find_last_of(u"\\/");
  if (path.empty() || slash == std::u16string::npos) return h;
  path = path.substr(0, slash + 1) + u"dbghelp.dll";
  HMODULE library = LoadLibraryW(WideText(path));
  if (!library) return h;
  h.ok = Find(library, "SymInitializeW", h.SymInitializeW) && Find(library, "SymCleanup", h.SymCleanup) &&
         Find(library, "SymLoadModuleExW", h.SymLoadModuleExW) &&
         Find(library, "SymUnloadModule64", h.SymUnloadModule64) &&
         Find(library, "SymGetModuleInfoW64", h.SymGetModuleInfoW64) &&
         Find(library, "SymEnumSymbolsW", h.SymEnumSymbolsW) && Find(library, "SymEnumLines", h.SymEnumLines) &&
         Find(library, "SymGetOptions", h.SymGetOptions) && Find(library, "SymSetOptions", h.SymSetOptions);
  return h;
}

// Holds the process-wide mutex; owns() false when the wait timed out.
class TDbgHelpLock {
 public:
  TDbgHelpLock() : mutex_(CreateMutexW(nullptr, FALSE, L"FaxorDbgHelp")) {
    if (!mutex_) return;
    const DWORD r = WaitForSingleObject(mutex_, kMutexWait);
    owns_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  ~TDbgHelpLock() {
    if (owns_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  TDbgHelpLock(const TDbgHelpLock&) = delete;
  TDbgHelpLock& operator=(const TDbgHelpLock&) = delete;
  bool owns() const { return owns_; }

 private:
  HANDLE mutex_;
  bool owns_ = false;
};

std::u16string WithoutFolder(const std::u16string& name) {
  const size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

struct TLineWalk {
  TMapFile* table = nullptr;
  bool any = false;
  DWORD64 lastAddress = 0;
  DWORD lastLine = 0;
  std::u16string lastFile;
};

BOOL CALLBACK OnLine(PSRCCODEINFO info, PVOID context) {
  auto& walk = *static_cast<TLineWalk*>(context);
  TMapFile& t = *walk.table;
  try {
    const std::u16string file = TextOfAnsi(std::string_view(info->FileName, strnlen(info->FileName, MAX_PATH + 1)));
    const uint32_t rel = static_cast<uint32_t>(info->Address - kLoadBase) - t.CorrectBase();
    if (!walk.any || info->Address < walk.lastAddress || info->LineNumber < walk.lastLine ||
        !TextEquals(file, walk.lastFile))
      t.AppendSegment(true, true, false, false, WithoutFolder(file), 1, rel);
    walk.any = true;
    walk.lastAddress = info->Address;
    walk.lastLine = info->LineNumber;
    walk.lastFile = file;
    t.AppendLine(static_cast<int32_t>(info->LineNumber), rel + t.BaseOfCode(), false);
  } catch (...) {
  }
  return TRUE;
}

struct TSymbol {
  bool function;
  uint32_t address;
  std::u16string name;
};

BOOL CALLBACK OnSymbol(PSYMBOL_INFOW info, ULONG, PVOID context) {
  auto& symbols = *static_cast<std::vector<TSymbol>*>(context);
  try {
    if (info->Tag == kTagFunction || info->Tag == kTagPublicSymbol) {
      const size_t length = wcsnlen(info->Name, info->NameLen ? info->NameLen : info->MaxNameLen);
      symbols.push_back({info->Tag == kTagFunction, static_cast<uint32_t>(info->Address - kLoadBase),
                         FromWide(info->Name, length)});
    }
  } catch (...) {
  }
  return TRUE;
}

// Reads the module loaded at kLoadBase; true when its symbols were enumerated.
bool ReadLoaded(const TDbgHelp& h, HANDLE process, TMapFile& table) {
  std::vector<unsigned char> info(4096);
  auto* module = reinterpret_cast<IMAGEHLP_MODULEW64*>(info.data());
  module->SizeOfStruct = 3248;
  if (!h.SymGetModuleInfoW64(process, kLoadBase, module)) return false;

  TLineWalk walk;
  walk.table = &table;
  h.SymEnumLines(process, kLoadBase, nullptr, nullptr, OnLine, &walk);
  if (table.Segments().empty()) return false;
  table.SortSegmentTable();
  table.MergeSegments(false);
  table.StretchLastCodeSegment();
  std::vector<TSymbol> symbols;
  if (!h.SymEnumSymbolsW(process, kLoadBase, L"*", OnSymbol, &symbols)) return false;
  // A function's debug record and its linker symbol share the address: the
  // function's name wins (no decoration).
  std::unordered_set<uint32_t> functions;
  for (const TSymbol& s : symbols)
    if (s.function) functions.insert(s.address);
  for (const TSymbol& s : symbols) {
    if (!s.function && functions.count(s.address)) continue;
    table.AppendPublic(true, s.name, false, s.address - table.CorrectBase());
  }
  table.SortPublicTable();
  return true;
}

}  // namespace

bool ReadPdbThroughDbgHelp(TMapFile& table, const std::u16string& pdbPath) {
  try {
    // Most modules have no PDB: then the library is not even loaded.
    if (GetFileAttributesW(WideText(pdbPath)) == INVALID_FILE_ATTRIBUTES) return false;
    const TDbgHelp h = DbgHelp();
    if (!h.ok) return false;
    TDbgHelpLock lock;
    if (!lock.owns()) return false;
    HANDLE process = GetCurrentProcess();
    if (!h.SymInitializeW(process, nullptr, FALSE)) return false;
    // Lines are read only with this option; the caller's options come back.
    const DWORD options = h.SymGetOptions();
    h.SymSetOptions(options | SYMOPT_LOAD_LINES);
    bool ok = false;
    // The PDB itself first; some versions of the library read a PDB only
    // through its executable, so that is tried next.
    for (const std::u16string& path : {pdbPath, table.MapFileName()}) {
      if (path.empty()) continue;
      if (h.SymLoadModuleExW(process, nullptr, WideText(path), nullptr, kLoadBase, 0, nullptr, 0) != kLoadBase)
        continue;
      ok = ReadLoaded(h, process, table);
      h.SymUnloadModule64(process, kLoadBase);
      if (ok) break;
      table.ClearTables();
    }
    h.SymSetOptions(options);
    h.SymCleanup(process);
    return ok;
  } catch (...) {
    return false;
  }
}
