// The bug report file on disk: several processes saving at once, a file
// another process holds, a mapping that fails, replacing and folders.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faxor/handling/folders_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_file.h"
#include "faxor/report/report_file_win.h"
#include "process_runner.h"
#include "support/text.h"

namespace {

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string ReportText(const std::u16string& crc, const std::u16string& message) {
  return u"date/time          : 2026-01-01, 00:00:00, 0ms\r\n"
         u"executable         : test.exe\r\n"
         u"version            : 1.0\r\n"
         u"callstack crc      : " + crc + u"\r\n"
         u"exception class    : ETest\r\n"
         u"exception message  : " + message;
}
const std::u16string kCrc = u"$11111111, $22222222, $33333333";

struct ReportFileTest : ::testing::Test {
  TempFolder folder;
  TFaxorPtr<TIFaxorException> settings{new TIFaxorException(0)};
  TReportFileHooks saved = ReportFileHooks();
  void SetUp() override {
    settings->SetAppendBugReports(true);
    settings->SetNoDupExcepts(true);
    settings->SetDupExceptDef(ddAllStacksIdentical);
    settings->SetBugReportFileSize(0);
  }
  void TearDown() override { ReportFileHooks() = saved; }
  bool Save(const std::u16string& path, const std::u16string& text) {
    return SaveBugReportToFile(path, text, nullptr, settings.get(), false);
  }
};

TEST_F(ReportFileTest, AppendsFoldsAndReplaces) {
  const std::u16string path = folder / u"sub\\deeper\\bugreport.txt";  // ForceDir makes the folders
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"first \u00e4\u20ac")));
  ASSERT_TRUE(Save(path, ReportText(u"$44444444, $22222222, $33333333", u"other")));
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"again")));
  const std::string file = ReadWholeFile(path);
  // UTF-8 without byte-order mark; the repeated incident moved to the end with its count.
  EXPECT_EQ(file.rfind("date/time", 0), 0u);
  EXPECT_EQ(file.find("first"), std::string::npos);
  EXPECT_NE(file.find("count              : 2\r\nexception class"), std::string::npos);
  EXPECT_LT(file.find("other"), file.find("again"));
  EXPECT_EQ(file.substr(file.size() - 4), "\r\n\r\n");

  ASSERT_TRUE(Save(path, ReportText(kCrc, u"\u00e4\u20ac")));
  EXPECT_NE(ReadWholeFile(path).find("count              : 3\r\n"), std::string::npos);
  EXPECT_NE(ReadWholeFile(path).find("\xc3\xa4\xe2\x82\xac"), std::string::npos);

  // Without AppendBugReps each save replaces the file.
  settings->SetAppendBugReports(false);
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"alone")));
  EXPECT_EQ(ReadWholeFile(path), TextToUtf8(ReportText(kCrc, u"alone")) + "\r\n\r\n");
  // No text, no save.
  EXPECT_FALSE(Save(path, u""));
}

TEST_F(ReportFileTest, FailedMappingAppendsWithoutFoldingAndNeverTruncates) {
  const std::u16string path = folder / u"bugreport.txt";
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"one")));
  const std::string before = ReadWholeFile(path);
  ReportFileHooks().readFile = [](HANDLE, uint32_t, std::string&) { return false; };
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"two")));
  const std::string after = ReadWholeFile(path);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(before.size()), TextToUtf8(ReportText(kCrc, u"two")) + "\r\n\r\n");
}

