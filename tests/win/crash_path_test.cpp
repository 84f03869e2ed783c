// The crash path in the timings real programs have: a second fault while
// the first is handled, a report made while the program exits, output that
// blocks. Each case runs a copy of an example program in a folder of its
// own, so that its bug report file is its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "example_runs.h"
#include "faxor/report/report_file.h"
#include "faxor/settings/settings_win.h"
#include "process_runner.h"
#include "support/text.h"

namespace {

std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

class ExampleCopy {
 public:
  explicit ExampleCopy(const char16_t* name = u"faxor_example.exe") : program_(folder_ / name) {
    EXPECT_TRUE(CopyFileTo(Program(name), program_));
  }
  ProcessResult Run(const std::vector<std::u16string>& arguments, unsigned timeoutMs = 60000,
                    unsigned readDelayMs = 0) const {
    return RunProcess(program_, arguments, timeoutMs, {}, readDelayMs);
  }
  std::vector<std::u16string> Reports() const {
    return BugReports(Utf8ToText(ReadWholeFile(folder_ / u"bugreport.txt")));
  }

 private:
  TempFolder folder_;
  std::u16string program_;
};

// A report that was saved whole: header first, its checksums, the crashed
// thread's stack and the module list, the empty line last.
void ExpectWholeReport(const std::u16string& report, const std::u16string& message) {
  SCOPED_TRACE(TextToUtf8(report.substr(0, 600)));
  EXPECT_EQ(report.rfind(u"date/time", 0), 0u);
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(report.substr(report.size() - 4), u"\r\n\r\n");
  EXPECT_NE(ExtractBugReportHeaderField(report, u"exception message").find(message), std::u16string::npos);
  EXPECT_EQ(ExtractBugReportHeaderField(report, u"callstack crc").size(), 31u);
  EXPECT_EQ(report.find(u"will be calculated soon"), std::u16string::npos);
  EXPECT_NE(report.find(u"main thread ($"), std::u16string::npos);
  EXPECT_NE(report.find(u"modules:"), std::u16string::npos);
}

}  // namespace

// The main thread faults in a message handler that comes again while the
// first fault is handled (the main thread serves its messages while it
// waits): the second fault is an incident of its own, and the first
// incident's report is printed and saved before the program is closed.
TEST(CrashPath, AFaultThatRepeatsWhileTheFirstIsHandledLosesNoReport) {
  const struct {
    const char* word;
    const char* before;  // a line printed before the fault
  } cases[] = {
      {"timer-faults", nullptr},
      {"posted-faults", nullptr},
      {"hidden-timer-faults", "hidden: std::runtime_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ExampleCopy example;
    const ProcessResult run = example.Run({Utf8ToText(c.word)});
    const std::string& out = run.output;
    EXPECT_EQ(run.exitCode, 1u) << out;
    if (c.before) EXPECT_EQ(CountLines(out, c.before), 1) << out;
    const auto incidents = Incidents(out);
    ASSERT_GE(incidents.size(), 1u) << out;
    EXPECT_NE(incidents[0].find("Access violation"), std::string::npos) << out;
    EXPECT_NE(out.find("callstack crc"), std::string::npos) << out;
    const auto reports = example.Reports();
    ASSERT_GE(reports.size(), 1u) << out;
    ExpectWholeReport(reports[0], u"Access violation at address $");
  }
}

// The settings buffer's name is known to every process: one made it first
// for the program's process id and put an address of its own there. The
// framework follows no address that is not a registry of the program's own
// memory: it says so, runs without its settings, and the program runs on.
TEST(CrashPath, ASettingsBufferThatNamesNoRegistryIsNotFollowed) {
  HANDLE mapping = nullptr;
  const ProcessResult run =
      RunProcess(Program(u"faxor_example.exe"), {u"caught"}, 60000, [&](unsigned long processId) {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                     SettingsMappingName(processId).c_str());
        ASSERT_NE(mapping, nullptr);
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        *static_cast<volatile uint32_t*>(view) = 0x7FFE0000;  // the system's shared page, read-only
        UnmapViewOfFile(view);
      });
  if (mapping) CloseHandle(mapping);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_GE(CountLines(run.output, "Faxor message [Faxor]: internal error (opening settings buffer)"), 1)
      << run.output;
  EXPECT_EQ(CountLines(run.output, "end of case caught"), 1) << run.output;
}

