#include <windows.h>

#include <gtest/gtest.h>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "process_runner.h"
#include "support/paths.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

std::u16string Probe() { return EnvironmentText(u"VONTRELL_BIN") + u"\\restart_probe.exe"; }

TEST(Handling, ExitCodesOfCloseAndRestart) {
  EXPECT_EQ(RunProcess(Probe(), {u"close"}).exitCode, 1u);
  // A program that cannot be started still ends the old one with 2.
  EXPECT_EQ(RunProcess(Probe(), {u"restart-missing"}).exitCode, 2u);
}

// Waits for a file that another process writes; its text, or empty.
std::string AwaitFile(const std::u16string& path, unsigned timeoutMs) {
  for (unsigned waited = 0; waited < timeoutMs; waited += 50) {
    if (GetFileAttributesW(WideText(path)) != INVALID_FILE_ATTRIBUTES) return ReadWholeFile(path);
    Sleep(50);
  }
  return {};
}

TEST(Handling, RestartHandsOverTheExceptionTimeHistory) {
  TempFolder temp;
  const std::u16string result = temp / u"restarted.txt";
  EXPECT_EQ(RunProcess(Probe(), {u"restart", result}).exitCode, 2u);
  // Taken over, the record is gone.
  EXPECT_EQ(AwaitFile(result, 20000),
            "took ended 13000000000 12999999999 12999999998 12999999997 12999999996 "
            "12999999995 12999999994 12999999993 12999999992 12999999991 no record");
  // Without a restart record there is nothing to take over.
  const std::u16string plain = temp / u"plain.txt";
  EXPECT_EQ(RunProcess(Probe(), {u"plain", plain}).exitCode, 0u);
  EXPECT_EQ(ReadWholeFile(plain), "nothing 0 0 0 0 0 0 0 0 0 0 no record");
}

