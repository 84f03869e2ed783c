// A stand-in for the debug-help library, put beside a test program as
// dbghelp.dll: it serves a fixed module (two files, three symbols) for the
// cases that the system's library cannot show. Like the real library it
// gives lines only with SYMOPT_LOAD_LINES and refuses to load a .pdb path
// directly; its wide line enumeration ends the process, as a stub of the
// real one does.
#include <windows.h>
// The header's own (imported) declarations are renamed out of the way.
#define SymGetOptions Header_SymGetOptions
#define SymSetOptions Header_SymSetOptions
#define SymInitializeW Header_SymInitializeW
#define SymCleanup Header_SymCleanup
#define SymLoadModuleExW Header_SymLoadModuleExW
#define SymUnloadModule64 Header_SymUnloadModule64
#define SymGetModuleInfoW64 Header_SymGetModuleInfoW64
#define SymEnumLines Header_SymEnumLines
#define SymEnumLinesW Header_SymEnumLinesW
#define SymEnumSymbolsW Header_SymEnumSymbolsW
#include <dbghelp.h>
#undef SymGetOptions
#undef SymSetOptions
#undef SymInitializeW
#undef SymCleanup
#undef SymLoadModuleExW
#undef SymUnloadModule64
#undef SymGetModuleInfoW64
#undef SymEnumLines
#undef SymEnumLinesW
#undef SymEnumSymbolsW

#include <cstring>
#include <cwchar>

namespace {

DWORD gOptions = 0;
DWORD64 gBase = 0;

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI SymGetOptions() { return gOptions; }
__declspec(dllexport) DWORD WINAPI SymSetOptions(DWORD options) {
  gOptions = options;
  return gOptions;
}
__declspec(dllexport) BOOL WINAPI SymInitializeW(HANDLE, PCWSTR, BOOL) { return TRUE; }
__declspec(dllexport) BOOL WINAPI SymCleanup(HANDLE) { return TRUE; }
__declspec(dllexport) DWORD64 WINAPI SymLoadModuleExW(HANDLE, HANDLE, PCWSTR image, PCWSTR, DWORD64 base, DWORD,
                                                      PMODLOAD_DATA, DWORD) {
  const size_t n = image ? wcslen(image) : 0;
  if (n < 4 || _wcsicmp(image + n - 4, L".exe") != 0) return 0;
  gBase = base;
  return base;
}
__declspec(dllexport) BOOL WINAPI SymUnloadModule64(HANDLE, DWORD64) {
  gBase = 0;
  return TRUE;
}
__declspec(dllexport) BOOL WINAPI SymGetModuleInfoW64(HANDLE, DWORD64 base, PIMAGEHLP_MODULEW64 info) {
  return base == gBase && gBase != 0 && info && info->SizeOfStruct <= sizeof(IMAGEHLP_MODULEW64);
}
__declspec(dllexport) BOOL WINAPI SymEnumLines(HANDLE, ULONG64 base, PCSTR, PCSTR, PSYM_ENUMLINES_CALLBACK callback,
                                               PVOID context) {
  if (base != gBase || gBase == 0) return FALSE;
  if (!(gOptions & SYMOPT_LOAD_LINES)) return TRUE;  // no lines without the option
  struct TLine {
    const char* file;
    DWORD line;
    DWORD offset;
  };
  static const TLine lines[] = {
      {"C:\\src\\alpha.c", 10, 0x1010}, {"C:\\src\\alpha.c", 11, 0x1018},
      {"C:\\src\\alpha.c", 12, 0x1020}, {"C:\\src\\beta.c", 30, 0x1040},
      {"C:\\src\\beta.c", 31, 0x1048},
  };
  for (const TLine& l : lines) {
    SRCCODEINFO info{};
    info.SizeOfStruct = sizeof(info);
    info.ModBase = base;
    std::strcpy(info.FileName, l.file);
    info.LineNumber = l.line;
    info.Address = base + l.offset;
    if (!callback(&info, context)) break;
  }
  return TRUE;
}
__declspec(dllexport) BOOL WINAPI SymEnumLinesW(HANDLE, ULONG64, PCWSTR, PCWSTR, PSYM_ENUMLINES_CALLBACKW, PVOID) {
  ExitProcess(3);
}
__declspec(dllexport) BOOL WINAPI SymEnumSymbolsW(HANDLE, ULONG64 base, PCWSTR, PSYM_ENUMERATESYMBOLS_CALLBACKW callback,
                                                  PVOID context) {
  if (base != gBase || gBase == 0) return FALSE;
  struct TSym {
    const wchar_t* name;
    ULONG tag;
    DWORD offset;
  };
  static const TSym symbols[] = {
      {L"_Alpha", 10, 0x1010}, {L"Alpha", 5, 0x1010}, {L"_Beta", 10, 0x1040}, {L"gCount", 7, 0x3000}};
  for (const TSym& s : symbols) {
    alignas(SYMBOL_INFOW) unsigned char buffer[sizeof(SYMBOL_INFOW) + 64 * sizeof(wchar_t)] = {};
    auto* info = reinterpret_cast<SYMBOL_INFOW*>(buffer);
    info->SizeOfStruct = sizeof(SYMBOL_INFOW);
    info->MaxNameLen = 64;
    info->NameLen = static_cast<ULONG>(wcslen(s.name));
    wcscpy(info->Name, s.name);
    info->Tag = s.tag;
    info->Address = base + s.offset;
    if (!callback(info, 4, context)) break;
  }
  return TRUE;
}

}  // extern "C"