// Reports made while the program exits are finished and saved before the
// process ends: a fault in a static destructor (the exit holds the
// runtime's exit lock meanwhile, which nothing on the crash path may wait
// for), and a worker's incident whose handling outlasts main (its handler
// takes eleven seconds; the exit waits while the handling goes on).
TEST(CrashPath, ReportsMadeWhileTheProgramExitsAreFinishedAndSaved) {
  const struct {
    const char* word;
    unsigned long exitCode;
    std::vector<const char*> lines;
  } cases[] = {
      {"fault-at-exit", 1, {"end of case fault-at-exit", "static destructor runs"}},
      {"exit-during-report", 0, {"end of case exit-during-report", "post-processing handler done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ExampleCopy example;
    const DWORD start = GetTickCount();
    const ProcessResult run = example.Run({Utf8ToText(c.word)}, 90000);
    EXPECT_LT(GetTickCount() - start, 45000u);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const char* line : c.lines) EXPECT_EQ(CountLines(run.output, line), 1) << line << "\n" << run.output;
    ASSERT_EQ(Incidents(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find("callstack crc"), std::string::npos) << run.output;
    const auto reports = example.Reports();
    ASSERT_EQ(reports.size(), 1u) << run.output;
    ExpectWholeReport(reports[0], u"Access violation at address $");
  }
}

// A console program whose output goes into a pipe that is read slowly: the
// report is saved before the console output, and the writes that block are
// the reader's business, not a stall of the handling (the program's stall
// limit here is 2 s, its reader starts after 8 s). Everything is printed,
// then the program is closed.
TEST(CrashPath, AReportIntoAPipeReadSlowlyIsSavedAndPrintedWhole) {
  ExampleCopy example;
  SetEnvironmentVariableW(L"FAXOR_EXAMPLE_STALL_LIMIT", L"2000");
  const ProcessResult run = example.Run({u"deep-threads", u"12", u"30"}, 60000, 8000);
  SetEnvironmentVariableW(L"FAXOR_EXAMPLE_STALL_LIMIT", nullptr);
  const std::string& out = run.output;
  EXPECT_EQ(run.exitCode, 1u) << out.substr(0, 2000);
  ASSERT_EQ(Incidents(out).size(), 1u) << out.substr(0, 2000);
  const auto reports = example.Reports();
  ASSERT_EQ(reports.size(), 1u);
  ExpectWholeReport(reports[0], u"Access violation at address $");
  // The printed report is the saved one, to its last line.
  const std::string saved = TextToUtf8(reports[0]);
  const std::string lastLine = saved.substr(saved.rfind("\r\n", saved.size() - 5) + 2, std::string::npos);
  EXPECT_NE(out.find(lastLine.substr(0, lastLine.size() - 4)), std::string::npos) << lastLine;
  EXPECT_GT(out.size(), saved.size() / 2);
}

// A fault inside the heap leaves the heap's lock held by the crashed thread
// for good: the report is made in that thread (which may take the lock
// again) and saved, and the program is closed, since its next allocation
// would wait for ever. Faults in free, realloc and operator delete of a
// block that is none, and faults with the C runtime heap's or the process
// heap's lock held; in the main thread and in a worker.
TEST(CrashPath, AFaultWithTheHeapLockedIsReportedAndSaved) {
  const struct {
    const char* routine;
    const char16_t* message;
  } cases[] = {
      {"free", u"in module 'ntdll.dll'"},  {"realloc", u"in module 'ntdll.dll'"},
      {"delete", u"in module 'ntdll.dll'"}, {"locked", u"in module 'faxor_example.exe'"},
      {"process", u"in module 'faxor_example.exe'"},
  };
  for (const auto& c : cases) {
    for (const char16_t* where : {u"main", u"thread"}) {
      SCOPED_TRACE(std::string(c.routine) + " " + TextToUtf8(where));
      ExampleCopy example;
      const ProcessResult run = example.Run({u"heap-fault", Utf8ToText(c.routine), where}, 60000);
      EXPECT_EQ(run.exitCode, 1u) << run.output;
      EXPECT_EQ(Incidents(run.output).size(), 1u) << run.output;
      EXPECT_EQ(run.output.find("no fault in"), std::string::npos) << run.output;
      const auto reports = example.Reports();
      ASSERT_EQ(reports.size(), 1u) << run.output;
      ExpectWholeReport(reports[0], c.message);
    }
  }
}

// A worker's incident whose handling stalls in a handler of the program
// that never returns: the incident could continue, so after the stall limit
// (here 300 ms, a handler's own wait ten times that) the worker goes on
// without it, a second worker's incident meanwhile goes on at once, and the
// program ends as it would have, rather than waiting for ever.
TEST(CrashPath, AContinuableIncidentWhoseHandlingStallsLetsItsThreadGoOn) {
  ExampleCopy example;
  SetEnvironmentVariableW(L"FAXOR_EXAMPLE_STALL_LIMIT", L"300");
  const ProcessResult run = example.Run({u"stuck-handler-in-thread"}, 60000);
  SetEnvironmentVariableW(L"FAXOR_EXAMPLE_STALL_LIMIT", nullptr);
  const std::string& out = run.output;
  EXPECT_EQ(run.exitCode, 0u) << out;
  EXPECT_EQ(CountLines(out, "handler waits for ever"), 1) << out;
  EXPECT_EQ(out.find("thread did not end"), std::string::npos) << out;
  EXPECT_EQ(CountLines(out, "thread exit code: -1"), 2) << out;
  EXPECT_EQ(CountLines(out, "end of case stuck-handler-in-thread"), 1) << out;
}