// Every process may write a restart record, so the restarted program trusts
// none of its fields: a record that names the program itself or a process
// that did not start it is not waited for, one of another size is not read,
// and a handle that is not the record's own is neither closed nor a sign of
// a genuine record. Each is refused at once; the record's own handle, when
// it is one, is closed all the same.
TEST(Handling, ForeignRestartRecordsAreRefusedAtOnce) {
  const struct {
    const char16_t* kind;
    const char* record;  // what is left of the record afterwards
  } cases[] = {
      {u"self", " no record"},
      {u"stranger", " no record"},
      {u"size", " record left, its handle open"},
      {u"bogus-handle", " record left, its handle open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.kind));
    TempFolder temp;
    const std::u16string result = temp / u"result.txt";
    const DWORD start = GetTickCount();
    EXPECT_EQ(RunProcess(Probe(), {u"plant", c.kind, result}).exitCode, 0u);
    EXPECT_LT(GetTickCount() - start, 10000u);
    EXPECT_EQ(ReadWholeFile(result), std::string("nothing 0 0 0 0 0 0 0 0 0 0") + c.record);
  }
}

std::u16string TestVersionVar(HMODULE module) {
  return module == GetModuleHandleW(L"user32.dll") ? u"9.9-settings" : u"";
}

TEST(Handling, PlaceholdersOfTheRunningProcess) {
  const std::u16string exe = FileNameOf(ModuleFileName(nullptr));
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  std::u16string text = u"%APPNAME% %exceptmsg%";
  ExpandPlaceholders(kernel, text, u"", u"", u"", nullptr);
  EXPECT_EQ(text, exe + u" Unknown");

  // The test program has no version information: "?".
  text = u"%modname%|%modversion%|%appversion%";
  ExpandPlaceholders(kernel, text, u"", u"", u"", nullptr);
  EXPECT_EQ(text, u"kernel32.dll|" + FileVersionText(ModuleFileName(kernel)) + u"|?");

  SetVersionVarLookup(TestVersionVar);
  text = u"%modversion%";
  ExpandPlaceholders(GetModuleHandleW(L"user32.dll"), text, u"", u"", u"", nullptr);
  EXPECT_EQ(text, u"9.9-settings");
  SetVersionVarLookup(nullptr);

  const std::u16string message = u"boom";
  text = u"%exceptClass%: %exceptMsg% (%errorDetails%) %bugReport% %os% %computerName%";
  ExpandPlaceholders(nullptr, text, u"EFoo", u"details", u"report", &message);
  EXPECT_EQ(text, u"EFoo: boom (details) report " + GetOsInfo().description + u" " + ComputerName());

  // Date and time have their fixed shapes.
  text = u"%datetime%";
  ExpandPlaceholders(nullptr, text, u"", u"", u"", nullptr);
  ASSERT_GE(text.size(), 24u);
  EXPECT_EQ(text[4], u'-');
  EXPECT_EQ(text.substr(10, 2), u", ");
  EXPECT_EQ(text.substr(text.size() - 2), u"ms");

  text = u"%desktop%|%USERAPPDATA%|%commonappdata%";
  ExpandPlaceholders(nullptr, text, u"", u"", u"", nullptr);
  EXPECT_EQ(text, SpecialFolder(16, false) + u"|" + SpecialFolder(26, false) + u"|" +
                      SpecialFolder(35, false));
  EXPECT_EQ(ExpandSettingsText(nullptr, u"%exceptMsg%", u"", u"%exceptMsg%", u"", u""),
            u"%exceptMsg%");
}

TEST(Handling, SpecialFoldersAndTheTemporaryFolder) {
  const std::u16string desktop = SpecialFolder(16, true);
  ASSERT_FALSE(desktop.empty());
  EXPECT_EQ(desktop.back(), u'\\');
  EXPECT_EQ(SpecialFolder(16, false) + u"\\", desktop);
  // A folder the shell does not know gives the executable's folder.
  EXPECT_EQ(SpecialFolder(0x7777, true), FolderOf(ModuleFileName(nullptr)));

  const std::u16string temp = FrameworkTempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(FileNameOf(temp.substr(0, temp.size() - 1)),
            WithoutExtension(FileNameOf(ModuleFileName(nullptr))) + u".Faxor");
  EXPECT_NE(GetFileAttributesW(WideText(temp)), INVALID_FILE_ATTRIBUTES);
  for (const char16_t* name : {u"shot.png", u"report.zip"}) {
    HANDLE file = CreateFileW(WideText(temp + name), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
  }
  ClearTempFolder();
  EXPECT_EQ(GetFileAttributesW(WideText(temp)), INVALID_FILE_ATTRIBUTES);

  // A folder inside keeps the temporary folder (only files are deleted).
  ASSERT_FALSE(FrameworkTempFolder().empty());
  CreateDirectoryW(WideText(temp + u"inner"), nullptr);
  ClearTempFolder();
  EXPECT_NE(GetFileAttributesW(WideText(temp)), INVALID_FILE_ATTRIBUTES);
  RemoveDirectoryW(WideText(temp + u"inner"));
  ClearTempFolder();

  // Every send gets a folder of its own; clearing keeps those of running
  // processes (a send in progress) and removes those of ended ones.
  const std::u16string mine = NewSendFolder(), again = NewSendFolder();
  ASSERT_FALSE(mine.empty());
  EXPECT_NE(mine, again);
  EXPECT_EQ(mine.rfind(temp + u"send-" + HexTextOf(GetCurrentProcessId(), 0, u'0').substr(1) + u"-", 0), 0u)
      << TextToUtf8(mine);
  EXPECT_EQ(mine.back(), u'\\');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION ended{};
  wchar_t command[] = L"cmd.exe /c exit";
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                             &ended));
  WaitForSingleObject(ended.hProcess, 30000);
  CloseHandle(ended.hProcess);
  CloseHandle(ended.hThread);
  const std::u16string stale = temp + u"send-" + HexTextOf(ended.dwProcessId, 0, u'0').substr(1) + u"-1";
  ASSERT_TRUE(CreateDirectoryW(WideText(stale), nullptr));
  for (const std::u16string& file : {mine + u"bugreport.txt", stale + u"\\screenShot.png"})
    CloseHandle(CreateFileW(WideText(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ClearTempFolder();
  EXPECT_EQ(GetFileAttributesW(WideText(stale)), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(WideText(mine + u"bugreport.txt")), INVALID_FILE_ATTRIBUTES);
  RemoveSendFolder(mine);
  RemoveSendFolder(again);
  EXPECT_EQ(GetFileAttributesW(WideText(mine)), INVALID_FILE_ATTRIBUTES);
  ClearTempFolder();
}

TEST(Handling, ClipboardRoundTrip) {
  const std::u16string text = u"bug report \u20ac\r\nsecond line";
  CopyToClipboard(text);
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(FromWide(static_cast<const wchar_t*>(GlobalLock(data))), text);
  GlobalUnlock(data);
  CloseClipboard();
}

}  // namespace
