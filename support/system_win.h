// The running system: its description, file versions, short and long path
// forms, and small helpers around windows and timing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "support/os_info.h"

// The running system, computed once per process (again while the kept
// description is empty).
TOS GetOsInfo();

// Security attributes that let everyone open a named kernel object of the
// process; handles are not inherited.
struct TOpenSecurity {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
  TOpenSecurity() {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    attributes = {sizeof(attributes), &descriptor, FALSE};
  }
  TOpenSecurity(const TOpenSecurity&) = delete;
  TOpenSecurity& operator=(const TOpenSecurity&) = delete;
};

// Free GDI (1) or USER (2) resources in percent; 0 on NT-family systems.
unsigned FreeSystemResources(unsigned kind);

// The version of a file as "major.minor.release.build" from its fixed
// version information, or the trimmed FileVersion string of its first
// translation when the fixed version is zero; empty without either.
std::u16string FileVersionText(const std::u16string& fileName);

// A path with every component after its root in the 8.3 form (ShortPathOf)
// or, for components holding '~', in the long form (LongPathOf); components
// that do not exist or hold wildcards stay. Relative paths are returned as
// given.
std::u16string ShortPathOf(const std::u16string& path);
std::u16string LongPathOf(const std::u16string& path);

// Milliseconds since start by GetTickCount, across one wrap-around of the
// counter.
inline uint32_t TickDiffOf(uint32_t now, uint32_t start) {
  return now >= start ? now - start : now - start - 1;
}
uint32_t TickDiff(uint32_t start);

// A plain stdcall procedure that calls method(object, its arguments...):
// 17 bytes of executable memory, freed with FreeMethodThunk.
void* MethodThunk(const void* object, const void* method);
void FreeMethodThunk(void* thunk);

// Window creation for the framework: the floating-point control word is
// saved before and restored after the call (window procedures of other
// code may change it).
HWND CreateWindowExAKeepFpu(DWORD exStyle, const char* className, const char* title, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, void* param);
HWND CreateWindowExWKeepFpu(DWORD exStyle, const wchar_t* className, const wchar_t* title,
                            DWORD style, int x, int y, int width, int height, HWND parent,
                            HMENU menu, HINSTANCE instance, void* param);
