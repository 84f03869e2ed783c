// The report's header and system lists as this process and the tool see
// them under the system: labels, order and layouts; facts the system does
// not tell leave their item out.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "faxor/report/exception_report.h"
#include "faxor/report/report_file.h"
#include "faxor/report/report_header_win.h"
#include "faxor/report/report_plugins.h"
#include "faxor/report/report_plugins_win.h"
#include "process_runner.h"
#include "support/text.h"

namespace {

// Splits on CRLF, and a trailing CRLF yields a last empty line because the loop runs while start
// equals the size: "a\r\nb" gives "a" and "b", while "a\r\n" gives "a" and "". Empty text gives
// one empty line.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Drops the first character of HexTextOf's result, leaving the eight zero-filled digits that start
// each module line, such as 00400000.
std::u16string Hex8(uintptr_t value) { return HexTextOf(value, 8, u'0').substr(1); }

TEST(ReportLists, ModuleListHoldsTheProgramAndSystemLibraries) {
  const std::u16string text = ModuleListText();
  const auto lines = SplitLines(text);
  ASSERT_GT(lines.size(), 3u);
  // The trailing space keeps a longer name that merely begins with win_tests.exe from matching.
  const std::u16string exeLine = Hex8(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))) + u" win_tests.exe ";
  const std::u16string kernelLine = Hex8(reinterpret_cast<uintptr_t>(GetModuleHandleW(L"kernel32.dll"))) + u" ";
  bool exe = false, kernel = false;
  std::u16string previous;
  for (const auto& line : lines) {
    exe |= line.rfind(exeLine, 0) == 0;
    // The base fills columns 0 to 7 and a space follows, so the name starts at column 9. The 13
    // characters are "kernel32.dll" and the space after it.
    kernel |= line.rfind(kernelLine, 0) == 0 && TextEquals(line.substr(9, 13), u"kernel32.dll ");
    // Comparing the strings orders them numerically only because every base has the same width and
    // is zero-filled. The first line compares against the empty string and passes. The check is
    // strict, so two lines with the same base fail it.
    EXPECT_LT(previous, line.substr(0, 8)) << "ascending bases";
    previous = line.substr(0, 8);
  }
  EXPECT_TRUE(exe) << TextToUtf8(text);
  EXPECT_TRUE(kernel) << TextToUtf8(text);
}

TEST(ReportLists, ProcessListHoldsThisProcess) {
  const std::u16string text = ProcessListText();
  const auto lines = SplitLines(text);
  ASSERT_FALSE(lines.empty());
  // The id width is taken from the first line, and every line is then held to it.
  const size_t idWidth = lines[0].find(u' ');
  std::u16string id = HexTextOf(GetCurrentProcessId(), static_cast<int>(idWidth), u'0').substr(1);
  bool found = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(u' '), idWidth) << "ids zero-filled to one width";
    if (line.rfind(id + u" win_tests.exe ", 0) == 0) {
      found = true;
      EXPECT_NE(line.find(u" normal "), std::u16string::npos) << TextToUtf8(line);
    }
  }
  EXPECT_TRUE(found) << TextToUtf8(text);
}

TEST(ReportLists, HardwareListIsClassesWithDevices) {
  const std::u16string text = HardwareListText();
  if (text.empty()) GTEST_SKIP() << "no device listed by the system";
  std::u16string previousClass;
  for (const auto& line : SplitLines(text)) {
    const bool isClass = line.rfind(u"+ ", 0) == 0;
    EXPECT_TRUE(isClass || line.rfind(u"  - ", 0) == 0) << TextToUtf8(line);
    if (isClass) {
      // Equal neighbouring classes pass, since the check is <= 0. The first class is compared with
      // the empty string.
      EXPECT_LE(CompareTexts(previousClass, line.substr(2)), 0) << "classes sorted";
      previousClass = line.substr(2);
    }
  }
}

TEST(ReportLists, PluginsFollowThePluginsOption) {
  RegisterBuiltinPlugins();
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  // Of the three names, the unknown "nothing" adds no section, and "MODULES" yields the lowercase
  // section "modules". The sections keep the order of the option.
  report->SetPropStr("Plugins", u"processes|nothing|MODULES");
  AddPluginSections(*report);
  auto sections = report->GetBugReportSections();
  ASSERT_EQ(sections->GetItemCount(), 2);
  EXPECT_EQ(sections->GetItem(0), u"processes");
  EXPECT_EQ(sections->GetItem(1), u"modules");
  // A failing plug-in gives the internal-error text as its section.
  RegisterBugReportPlugin(u"failing", u"throws", +[]() -> std::u16string { throw 1; }, true);
  report->SetPropStr("Plugins", u"failing");
  AddPluginSections(*report);
  // The sections object fetched before this second AddPluginSections call is read here.
  EXPECT_EQ(sections->GetContent(u"failing"), u">> internal error in plugin");
  UnregisterBugReportPlugin(u"failing");
}