TEST_F(ReportFileTest, AFileHeldByAnotherIsWaitedForBounded) {
  const std::u16string path = folder / u"held.txt";
  ASSERT_TRUE(Save(path, ReportText(kCrc, u"one")));
  HANDLE held = CreateFileW(W(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Held past the bound: the save fails and says so; the file is untouched.
  ReportFileHooks().busyWaitMs = 300;
  EXPECT_FALSE(Save(path, ReportText(u"$55555555, $22222222, $33333333", u"two")));
  // Released within the bound: the save goes through.
  ReportFileHooks().busyWaitMs = 20000;
  std::thread release([held] {
    Sleep(400);
    CloseHandle(held);
  });
  EXPECT_TRUE(Save(path, ReportText(u"$66666666, $22222222, $33333333", u"three")));
  release.join();
  const std::string file = ReadWholeFile(path);
  EXPECT_EQ(file.find("two"), std::string::npos);
  // A configured file held past the bound: an automatic save is not lost
  // but goes to the fallback file and tells where; a save into a named
  // file (a copy to send) or on the user's request gets no fallback.
  const std::u16string name = u"report_file_test_held.txt";
  const std::u16string beside = EnvironmentText(u"VONTRELL_BIN") + u"\\" + name;
  const std::u16string fallback = SpecialFolder(CSIDL_APPDATA, false) + u"\\win_tests\\" + name;
  DeleteFileW(W(fallback));
  HANDLE busy = CreateFileW(W(beside), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  settings->SetBugReportFile(name);
  ReportFileHooks().busyWaitMs = 300;
  EXPECT_FALSE(SaveBugReportToFile(beside, ReportText(kCrc, u"named"), nullptr, settings.get(), true));
  EXPECT_EQ(GetFileAttributesW(W(fallback)), INVALID_FILE_ATTRIBUTES);
  std::u16string savedTo;
  EXPECT_TRUE(SaveBugReportToFile(u"", ReportText(kCrc, u"four"), nullptr, settings.get(), true, &savedTo));
  EXPECT_TRUE(TextEquals(savedTo, fallback)) << TextToUtf8(savedTo);
  CloseHandle(busy);
  DeleteFileW(W(beside));
  EXPECT_NE(ReadWholeFile(fallback).find("four"), std::string::npos);
  DeleteFileW(W(fallback));
  // A configured path with a folder falls back under its file name.
  const std::u16string inFolder = folder / u"held-in-folder.txt";
  busy = CreateFileW(W(inFolder), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  settings->SetBugReportFile(inFolder);
  const std::u16string fallback2 = SpecialFolder(CSIDL_APPDATA, false) + u"\\win_tests\\held-in-folder.txt";
  EXPECT_TRUE(SaveBugReportToFile(u"", ReportText(kCrc, u"in folder"), nullptr, settings.get(), true, &savedTo));
  CloseHandle(busy);
  EXPECT_TRUE(TextEquals(savedTo, fallback2)) << TextToUtf8(savedTo);
  EXPECT_NE(ReadWholeFile(fallback2).find("in folder"), std::string::npos);
  DeleteFileW(W(fallback2));
  settings->SetBugReportFile(name);
  // A place that cannot be a file (a folder of that name) is: the report
  // goes to the fallback file.
  ASSERT_TRUE(CreateDirectoryW(W(beside), nullptr));
  EXPECT_TRUE(SaveBugReportToFile(u"", ReportText(kCrc, u"five"), nullptr, settings.get(), true));
  RemoveDirectoryW(W(beside));
  EXPECT_NE(ReadWholeFile(fallback).find("five"), std::string::npos);
  DeleteFileW(W(fallback));
  // A named file there (the copy a send attaches) fails instead: the
  // sender tries another name, and the report is not saved a second time
  // into the fallback file.
  ASSERT_TRUE(CreateDirectoryW(W(beside), nullptr));
  EXPECT_FALSE(SaveBugReportToFile(beside, ReportText(kCrc, u"six"), nullptr, settings.get(), true));
  RemoveDirectoryW(W(beside));
  EXPECT_EQ(GetFileAttributesW(W(fallback)), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(file.find("one"), std::string::npos);
  EXPECT_NE(file.find("three"), std::string::npos);
}

TEST_F(ReportFileTest, AnUnreachablePlaceIsAFailedSave) {
  // A configured path with a folder gets no fallback; a path that cannot
  // exist fails.
  settings->SetBugReportFile(u"Q:\\no\\such\\drive\\bugreport.txt");
  EXPECT_FALSE(SaveBugReportToFile(u"", ReportText(kCrc, u"x"), nullptr, settings.get(), true));
  EXPECT_FALSE(settings->GetMailWasSaved());
  // The automatic save of a resolved path marks the report saved.
  settings->SetBugReportFile(folder / u"auto.txt");
  EXPECT_TRUE(SaveBugReportToFile(u"", ReportText(kCrc, u"x"), nullptr, settings.get(), true));
  EXPECT_TRUE(settings->GetMailWasSaved());
}

// Every report of eight processes saving at once, none torn, and the
// incident they share folded into one with the count of all.
TEST_F(ReportFileTest, EightProcessesSavingAtOnceLoseNothing) {
  const std::u16string path = folder / u"shared.txt";
  constexpr int kProcesses = 8, kReports = 6;
  const std::u16string program = EnvironmentText(u"VONTRELL_BIN") + u"\\report_file_saver.exe";
  std::vector<PROCESS_INFORMATION> started;
  for (int i = 0; i < kProcesses; ++i) {
    std::u16string command = u"\"" + program + u"\" \"" + path + u"\" " + DecText(i + 1) + u" " + DecText(kReports);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, const_cast<wchar_t*>(W(command)), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    started.push_back(info);
  }
  for (auto& info : started) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 0u) << "saves that failed";
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  const std::u16string file = Utf8ToText(ReadWholeFile(path));
  std::map<std::u16string, int> seen;
  size_t start = 0;
  int reports = 0;
  while (start < file.size()) {
    size_t end = file.find(u"\r\n\r\ndate/time", start);
    end = end == std::u16string::npos ? file.size() : end + 4;
    const std::u16string report = file.substr(start, end - start);
    ++reports;
    ASSERT_EQ(report.rfind(u"date/time", 0), 0u) << reports;
    ASSERT_EQ(report.substr(report.size() - 4), u"\r\n\r\n") << reports;
    // The payload matches its checksum: nothing torn or interleaved.
    const std::u16string payload = ExtractBugReportSection(report.substr(0, report.size() - 4), u"payload");
    uint32_t sum = 0;
    for (char16_t c : payload.substr(2)) sum = sum * 31 + c;
    EXPECT_EQ(ExtractBugReportHeaderField(report, u"payload sum"), DecText(sum)) << reports;
    ++seen[ExtractBugReportHeaderField(report, u"saver") + u"/" + ExtractBugReportHeaderField(report, u"report no")];
    if (ExtractBugReportHeaderField(report, u"saver") == u"shared")
      EXPECT_EQ(ExtractBugReportHeaderField(report, u"count"), DecText(kProcesses));
    start = end;
  }
  EXPECT_EQ(reports, kProcesses * kReports + 1);
  for (int p = 1; p <= kProcesses; ++p)
    for (int r = 0; r < kReports; ++r) EXPECT_EQ((seen[DecText(p) + u"/" + DecText(r)]), 1) << p << "/" << r;
  EXPECT_EQ(seen[u"shared/0"], 1);
}

}  // namespace
