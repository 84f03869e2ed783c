/*
 * Checks the Windows system helpers by putting each beside a direct system call or a known result:
 * version resources read through the version API, the OS version record, the short-path API, and
 * the FPU control word read before and after window creation. Some cases run probe programs from
 * VONTRELL_BIN; the OS description test also writes a per-program wine version key in the current
 * user's registry before each run and deletes it afterwards. Temporary folders, window classes and
 * method thunks are released within the test that made them.
 */
#include "support/system_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "process_runner.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The returned folder ends in a backslash so that a bare file name can be appended directly.
std::u16string SystemFolder() {
  wchar_t folder[MAX_PATH];
  GetSystemDirectoryW(folder, MAX_PATH);
  return FromWide(folder) + u"\\";
}

// The version text read straight from the fixed version information.
std::u16string FixedVersion(const std::u16string& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(WideText(file), &ignored);
  // A size of 0 means no version resource or no readable file, and the empty result is what the
  // caller asserts against.
  if (!size) return {};
  std::vector<char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // Querying "\\" yields the root VS_FIXEDFILEINFO block of the version data.
  if (!GetFileVersionInfoW(WideText(file), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))
    return {};
  char text[64];
  // The four 16-bit parts come from the high and low words of the MS then LS fields: MS 0x000A0000
  // and LS 0x4A610001 give "10.0.19041.1".
  wsprintfA(text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
            HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  return WidenLatin1(text);
}

TEST(System, FileVersionsAgreeWithTheSystem) {
  for (const char16_t* name : {u"kernel32.dll", u"user32.dll", u"comctl32.dll", u"shell32.dll",
                               u"version.dll", u"comdlg32.dll"}) {
    const std::u16string file = SystemFolder() + name;
    const std::u16string expected = FixedVersion(file);
    ASSERT_FALSE(expected.empty()) << TextToUtf8(name);
    EXPECT_EQ(FileVersionText(file), expected) << TextToUtf8(name);
  }
  // The test program carries no version information.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // An image without version information and a file that does not exist both give empty text.
  EXPECT_EQ(FileVersionText(FromWide(self)), u"");
  EXPECT_EQ(FileVersionText(u"C:\\no\\such\\file.dll"), u"");
  // A zero fixed version falls back to the trimmed string-table version.
  EXPECT_EQ(FileVersionText(EnvironmentText(u"VONTRELL_BIN") + u"\\version_probe.exe"), u"7.8 beta");
}

TEST(System, OsInfoOfTheRunningSystem) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // The extended structure goes through the base pointer with its own size set, so the service
  // pack fields are filled too.
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  const TOS os = GetOsInfo();
  EXPECT_TRUE(os.winNt);
  EXPECT_EQ(os.major, info.dwMajorVersion);
  EXPECT_EQ(os.minor, info.dwMinorVersion);
  EXPECT_EQ(os.spNo, info.wServicePackMajor);
  // A second call must give the same description.
  EXPECT_EQ(GetOsInfo().description, os.description);
  EXPECT_EQ(FreeSystemResources(1), 0u);
}

// The description under every system wine can pretend to be, through a
// per-program version setting of the prefix for a probe program.
TEST(System, OsDescriptionsOfTheSystemsWineReports) {
  const std::u16string bin = EnvironmentText(u"VONTRELL_BIN");
  ASSERT_FALSE(bin.empty());
  const std::u16string probe = bin + u"\\os_info_probe.exe";
  const wchar_t* key = L"Software\\Wine\\AppDefaults\\os_info_probe.exe";
  struct Case {
    const wchar_t* version;
    const char* description;
  };
  const Case cases[] = {
      {L"winxp", "Windows XP Service Pack 3"},
      {L"win2003", "Windows 2003 Service Pack 2"},
      {L"vista", "Windows Vista Service Pack 2"},
      {L"win2008", "Windows 2008 Service Pack 2"},
      // wine 8 swaps the product types of these two when chosen per program:
      // "win7" reports a server, "win2008r2" a workstation (the prefix's own
      // default, Windows 7, reports a workstation).
      {L"win7", "Windows 2008 R2 Service Pack 1"},
      {L"win2008r2", "Windows 7 Service Pack 1"},
      {L"win8", "Windows 8"},
      // Later systems report 6.2 to programs without a compatibility
      // manifest, as Windows itself does.
      {L"win81", "Windows 8"},
      {L"win10", "Windows 8"},
      {L"win2k", "Windows 2000 Service Pack 4"},
      {L"nt40", "Windows NT 4 Service Pack 6a"},
  };
  HKEY app = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &app,
                            nullptr),
            ERROR_SUCCESS);
  for (const Case& c : cases) {
    // The Version value is rewritten before each run, so every probe start sees the system of its
    // case; the byte size includes the terminating null.
    RegSetValueExW(app, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.version),
                   static_cast<DWORD>((wcslen(c.version) + 1) * sizeof(wchar_t)));
    const ProcessResult result = RunProcess(probe, {});
    EXPECT_EQ(result.output, std::string(c.description) + "\r\n") << c.description;
  }
  RegCloseKey(app);
  // With the key gone, the last run must report the prefix's default system.
  RegDeleteKeyW(HKEY_CURRENT_USER, key);
  EXPECT_EQ(RunProcess(probe, {}).output, "Windows 7 Service Pack 1\r\n");
}

