/*
 * Gathers facts about the running Windows system and its files. GetOsInfo builds the operating
 * system record from SystemFacts and DescribeOs and keeps it in a never-destroyed slot guarded by
 * osLock. The short and long path helpers convert each path component through FindFirstFileW, and
 * FileVersionText reads a file's version resource. MethodThunk builds a small executable stub that
 * inserts an object pointer as the first stack argument before jumping to a method. The
 * window-creation wrappers save the x87 FPU control word before the call and reload it afterwards.
 */
#include "support/system_win.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/held_locks.h"
#include "support/never_destroyed.h"

namespace {

// Kept per process; every thread computes the same record.
std::mutex osLock;
constinit TNeverDestroyed<TOS> keptOs;  // (read by reports made while the program exits)

TOsFacts SystemFacts() {
  TOsFacts facts;
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof(plain);
  const OSVERSIONINFOW* info = nullptr;
  // OSVERSIONINFOEXW begins with the OSVERSIONINFOW fields, so the cast pointer serves both. If
  // the extended query fails, the plain structure is tried.
  if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
    info = reinterpret_cast<const OSVERSIONINFOW*>(&extended);
    facts.extended = true;
    facts.productType = extended.wProductType;
    facts.spMajor = extended.wServicePackMajor;
  } else if (GetVersionExW(&plain)) {
    info = &plain;
  }
  if (!info) return facts;
  facts.platformId = info->dwPlatformId;
  facts.major = info->dwMajorVersion;
  facts.minor = info->dwMinorVersion;
  facts.build = info->dwBuildNumber;
  facts.spStr = FromWide(info->szCSDVersion);
  using NativeInfo = void(WINAPI*)(SYSTEM_INFO*);
  // GetNativeSystemInfo is looked up at run time. When it is absent, x64 stays as TOsFacts
  // initialised it.
  if (auto native = reinterpret_cast<NativeInfo>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo")))) {
    SYSTEM_INFO system{};
    native(&system);
    facts.x64 = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  }
  facts.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
  facts.tabletPc = GetSystemMetrics(SM_TABLETPC) != 0;
  facts.starter = GetSystemMetrics(SM_STARTER) != 0;
  facts.mediaCenter = GetSystemMetrics(SM_MEDIACENTER) != 0;
  return facts;
}

// The name FindFirstFile gives for a path (the alternate 8.3 name when
// asked and present); empty when nothing is found.
std::u16string FoundName(const std::u16string& path, bool alternate) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(path), &data);
  if (find == INVALID_HANDLE_VALUE) return {};
  FindClose(find);
  if (alternate && data.cAlternateFileName[0]) return FromWide(data.cAlternateFileName);
  return FromWide(data.cFileName);
}

bool HasWildcard(const std::u16string& text) {
  return text.find_first_of(u"*?") != std::u16string::npos;
}

}  // namespace

TOS GetOsInfo() {
  {
    TLockHold<std::mutex> hold(osLock);
    // A non-empty description marks the record as filled. The lock is not held during DescribeOs,
    // so concurrent first callers may each compute and store it.
    if (!keptOs->description.empty()) return *keptOs;
  }
  const TOS os = DescribeOs(SystemFacts());
  TLockHold<std::mutex> hold(osLock);
  *keptOs = os;
  return os;
}

unsigned FreeSystemResources(unsigned) {
  // Only the 16-bit USER of Windows 9x counts resources in percent; this
  // program does not load there.
  return 0;
}

std::u16string FileVersionText(const std::u16string& fileName) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(WideText(fileName), &ignored);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(WideText(fileName), 0, size, block.data())) return {};
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed &&
      length >= sizeof(VS_FIXEDFILEINFO) && (fixed->dwFileVersionMS || fixed->dwFileVersionLS))
    return DecText(fixed->dwFileVersionMS >> 16) + u"." + DecText(fixed->dwFileVersionMS & 0xFFFF) +
           u"." + DecText(fixed->dwFileVersionLS >> 16) + u"." +
           DecText(fixed->dwFileVersionLS & 0xFFFF);
  DWORD* translation = nullptr;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      !translation || length < 4)
    return {};
  wchar_t key[64];
  // The translation DWORD holds the language in its low word and the code page in its high word.
  // Swapping them forms the key, e.g. 0x04B00409 gives "040904b0".
  const DWORD languageAndPage = ((*translation & 0xFFFF) << 16) | (*translation >> 16);
  wsprintfW(key, L"\\StringFileInfo\\%08lx\\FileVersion", languageAndPage);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length) || !value)
    return {};
  return TrimText(FromWide(value, length));
}

std::u16string ShortPathOf(const std::u16string& path) {
  return ConvertPathComponents(path, [](const std::u16string& upTo, const std::u16string& component) {
    // Components with wildcards are kept as given. A component that FindFirstFileW cannot find is
    // also kept.
    if (HasWildcard(component)) return component;
    const std::u16string found = FoundName(upTo, true);
    return found.empty() ? component : found;
  });
}

std::u16string LongPathOf(const std::u16string& path) {
  return ConvertPathComponents(path, [](const std::u16string& upTo, const std::u16string& component) {
    // Only components containing '~' are looked up, since only those can be short names.
    if (HasWildcard(component) || component.find(u'~') == std::u16string::npos) return component;
    const std::u16string found = FoundName(upTo, false);
    return found.empty() ? component : found;
  });
}

uint32_t TickDiff(uint32_t start) { return TickDiffOf(GetTickCount(), start); }

void* MethodThunk(const void* object, const void* method) {
  // The stub is 17 bytes: 13 of code and a 4-byte slot holding the target, which the indirect jmp
  // reads. The caller releases it with FreeMethodThunk.
  auto* code = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 17, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (!code) return nullptr;
  const uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
  const uint32_t target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(method));
  const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + 13));
  code[0] = 0x58;  // pop eax: the return address
  code[1] = 0x68;  // push object
  memcpy(code + 2, &self, 4);
  // The stack changes from [return, arguments] to [return, object, arguments], so the method
  // receives the object as its first stack argument.
  code[6] = 0x50;  // push eax: the return address again
  code[7] = 0xFF;  // jmp [slot]
  code[8] = 0x25;
  memcpy(code + 9, &slot, 4);
  memcpy(code + 13, &target, 4);
  // The instruction cache is flushed so the freshly written bytes are executed rather than stale
  // ones.
  FlushInstructionCache(GetCurrentProcess(), code, 17);
  return code;
}

void FreeMethodThunk(void* thunk) {
  if (thunk) VirtualFree(thunk, 0, MEM_RELEASE);
}

namespace {

template <typename Create>
HWND KeepingFpuControl(Create create) {
  // fnstcw stores the control word and fldcw reloads it after create returns, whatever the call
  // left there.
  uint16_t control;
  asm volatile("fnstcw %0" : "=m"(control));
  HWND window = create();
  asm volatile("fldcw %0" : : "m"(control));
  return window;
}

}  // namespace

HWND CreateWindowExAKeepFpu(DWORD exStyle, const char* className, const char* title, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, void* param) {
  return KeepingFpuControl([&] {
    return CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu,
                           instance, param);
  });
}

HWND CreateWindowExWKeepFpu(DWORD exStyle, const wchar_t* className, const wchar_t* title,
                            DWORD style, int x, int y, int width, int height, HWND parent,
                            HMENU menu, HINSTANCE instance, void* param) {
  return KeepingFpuControl([&] {
    return CreateWindowExW(exStyle, className, title, style, x, y, width, height, parent, menu,
                           instance, param);
  });
}