TEST(ReportHeader, ItemsLabelsAndColumns) {
  auto build = [] {
    TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
    // The fields follow SYSTEMTIME order: year, month, day of week, day, hour, minute, second and
    // milliseconds. The day of week (0) is not printed, which gives 2024-03-03, 02:05:09, 7ms.
    report->SetTime({2024, 3, 0, 3, 2, 5, 9, 7});
    BuildReportHeader(*report);
    return RenderBugReport(report->GetBugReportHeader().get(), nullptr);
  };
  const std::u16string text = build();
  const auto lines = SplitLines(text);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], u"date/time         : 2024-03-03, 02:05:09, 7ms");
  // Each label is padded to 18 characters before ": ".
  for (const auto& line : lines) EXPECT_EQ(line.substr(18, 2), u": ") << TextToUtf8(line);
  // A line break is put in front, so the first line stands after one, like every other line.
  const std::u16string withBreak = u"\r\n" + text;
  EXPECT_EQ(ExtractBugReportHeaderField(withBreak, u"process id"), HexText(GetCurrentProcessId()));
  EXPECT_EQ(ExtractBugReportHeaderField(withBreak, u"executable"), u"win_tests.exe");
  EXPECT_EQ(ExtractBugReportHeaderField(withBreak, u"Faxor version"), u"4.0.9");
  EXPECT_EQ(ExtractBugReportHeaderField(withBreak, u"callstack crc"), u"will be calculated soon");
  EXPECT_NE(ExtractBugReportHeaderField(withBreak, u"physical memory").find(u" MB (free/total)"), std::u16string::npos);
  EXPECT_FALSE(ExtractBugReportHeaderField(withBreak, u"largest free block").empty());
  // Items in their order.
  const char16_t* order[] = {u"date/time", u"computer name", u"user name", u"operating system", u"physical memory",
                             u"process id", u"executable", u"compiled with", u"Faxor version", u"callstack crc",
                             u"exception number", u"exception class"};
  size_t last = 0;
  for (const char16_t* label : order) {
    // The label plus a space is searched for, so it must stand as a whole label before its
    // padding.
    const size_t at = text.find(std::u16string(label) + u" ");
    ASSERT_NE(at, std::u16string::npos) << TextToUtf8(label);
    EXPECT_GE(at, last) << TextToUtf8(label);
    last = at;
  }
  // The exception number counts every header built.
  const uint64_t first = std::stoull(TextToUtf8(ExtractBugReportHeaderField(withBreak, u"exception number")));
  // Building one more header must raise the number by exactly one.
  const std::u16string second = u"\r\n" + build();
  EXPECT_EQ(ExtractBugReportHeaderField(second, u"exception number"), DecText(first + 1));
}

// The tool with a library that faults: its report lists the program and
// mediainfo.dll, on the console and in bugreport.txt beside it.
TEST(ReportLists, ToolReportListsTheProgramAndTheLibrary) {
  TempFolder folder;
  // The tool runs from a copy in the temporary folder, so the bugreport.txt written beside it
  // lands there and can be read back.
  ASSERT_TRUE(CopyFileTo(EnvironmentText(u"VONTRELL_BIN") + u"\\vontrell.exe", folder / u"vontrell.exe"));
  ASSERT_TRUE(CopyFileTo(EnvironmentText(u"VONTRELL_BIN") + u"\\failing_mediainfo.dll", folder / u"mediainfo.dll"));
  const std::u16string audio = folder / u"song.mp3";
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(audio.c_str()), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // The child process inherits this variable. It is cleared at once afterwards so that later tests
  // do not see it.
  SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", "fault");
  const ProcessResult result = RunProcess(folder / u"vontrell.exe", {u"x", audio}, 60000);
  SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", nullptr);
  EXPECT_EQ(result.exitCode, 1u);
  const std::u16string saved = Utf8ToText(ReadWholeFile(folder / u"bugreport.txt"));
  // The same sections are checked in the console output and in the saved file.
  for (const std::u16string& text : {Utf8ToText(result.output), saved}) {
    const std::u16string modules = ExtractBugReportSection(text, u"modules");
    // The program is expected at its base 00400000.
    EXPECT_NE(modules.find(u"00400000 vontrell.exe "), std::u16string::npos) << TextToUtf8(text);
    EXPECT_NE(modules.find(u" mediainfo.dll "), std::u16string::npos) << TextToUtf8(text);
    EXPECT_FALSE(ExtractBugReportSection(text, u"processes").empty());
  }
}

}  // namespace
