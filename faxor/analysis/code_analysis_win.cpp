/*
 * Binds the analysis interfaces to the running process itself. TProcessMemory reads and queries
 * the process's own address space. TProcessSymbols answers procedure names, lines, module file
 * names and the main module from inside the process. OwnRuntimeRoutines collects the addresses of
 * routines that end the process or thread or throw. RegisterCodeAnalysis runs at start-up: it
 * caches the error-87 text, makes those routines the defaults and installs ListOwnFunction as the
 * disassembly hook, which lists code through the two never-destroyed singletons.
 */
#include "faxor/analysis/code_analysis_win.h"

#include <windows.h>

#include <cstdlib>
#include <cxxabi.h>
#include <atomic>
#include <exception>
#include <string>

#include "faxor/analysis/disassembly_hook.h"
#include "faxor/analysis/safe_read_win.h"
#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/handling/terminate_win.h"
#include "support/never_destroyed.h"
#include "support/text_win.h"

namespace {

TAddr AddressOf(const void* p) { return TAddr(reinterpret_cast<uintptr_t>(p)); }

// (Made at start-up, never destroyed: reports are made while the program
// exits too, and a first use then must not register an exit handler.)
constinit const TNeverDestroyed<TProcessMemory> ownMemory;
constinit const TNeverDestroyed<TProcessSymbols> ownSymbols;
// The system's text of error 87, read at start-up (state 2: read).
constinit TNeverDestroyed<std::string> notCommittedText;
// 0 means unread, 1 means RegisterCodeAnalysis is reading it, and 2 means read. ErrorText uses the
// cached string only in state 2, so it never sees a half-written string.
std::atomic<int> notCommittedTextState{0};

template <class T>
TAddr FunctionAddress(T* f) {
  return TAddr(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(f)));
}

// Yields 0 when the module is not loaded, or when GetProcAddress finds nothing, so absent routines
// become zero entries in the lists.
TAddr ProcAddress(const char* module, const char* name) {
  HMODULE h = GetModuleHandleA(module);
  return h ? FunctionAddress(GetProcAddress(h, name)) : 0;
}

// Matches the hook's signature. The function info is discarded, and because no routines are
// passed, ListFunction falls back to the default runtime routines.
bool ListOwnFunction(TAddr function, TAddr crashAddr, bool autoDelimiters, int maxLines, std::string& text) {
  TFunctionInfo info;
  return ListFunction(OwnProcessMemory(), function, text, crashAddr, info, autoDelimiters, maxLines,
                      &OwnProcessSymbols());
}

}  // namespace

bool TProcessMemory::Read(TAddr addr, void* dest, uint32_t len) const {
  if (len == 0) return true;
  // Addresses are 32-bit. A range running past 4 GiB is refused rather than wrapped: for example,
  // addr 0xFFFFFFF0 with len 0x20. Address 0 is never read.
  if (addr == 0 || uint64_t(addr) + len > 0x100000000ull) return false;
  return SafeRead(reinterpret_cast<const void*>(uintptr_t(addr)), dest, len, Snapshot);
}

bool TProcessMemory::QueryRegion(TAddr addr, TRegionInfo& info) const {
  info = TRegionInfo{};
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(addr)), &mbi, sizeof mbi) == 0) return false;
  info.Committed = mbi.State == MEM_COMMIT;
  info.Base = AddressOf(mbi.BaseAddress);
  info.Size = uint32_t(mbi.RegionSize);
  info.AllocationBase = AddressOf(mbi.AllocationBase);
  return true;
}

std::string TProcessMemory::ErrorText(uint32_t code) const {
  // Until registration has finished (state 0 or 1), the text is fetched from the system on each
  // call.
  if (code == kErrorNotCommitted && notCommittedTextState.load(std::memory_order_acquire) == 2) return *notCommittedText;
  return ErrorTextA(code);
}

const TProcessMemory& OwnProcessMemory() { return *ownMemory; }

// The listing is 8-bit text: names keep their code units below 256.
std::string TProcessSymbols::ProcNameOfAddress(TAddr addr) const {
  if (addr == 0) return {};
  const std::u16string name = ::ProcNameOfAddress(reinterpret_cast<const void*>(uintptr_t(addr)));
  std::string out;
  out.reserve(name.size());
  // Each UTF-16 unit above 255 becomes '?': U+00E9 is kept, but a Cyrillic letter is replaced, and
  // a surrogate pair turns into two '?'.
  for (char16_t c : name) out += c < 256 ? char(c) : '?';
  return out;
}

uint32_t TProcessSymbols::LineOfAddress(TAddr addr) const {
  if (addr == 0) return 0;
  int32_t line = 0;
  uint32_t rangeStart = 0, rangeEnd = 0;
  ::LineOfAddress(reinterpret_cast<const void*>(uintptr_t(addr)), line, rangeStart, rangeEnd);
  // A failed lookup or a non-positive line reads as 0, meaning no line. The returned range bounds
  // are not used.
  return line > 0 ? uint32_t(line) : 0;
}

std::string TProcessSymbols::ModuleFileName(TAddr base) const {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(uintptr_t(base)), path, MAX_PATH);
  // A zero return or a path that filled the whole buffer gives an empty name, which callers treat
  // as unknown.
  if (n == 0 || n >= MAX_PATH) return {};
  std::string name(path, n);
  const size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

TAddr TProcessSymbols::MainModule() const { return AddressOf(GetModuleHandleW(nullptr)); }

const TProcessSymbols& OwnProcessSymbols() { return *ownSymbols; }

TRuntimeRoutines OwnRuntimeRoutines() {
  TRuntimeRoutines r;
  // Taking the address through a typed local fixes which std::terminate the pointer names.
  void (*terminate)() noexcept = &std::terminate;
  // Each list ends with a 0 entry. Routines of a module that is not loaded also appear as 0.
  r.Halt = {FunctionAddress(&TerminateApplication),
            ProcAddress("kernel32.dll", "ExitProcess"),
            ProcAddress("kernel32.dll", "ExitThread"),
            ProcAddress("msvcrt.dll", "abort"),
            ProcAddress("msvcrt.dll", "exit"),
            ProcAddress("msvcrt.dll", "_exit"),
            FunctionAddress(terminate),
            0};
  r.Throw = {FunctionAddress(&__cxxabiv1::__cxa_throw), FunctionAddress(&__cxxabiv1::__cxa_rethrow),
             ProcAddress("msvcrt.dll", "_CxxThrowException"), 0};
  return r;
}

void RegisterCodeAnalysis() {
  int unread = 0;
  // Only the first call reads the text. Later calls skip the read but still set the defaults and
  // the hook again.
  if (notCommittedTextState.compare_exchange_strong(unread, 1, std::memory_order_acq_rel)) {
    *notCommittedText = ErrorTextA(kErrorNotCommitted);
    notCommittedTextState.store(2, std::memory_order_release);
  }
  SetDefaultRuntimeRoutines(OwnRuntimeRoutines());
  SetDisassemblyHook(&ListOwnFunction);
}