TEST(System, ShortAndLongPathForms) {
  TempFolder temp;
  const std::u16string folder = temp / u"A Long Folder Name";
  ASSERT_TRUE(CreateDirectoryW(WideText(folder), nullptr));
  const std::u16string file = folder + u"\\another long file.text";
  HANDLE created = CreateFileW(WideText(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);

  wchar_t expected[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(WideText(file), expected, MAX_PATH), 0u);
  const std::u16string shortForm = ShortPathOf(file);
  EXPECT_EQ(shortForm, FromWide(expected));
  // A '~' in the result shows that the path was actually shortened and not passed through
  // unchanged.
  EXPECT_NE(shortForm.find(u'~'), std::u16string::npos);
  EXPECT_EQ(LongPathOf(shortForm), LongPathOf(file));
  EXPECT_EQ(FileNameOf(LongPathOf(shortForm)), u"another long file.text");
  // A trailing backslash on the short form does not change the long form.
  EXPECT_EQ(LongPathOf(shortForm + u"\\"), LongPathOf(file));

  // Missing components and wildcards stay; relative paths are not touched.
  EXPECT_EQ(ShortPathOf(folder + u"\\missing long name"),
            ShortPathOf(folder) + u"\\missing long name");
  EXPECT_EQ(ShortPathOf(folder + u"\\*.text"), ShortPathOf(folder) + u"\\*.text");
  EXPECT_EQ(ShortPathOf(u"relative long\\path name"), u"relative long\\path name");
}

struct TCounter {
  int calls = 0;
  // Add takes the object as its first stdcall argument; the thunk supplies it, so callers pass
  // only a and b.
  static int __stdcall Add(TCounter* self, int a, int b) {
    ++self->calls;
    return a + b;
  }
};

TEST(System, MethodThunkPassesTheObject) {
  TCounter counter;
  // The thunk binds &counter to Add and is itself called as a two-argument stdcall function.
  void* thunk = MethodThunk(&counter, reinterpret_cast<const void*>(&TCounter::Add));
  ASSERT_NE(thunk, nullptr);
  auto call = reinterpret_cast<int(__stdcall*)(int, int)>(thunk);
  EXPECT_EQ(call(2, 3), 5);
  EXPECT_EQ(call(40, 2), 42);
  EXPECT_EQ(counter.calls, 2);
  // Freed only after its last call, since the thunk's code must stay valid while it is called.
  FreeMethodThunk(thunk);
}

TEST(System, TickDiffAcrossTheWrapAround) {
  EXPECT_EQ(TickDiffOf(1500, 1000), 500u);
  EXPECT_EQ(TickDiffOf(1000, 1000), 0u);
  // From 0xFFFFFFF0 the counter needs 16 ticks to wrap to 0, then 5 more, so the plain distance is
  // 21 and 20 is expected.
  EXPECT_EQ(TickDiffOf(5, 0xFFFFFFF0u), 20u);  // one less than the plain difference
  EXPECT_LT(TickDiff(GetTickCount()), 1000u);
}

// Loads a different control word while CreateWindowEx is still running, imitating a window
// procedure that alters FPU state during creation.
LRESULT CALLBACK FpuChangingProc(HWND window, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_CREATE) {
    const uint16_t other = 0x0C3F;  // round toward zero, all exceptions masked
    asm volatile("fldcw %0" : : "m"(other));
  }
  return DefWindowProcW(window, msg, w, l);
}

TEST(System, WindowCreationKeepsTheFpuControlWord) {
  const wchar_t* className = L"VontrellFpuChanger";
  WNDCLASSW windowClass{};
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className;
  windowClass.lpfnWndProc = FpuChangingProc;
  ASSERT_NE(RegisterClassW(&windowClass), 0);
  uint16_t before, after;
  asm volatile("fnstcw %0" : "=m"(before));
  HWND window = CreateWindowExWKeepFpu(0, className, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       windowClass.hInstance, nullptr);
  asm volatile("fnstcw %0" : "=m"(after));
  ASSERT_NE(window, nullptr);
  // CreateWindowExWKeepFpu must have put back the control word the procedure changed.
  EXPECT_EQ(after, before);
  DestroyWindow(window);
  // Unregistering frees the class name so a later run can register it again.
  UnregisterClassW(className, windowClass.hInstance);
}

}  // namespace
