// What the framework leaves behind when a copy of it ends: the finalisation
// of a library that carries the framework (framework_unload_dll) frees the
// symbol tables it cached and unregisters its plug-ins; the program's
// windows, and a crash of the program, after such a library showed the
// framework's windows first and unloaded; and the address an
// incident is reported at, moved onto a place where its procedure can have
// raised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "support/text.h"

namespace {

std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(FrameworkFinalisation, FinalisationUnregistersThePlugInsAndClearsTheTables) {
  const ProcessResult run = RunProcess(Program(u"framework_unload_probe.exe"), {u"finish"}, 60000);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  const std::vector<std::string> expected{"before 3 1", "after 0 0"};
  EXPECT_EQ(Lines(run.output), expected) << run.output;
}

// The program unloads a library whose copy of the framework is reporting a
// worker's incident, and the report's post-processing needs the loader
// lock (it loads a library): the unload neither waits for the report under
// the loader lock nor ends the handling; the library stays loaded until
// the process ends, the report finishes and the program ends normally.
TEST(FrameworkFinalisation, ALibraryUnloadedDuringItsReportStaysUntilTheReportIsDone) {
  const ProcessResult run = RunProcess(Program(u"framework_unload_probe.exe"), {u"unload-during-report"}, 60000);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  const std::vector<std::string> lines = Lines(run.output);
  auto count = [&](const char* line) { return std::count(lines.begin(), lines.end(), std::string(line)); };
  EXPECT_EQ(count("incident 1"), 1) << run.output;
  EXPECT_EQ(count("library kept"), 1) << run.output;
  EXPECT_EQ(count("library post-processing done"), 1) << run.output;
  EXPECT_EQ(count("end"), 1) << run.output;
}

// A library with its own copy of the framework shows a please-wait window
// and an assistant first, then unloads; the program's own copy shows them
// afterwards: their window classes must not lead into the unloaded library.
TEST(FrameworkFinalisation, WindowsOfTheProgramOutliveALibraryThatShowedThemFirst) {
  const ProcessResult run = RunProcess(Program(u"framework_unload_probe.exe"), {u"windows"}, 60000);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  const std::vector<std::string> expected{"library 1", "program 1"};
  EXPECT_EQ(Lines(run.output), expected) << run.output;
}

// The same as a user meets it: a program that embeds the framework loads a
// library with its own copy, which shows the windows first and unloads;
// then the program faults. Its framework makes the report with its
// please-wait window (the class the library registered first must not lead
// into the unloaded library), saves it beside the program and closes the
// program.
TEST(FrameworkFinalisation, ACrashAfterALibraryShowedTheWindowsFirstIsReportedWithThePleaseWaitWindow) {
  TempFolder folder;
  for (const char16_t* name : {u"library_windows_crash_probe.exe", u"framework_unload_dll.dll"})
    ASSERT_TRUE(CopyFileTo(Program(name), folder / name));
  const ProcessResult run = RunProcess(folder / u"library_windows_crash_probe.exe", {}, 60000);
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_GE(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[0], "library 1") << run.output;
  EXPECT_EQ(lines[1], "unloaded") << run.output;
  // (The report is saved before the console line: its please-wait window
  // may come first.)
  EXPECT_TRUE(std::any_of(lines.begin() + 2, lines.end(), [](const std::string& line) {
    return line.find("[ZelException] Access violation") != std::string::npos;
  })) << run.output;
  const auto said = [&](const char* line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(said("please-wait made: Information")) << run.output;
  EXPECT_FALSE(said("still running")) << run.output;
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  const std::string report = ReadWholeFile(folder / u"bugreport.txt");
  EXPECT_NE(report.find("exception class   : ZelException"), std::string::npos) << report;
  EXPECT_NE(report.find("library_windows_crash_probe.exe'. Read of address $0."), std::string::npos) << report;
}

TEST(ExceptAddr, AnAddressInsideACallIsReportedAtTheCallsEnd) {
  const ProcessResult run = RunProcess(Program(u"except_addr_probe.exe"), {}, 60000);
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  std::vector<std::pair<unsigned, unsigned>> seen;
  for (const std::string& line : Lines(run.output)) {
    unsigned given = 0, reported = 0;
    if (std::sscanf(line.c_str(), "given %x report %x", &given, &reported) == 2) seen.emplace_back(given, reported);
  }
  ASSERT_EQ(seen.size(), 3u) << run.output;
  const unsigned callEnd = seen[0].first;
  EXPECT_EQ(seen[0].second, callEnd) << "a valid address stays";
  EXPECT_EQ(seen[1].first, callEnd - 4);
  EXPECT_EQ(seen[1].second, callEnd) << "4 bytes before the call's end moves onto it";
  EXPECT_EQ(seen[2].second, seen[2].first) << "no symbol tables, no correction";
}

}  // namespace
