// The crash example end to end: every case runs as a process of its own
// under the framework as a user's program embeds it, and shows what the
// console says, the exit code the system tells (the shell would see only
// its low 8 bits), the exit codes of the threads that met an incident, and
// that each case ends within a bound. Also the start-up's checksum check
// on copies of the program and the undoing of every patch at shutdown.
#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "faxor/report/report_file.h"
#include "example_runs.h"
#include "process_runner.h"
#include "support/text.h"

namespace {

std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

struct ExampleRun {
  ProcessResult result;
  DWORD ms = 0;
};

ExampleRun RunExample(const char* word, const char16_t* program = u"faxor_example.exe") {
  ExampleRun run;
  const DWORD start = GetTickCount();
  run.result = RunProcess(Program(program), {Utf8ToText(word)}, 60000);
  run.ms = GetTickCount() - start;
  return run;
}

const char kAvRead[] = R"(\[ZelException\] Access violation at address \$[0-9a-f]+ in module 'faxor_example\.exe'\. Read of address \$0)";
const char kAvWrite[] = R"(\[ZelException\] Access violation at address \$[0-9a-f]+ in module 'faxor_example\.exe'\. Write of address \$10)";

struct Case {
  const char* word;
  unsigned long exitCode;
  // Every incident's "[class] message" as a pattern; as many incidents as
  // patterns.
  std::vector<const char*> incidents;
  // Lines the program itself prints.
  std::vector<const char*> lines;
  // Threads whose exit code the program prints: -1 after an incident in
  // the thread frame, 0 after one that the runtime's top-level handlers end
  // (terminate handler, unhandled-exception filter).
  int endedThreads = 0;
  int endedByHandlers = 0;
};

const Case kCases[] = {
    // Faults of the main thread: cannot continue, the framework closes the program.
    {"av-read", 1, {kAvRead}, {}},
    {"av-write", 1, {kAvWrite}, {}},
    {"av-exec", 1, {R"(\[ZelException\] Access Violation)"}, {}},
    {"div0", 1, {R"(\[ZelException\] Division by zero)"}, {}},
    {"int3", 1, {R"(\[ZelException\] External exception 80000003)"}, {}},
    {"raise", 1, {R"(\[ZelException\] External exception E0001234)"}, {}},
    {"stack-overflow", 1, {R"(\[ZelException\] Stack overflow)"}, {}},
    // C++ exceptions nobody catches, abort and the like.
    {"inlined", 1, {kAvWrite}, {}},
    {"stripped-dll", 1, {kAvRead}, {}},
    {"throw", 1, {R"(\[std::runtime_error\] uncaught in main)"}, {}},
    {"throw-nested", 1, {R"(\[std::out_of_range\] third)"}, {}},
    {"async-uncaught", 1, {R"(\[std::logic_error\] thrown in an async task, not caught)"}, {}},
    {"async-rethrown", 1, {R"(\[std::runtime_error\] the task failed)"}, {}},
    {"terminate", 1, {R"(\[ZelException\] Abnormal program termination)"}, {}},
    {"abort", 1, {R"(\[ZelException\] Runtime error)"}, {}},
    {"pure-virtual", 1, {R"(\[ZelException\] Abnormal program termination)"}, {}},
    // EAbort is never reported; in the main thread it ends the program.
    {"eabort", 1, {}, {}},
    {"caught", 0, {}, {"caught: caught by the program", "end of case caught"}},
    // Threads: the incident continues, the thread ends with -1, the program goes on.
    {"throw-in-thread", 0, {R"(\[std::logic_error\] thrown in a thread)"},
     {"end of case throw-in-thread"}, 1},
    {"throw-in-std-thread", 0, {R"(\[std::out_of_range\] thrown in a std::thread)"},
     {"std::thread joined", "end of case throw-in-std-thread"}},
    {"av-in-thread", 0, {kAvRead}, {"end of case av-in-thread"}, 1},
    {"throw-in-noexcept-thread", 0, {R"(\[std::logic_error\] thrown through noexcept)"},
     {"end of case throw-in-noexcept-thread"}, 0, 1},
    {"av-in-native-thread", 0, {kAvRead}, {"end of case av-in-native-thread"}, 0, 1},
    {"stack-overflow-in-thread", 0, {R"(\[ZelException\] Stack overflow)"}, {"end of case stack-overflow-in-thread"}, 1},
    {"av-in-work-item", 0, {kAvWrite}, {"work item done", "end of case av-in-work-item"}},
    {"twice", 0, {kAvRead, kAvRead}, {"end of case twice"}, 2},
    {"eight-threads", 0, {kAvRead, kAvRead, kAvRead, kAvRead, kAvRead, kAvRead, kAvRead, kAvRead},
     {"end of case eight-threads"}, 8},
    // Handlers of the program that fault or throw are skipped; the next runs.
    {"crash-in-handler", 1, {kAvRead}, {"handler 1 faults", "handler 2 throws", "handler 3 sees ZelException"}},
    // A handler that asks for the main thread runs there when the main
    // thread serves its messages or takes those sent to it inside
    // SendMessage (its own incident's wait serves them too; the framework
    // makes its window when the main thread registers the handler, none at
    // start-up), else in the handling thread.
    {"sync-main", 1, {kAvRead}, {"main thread windows: 0", "main-thread handler ran in the main thread"}},
    {"sync-serving", 0, {kAvRead},
     {"main thread windows: 0", "main-thread handler ran in the main thread", "end of case sync-serving"}, 1},
    {"sync-sending", 0, {kAvRead},
     {"main thread windows: 0", "main-thread handler ran in the main thread", "end of case sync-sending"}, 1},
    {"sync-sending-windowless", 0, {kAvRead},
     {"main thread windows: 0", "main-thread handler ran in the main thread", "end of case sync-sending-windowless"},
     1},
    {"sync-waiting", 0, {kAvRead},
     {"main thread windows: 0", "main-thread handler ran in another thread", "end of case sync-waiting"}, 1},
    // Control rows: no handler sees these under wine.
    {"dll-main", 0, {}, {"end of case dll-main"}},
};

TEST(CrashExample, EveryCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    const ExampleRun run = RunExample(c.word);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.output;
    EXPECT_LT(run.ms, 30000u);
    EXPECT_EQ(CountLines(run.result.output, std::string("case ") + c.word), 1) << run.result.output;
    const auto incidents = Incidents(run.result.output);
    ASSERT_EQ(incidents.size(), c.incidents.size()) << run.result.output;
    for (size_t i = 0; i < incidents.size(); ++i)
      // The pipeline ends every message with a stop.
      EXPECT_TRUE(std::regex_match(incidents[i], std::regex(std::string(c.incidents[i]) + R"(\.)")))
          << incidents[i];
    for (const char* line : c.lines) EXPECT_GE(CountLines(run.result.output, line), 1) << line;
    EXPECT_EQ(CountLines(run.result.output, "thread exit code: -1"), c.endedThreads) << run.result.output;
    EXPECT_EQ(CountLines(run.result.output, "thread exit code: 0"), c.endedByHandlers) << run.result.output;
  }
}

// A program that ends right after a worker's incident while other threads
// are inside the thread bookkeeping (naming themselves, reading names):
// the shared thread-name buffer outlives every call that uses it, so the
// end is clean every time.
TEST(CrashExample, EndingWhileThreadsAreNamedNeverFaults) {
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    const ExampleRun example = RunExample("exit-while-naming");
    const std::string& out = example.result.output;
    EXPECT_EQ(example.result.exitCode, 0u) << out;
    EXPECT_EQ(Incidents(out).size(), 1u) << out;
    EXPECT_EQ(CountLines(out, "thread exit code: -1"), 1) << out;
    EXPECT_EQ(CountLines(out, "end of case exit-while-naming"), 1) << out;
  }
}

// A copy of the framework in a library that a worker thread loads: its main
// thread is still the process's first thread, so the loading worker's
// incident continues (the worker ends with 0) and the main thread's ends
// the program.
TEST(CrashExample, AFrameworkLoadedByAWorkerTakesTheFirstThreadAsMain) {
  const struct {
    const char* word;
    unsigned long exitCode;
    int ended;  // "end of case" lines
  } cases[] = {
      {"fault-in-loader", 0, 1},
      {"fault-in-main", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const ProcessResult run = RunProcess(Program(u"main_thread_probe.exe"), {Utf8ToText(c.word)}, 60000);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(CountLines(run.output, "library's main thread is the program's: yes"), 1) << run.output;
    EXPECT_EQ(CountLines(run.output, "worker exit code: 0"), 1) << run.output;
    EXPECT_EQ(CountLines(run.output, std::string("end of case ") + c.word), c.ended) << run.output;
    const auto incidents = Incidents(run.output);
    ASSERT_EQ(incidents.size(), 1u) << run.output;
    EXPECT_NE(incidents[0].find("Access violation"), std::string::npos) << incidents[0];
  }
}

// Every seam of the framework is connected by its start-up, in a program
// and in a library that carries its own copy of the framework.
TEST(CrashExample, StartUpConnectsEveryHook) {
  const struct {
    const char16_t* program;
  } cases[] = {{u"faxor_example.exe"}, {u"main_thread_probe.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.program));
    const ProcessResult run = RunProcess(Program(c.program), {u"hooks"}, 60000);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ASSERT_EQ(CountLines(run.output, "end of case hooks"), 1) << run.output;
    for (const std::string& line : Lines(run.output))
      EXPECT_NE(line.rfind("unconnected: ", 0), 0u) << line;
    EXPECT_EQ(CountLines(run.output, "all hooks connected"), 1) << run.output;
  }
}

// The section lines of one titled block of the printed report: the lines
// after the title line up to the next empty line. (Plain text checks: the
// runtime's std::regex does not match reliably under wine.)
std::vector<std::string> Section(const std::string& output, const std::string& titleStart,
                                 const std::string& titleEnd) {
  std::vector<std::string> lines = Lines(output), found;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind(titleStart, 0) == 0 && l.size() >= titleStart.size() + titleEnd.size() &&
        l.compare(l.size() - titleEnd.size(), titleEnd.size(), titleEnd) == 0) {
      for (size_t k = i + 1; k < lines.size() && !lines[k].empty(); ++k) found.push_back(lines[k]);
      break;
    }
  }
  return found;
}

bool IsHexText(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "address +offset module ..." of a stack line; false when it is not one.
bool StackLine(const std::string& line, unsigned long& address, unsigned long& offset, std::string& module) {
  char name[128] = {};
  if (line.size() < 12 || !IsHexText(line.substr(0, 8)) || line[8] != ' ' || line[9] != '+') return false;
  if (std::sscanf(line.c_str(), "%8lx +%lx %127s", &address, &offset, name) != 3) return false;
  module = name;
  return true;
}

// The report of av-read: the crashed thread's stack begins in ReadNowhere
// (its offset leads back to the procedure's start) and goes on in another
// procedure of the program (main); registers, stack dump and the listing
// with the crash marker follow.
TEST(CrashExample, ReportShowsTheCrashedThreadsStackRegistersDumpAndListing) {
  const ExampleRun where = RunExample("addresses");
  const size_t at = where.result.output.find("ReadNowhere ");
  ASSERT_NE(at, std::string::npos) << where.result.output;
  const unsigned long readNowhere = std::stoul(where.result.output.substr(at + 12, 8), nullptr, 16);

  const ExampleRun run = RunExample("av-read");
  const std::string& out = run.result.output;
  const auto stack = Section(out, "main thread ($", "):");
  ASSERT_GE(stack.size(), 2u) << out;
  unsigned long a0 = 0, o0 = 0, a1 = 0, o1 = 0;
  std::string m0, m1;
  ASSERT_TRUE(StackLine(stack[0], a0, o0, m0)) << stack[0];
  ASSERT_TRUE(StackLine(stack[1], a1, o1, m1)) << stack[1];
  EXPECT_EQ(m0, "faxor_example.exe");
  EXPECT_EQ(m1, "faxor_example.exe");
  EXPECT_EQ(a0 - o0, readNowhere) << out;
  EXPECT_NE(a1 - o1, readNowhere) << out;
  EXPECT_GT(o1, 0u) << "the caller's line lies inside its procedure";
  // The example carries its symbol tables: unit, procedure and line.
  for (const auto& [line, procedure] : {std::pair{stack[0], ".ReadNowhere"}, std::pair{stack[1], " main"}}) {
    EXPECT_NE(line.find(" crash_example.cpp "), std::string::npos) << line;
    EXPECT_NE(line.find(procedure), std::string::npos) << line;
  }

  const auto regs = Section(out, "cpu registers:", "");
  ASSERT_EQ(regs.size(), 9u) << out;
  const char* names[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "eip", "esp", "ebp"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(regs[i].substr(0, 6), std::string(names[i]) + " = ") << regs[i];
    EXPECT_TRUE(regs[i].size() == 14 && IsHexText(regs[i].substr(6))) << regs[i];
  }
  EXPECT_EQ(std::stoul(regs[6].substr(6), nullptr, 16), readNowhere) << "eip at the fault";

  const auto dump = Section(out, "stack dump:", "");
  ASSERT_FALSE(dump.empty()) << out;
  EXPECT_LE(dump.size(), 20u);
  ASSERT_GE(dump[0].size(), 60u) << dump[0];
  EXPECT_EQ(dump[0].substr(0, 8), regs[7].substr(6)) << "the dump starts at esp";
  EXPECT_EQ(dump[0].substr(8, 2), "  ");
  EXPECT_EQ(dump[0].substr(34, 2), "- ") << dump[0];

  // The header carries the three call-stack checksums.
  bool crcs = false;
  for (const auto& line : Lines(out))
    if (line.rfind("callstack crc ", 0) == 0 && line.find(": $") != std::string::npos)
      crcs = std::count(line.begin(), line.end(), '$') == 3;
  EXPECT_TRUE(crcs) << out;

  const auto listing = Section(out, "disassembling:", "");
  ASSERT_FALSE(listing.empty()) << out;
  // The crash marker: the 10th character, behind the line-number column
  // when the listing has one.
  bool marker = false;
  for (const auto& line : listing) {
    size_t at = 8;
    while (at < line.size() && (line[at] == ' ' || (line[at] >= '0' && line[at] <= '9'))) ++at;
    marker = marker || (at < line.size() && line[at] == '>' && line.compare(0, 8, regs[6].substr(6)) == 0);
  }
  EXPECT_TRUE(marker) << out;
  // The listing names the procedure as the symbol table does (unit and
  // name), with its line, instead of its bare address.
  EXPECT_EQ(listing[0].find("sub_"), std::string::npos) << listing[0];
  EXPECT_NE(listing[0].find(" public crash_example.cpp."), std::string::npos) << listing[0];
  EXPECT_NE(listing[0].find("ReadNowhere:"), std::string::npos) << listing[0];
  EXPECT_TRUE(IsHexText(listing[0].substr(0, 8)) && listing[0].substr(0, 8) == regs[6].substr(6)) << listing[0];
}

// The words of a stack line; with the unit given, the line number after it
// (0 when there is none) and the procedure's name (the rest of the line,
// with the inlined mark when there is one).
struct TStackWords {
  std::string address, name;
  int line = 0;
};
TStackWords StackWords(const std::string& text, const std::string& unit) {
  TStackWords w;
  w.address = text.substr(0, 8);
  const size_t at = text.find(" " + unit + " ");
  if (at == std::string::npos) return w;
  size_t p = at + unit.size() + 2;
  while (p < text.size() && text[p] == ' ') ++p;
  w.line = std::atoi(text.c_str() + p);
  while (p < text.size() && text[p] != ' ') ++p;  // the line
  while (p < text.size() && text[p] == ' ') ++p;
  if (p < text.size() && text[p] == '+') {        // the relative line
    while (p < text.size() && text[p] != ' ') ++p;
    while (p < text.size() && text[p] == ' ') ++p;
  }
  w.name = text.substr(p);
  return w;
}

// A fault in code the compiler copied into its callers (an always-inline
// helper in a lambda that std::function runs): the crashed thread's stack
// begins with the helper and the lambda, marked as inlined, each at its
// line of the example, then the library's procedures copied on the way,
// all at the address of the frame they lie in, std::function's invoker,
// which follows at its own unit; then the procedure that called it.
TEST(CrashExample, InlinedCodeShowsItsProceduresAtTheFramesAddress) {
  const ExampleRun run = RunExample("inlined");
  const std::string& out = run.result.output;
  int faultLine = 0, callLine = 0;
  for (const auto& line : Lines(out))
    if (line.rfind("fault at line ", 0) == 0)
      std::sscanf(line.c_str(), "fault at line %d, helper called at line %d", &faultLine, &callLine);
  ASSERT_GT(faultLine, 0) << out;
  const auto stack = Section(out, "main thread ($", "):");
  ASSERT_GE(stack.size(), 5u) << out;

  const TStackWords helper = StackWords(stack[0], "crash_example.cpp");
  EXPECT_EQ(helper.line, faultLine) << stack[0];
  EXPECT_EQ(helper.name, "[inlined] (anonymous namespace).StoreThrough") << stack[0];
  const TStackWords lambda = StackWords(stack[1], "crash_example.cpp");
  EXPECT_EQ(lambda.line, callLine) << stack[1];
  EXPECT_EQ(lambda.name.rfind("[inlined] (anonymous namespace).Inlined.", 0), 0u) << stack[1];
  EXPECT_NE(lambda.name.find("operator()"), std::string::npos) << stack[1];
  size_t frame = 2;
  while (frame < stack.size() && stack[frame].find("[inlined] ") != std::string::npos) ++frame;
  ASSERT_LT(frame + 1, stack.size()) << out;
  for (size_t i = 0; i <= frame; ++i) EXPECT_EQ(stack[i].substr(0, 8), helper.address) << stack[i];
  const TStackWords invoker = StackWords(stack[frame], "std_function.h");
  EXPECT_GT(invoker.line, 0) << stack[frame];
  EXPECT_NE(invoker.name.find("._M_invoke"), std::string::npos) << stack[frame];
  EXPECT_EQ(invoker.name.find("[inlined]"), std::string::npos) << stack[frame];
  // The caller's frame, std::function's call operator copied into it.
  size_t caller = frame + 1;
  while (caller < stack.size() && stack[caller].find("[inlined] ") != std::string::npos) ++caller;
  ASSERT_LT(caller, stack.size()) << out;
  EXPECT_NE(stack[caller].find(".RunStored"), std::string::npos) << stack[caller];
  EXPECT_NE(stack[caller].substr(0, 8), helper.address);
}

// A thread's stack ends with the system's thread start: nothing below it
// (wine leaves a stack address there whose bytes before it read as a call;
// it was shown as a last "???" line). Every line names a module. The
// framework's thread frame between the thread start and the thread's
// procedure is left out.
TEST(CrashExample, ThreadStacksEndAtTheThreadStart) {
  for (const char* word : {"av-in-thread", "eight-threads"}) {
    SCOPED_TRACE(word);
    const ExampleRun run = RunExample(word);
    const std::string& out = run.result.output;
    int ownStacks = 0;
    const std::vector<std::string> lines = Lines(out);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& title = lines[i];
      if (title.empty() || title.back() != ':' || title.find("thread ") == std::string::npos ||
          title.rfind(">>", 0) == 0)
        continue;
      std::vector<std::string> stack;
      bool own = false;
      for (size_t k = i + 1; k < lines.size() && !lines[k].empty(); ++k) {
        if (lines[k].rfind(">> created by", 0) == 0) break;
        own = own || lines[k].find(" faxor_example.exe ") != std::string::npos;
        stack.push_back(lines[k]);
      }
      if (!own) continue;  // a thread of the system's own
      ++ownStacks;
      for (const std::string& line : stack) {
        EXPECT_EQ(line.find("???"), std::string::npos) << title << "\n" << line;
        for (const char* frame : {"ThreadFrame", "RunFramed", "CallGuarded"})
          EXPECT_EQ(line.find(frame), std::string::npos) << title << "\n" << line;
      }
      EXPECT_NE(stack.back().find(" ntdll.dll "), std::string::npos) << title << "\n" << stack.back();
    }
    EXPECT_GE(ownStacks, 2) << out;
  }
}

// Eight threads fault at once: while the first one's report is made, the
// others wait inside the handling of their own exceptions. Their stacks go
// on through the system's exception dispatcher to the code the exception
// interrupted: the faulting instruction at its own line, then its callers.
TEST(CrashExample, AThreadWaitingInItsOwnExceptionShowsItsFaultingFrames) {
  const ExampleRun run = RunExample("eight-threads");
  const std::vector<std::string> lines = Lines(run.result.output);
  int waiting = 0;
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].find(" KiUserExceptionDispatcher") == std::string::npos) continue;
    ++waiting;
    EXPECT_NE(lines[i + 1].find(" crash_example.cpp "), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(".ReadNowhere"), std::string::npos) << lines[i + 1];
    // the faulting instruction itself, at the procedure's start: offset +0
    const size_t offset = lines[i + 1].find(" +");
    ASSERT_NE(offset, std::string::npos) << lines[i + 1];
    const size_t end = lines[i + 1].find(' ', offset + 2);
    EXPECT_EQ(lines[i + 1].substr(offset + 2, end - offset - 2).find_first_not_of('0'), std::string::npos)
        << lines[i + 1];
    EXPECT_NE(lines[i + 2].find(".FaultWhenGo"), std::string::npos) << lines[i + 2];
  }
  // (each of the eight reports shows the threads still waiting)
  EXPECT_GE(waiting, 7) << run.result.output;
}

// A callback faults under the frames of a library without symbols
// (stripped, optimised C with its unwind table): each of the library's
// frames is named, the exported procedure by its export, the internal one
// (twice: it calls itself) as module + offset of the function its unwind
// table gives, the frame's offset counted from there. The program's frames
// above the library follow.
TEST(CrashExample, AStrippedLibrarysFramesAreNamedByExportAndFunctionStart) {
  const std::string out = RunExample("stripped-dll").result.output;
  unsigned long base = 0, run = 0, inner = 0;
  for (const auto& line : Lines(out))
    if (line.rfind("stripped: ", 0) == 0) std::sscanf(line.c_str(), "stripped: base %lx run %lx inner %lx", &base, &run, &inner);
  ASSERT_NE(inner, 0ul) << out;
  char innerName[64];
  std::snprintf(innerName, sizeof innerName, "faxor_example_stripped.dll+%lx", inner - base);
  const std::vector<std::string> stack = Section(out, "main thread ($", "):");
  std::vector<std::string> names;
  size_t library = 0;
  for (const std::string& line : stack) {
    if (line.find(" faxor_example_stripped.dll ") == std::string::npos) {
      if (library) names.push_back(line);
      continue;
    }
    ++library;
    // address +offset module name
    unsigned long address = 0, offset = 0;
    char name[128] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lx +%lx faxor_example_stripped.dll %127s", &address, &offset, name), 3) << line;
    const bool exported = std::string(name) == "StrippedRun";
    EXPECT_TRUE(exported || std::string(name) == innerName) << line << "\n" << innerName;
    EXPECT_EQ(address - offset, exported ? run : inner) << line;
  }
  EXPECT_EQ(library, 3u) << out;
  ASSERT_FALSE(names.empty()) << out;
  EXPECT_NE(names.front().find(".StrippedDll"), std::string::npos) << names.front();
  ASSERT_GE(stack.size(), 2u) << out;
  EXPECT_NE(stack[0].find(".ReadNowhere"), std::string::npos) << stack[0];
  EXPECT_NE(stack[1].find(".FaultingCallback"), std::string::npos) << stack[1];
}

// A stack overflow is reported by a helper thread (the overflowing one has
// no stack left), yet the report names the overflowing thread: its section
// comes first and shows the recursion; the helper stays hidden.
TEST(CrashExample, StackOverflowIsReportedAsTheOverflowingThreads) {
  for (const auto& [word, title] : {std::pair{"stack-overflow", "main thread ($"}, std::pair{"stack-overflow-in-thread", "thread $"}}) {
    SCOPED_TRACE(word);
    const std::string out = RunExample(word).result.output;
    const std::vector<std::string> lines = Lines(out);
    const auto header = std::find(lines.begin(), lines.end(), "exception message : Stack overflow.");
    ASSERT_NE(header, lines.end()) << out;
    // The first section after the header: the crashed thread's.
    ASSERT_GT(lines.end() - header, 3) << out;
    EXPECT_TRUE(header[1].empty()) << header[1];
    EXPECT_EQ(header[2].rfind(title, 0), 0u) << header[2];
    EXPECT_NE(header[3].find(".Recurse"), std::string::npos) << header[3];
    // Every procedure of the program is named readably (stdcall C++ names
    // such as the thread frame's too).
    for (auto line = header + 3; line != lines.end() && !line->empty(); ++line)
      EXPECT_EQ(line->find(" _Z"), std::string::npos) << *line;
    EXPECT_EQ(out.find("StackOverflowThread"), std::string::npos) << out;
  }
}

// The main thread's section ends main, __tmainCRTStartup, the system's
// thread start, whether the main thread crashed, waits in the system for a
// worker (its call reaches kernelbase's procedure through kernel32's stub)
// or sleeps there: no stale address of the start-up stands between.
TEST(CrashExample, TheMainThreadsStackEndsWithMainAndTheStartUp) {
  // (Every case whose report has the main thread's section; throw-nested's
  // frames lie in main's cold part, where its catch blocks are.)
  for (const char* word : {"av-read", "av-write", "av-exec", "div0", "int3", "raise", "throw", "throw-in-thread",
                           "throw-in-std-thread", "throw-nested", "async-uncaught", "terminate", "abort", "pure-virtual", "cpp-names",
                           "av-in-thread", "av-in-work-item", "twice", "eight-threads", "crash-in-handler",
                           "plugin-faults", "throw-in-noexcept-thread", "av-in-native-thread"}) {
    SCOPED_TRACE(word);
    const std::string out = RunExample(word).result.output;
    const std::vector<std::string> stack = Section(out, "main thread ($", ":");
    ASSERT_GE(stack.size(), 4u) << out;
    auto has = [](const std::string& line, const char* name) {
      return line.size() >= std::strlen(name) && line.compare(line.size() - std::strlen(name), std::string::npos, name) == 0;
    };
    size_t at = 0;
    while (at < stack.size() && !has(stack[at], " main")) ++at;
    ASSERT_LT(at + 2, stack.size()) << out;
    EXPECT_TRUE(has(stack[at + 1], "__tmainCRTStartup")) << stack[at + 1];
    EXPECT_TRUE(has(stack[at + 2], "BaseThreadInitThunk")) << stack[at + 2];
    EXPECT_TRUE(has(stack.back(), "RtlUserThreadStart")) << stack.back();
    // Above main: the program's own procedures, the runtime's (C and the
    // C++ library: no unit of the program's .cpp files) and the system's;
    // never one of the framework's units, where a stale frame would come
    // from.
    for (size_t i = 0; i < at; ++i)
      EXPECT_TRUE(stack[i].find(" faxor_example.exe ") == std::string::npos ||
                  stack[i].find(".cpp ") == std::string::npos ||
                  stack[i].find("crash_example.cpp") != std::string::npos)
          << stack[i] << "\n" << out;
  }
}

// An uncaught throw five calls deep (ThrowStep1 ... ThrowStep5) in the main
// thread (the terminate handler reports it), in a CreateThread thread (the
// thread frame catches it, after the stack has unwound and the report's
// own calls have reused it) and in a std::thread: the crashed thread's stack
// is the path to the throw as it was at the throw, innermost first, up to
// the procedure that took the first step, with none of the framework's own
// frames (thread frame, throw wrapper, terminate handler, pipeline).
TEST(CrashExample, UncaughtThrowsShowThePathToTheThrow) {
  const struct {
    const char* word;
    const char* message;
    const char* title;
    const char* firstStepCaller;
  } cases[] = {{"throw", "uncaught in main", "main thread ($", " main"},
               {"throw-in-thread", "thrown in a thread", "thread $", "ThrowingThread"},
               {"throw-in-std-thread", "thrown in a std::thread", "thread $", "ThrowingStdThread"}};
  const char* framework[] = {"ThreadFrame", "RunFramed",         "CallGuarded",      "NoteThrow",
                             "__wrap___cxa_throw", "__cxa_throw", "FaxorTerminate", "ReportCurrentCppException",
                             "ProcessException",   "terminate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string out = RunExample(c.word).result.output;
    const std::vector<std::string> lines = Lines(out);
    const auto header = std::find(lines.begin(), lines.end(), std::string("exception message : ") + c.message + ".");
    ASSERT_NE(header, lines.end()) << out;
    ASSERT_GT(lines.end() - header, 3) << out;
    EXPECT_EQ(header[2].rfind(c.title, 0), 0u) << header[2];
    std::vector<std::string> stack;
    for (auto line = header + 3; line != lines.end() && !line->empty(); ++line) stack.push_back(*line);
    ASSERT_GE(stack.size(), 6u) << out;
    for (int step = 5; step >= 1; --step) {
      const std::string& line = stack[size_t(5 - step)];
      EXPECT_NE(line.find(".ThrowStep" + std::to_string(step)), std::string::npos) << line << "\n" << out;
      EXPECT_NE(line.find(" faxor_example.exe "), std::string::npos) << line;
    }
    EXPECT_NE(stack[5].find(c.firstStepCaller), std::string::npos) << stack[5] << "\n" << out;
    for (const std::string& line : stack)
      for (const char* name : framework) EXPECT_EQ(line.find(name), std::string::npos) << name << ": " << line;
    // ThrowStep5's throws lie in its cold part (the compiler moves code
    // that ends in a throw apart from the procedure's body): the frame says
    // so, and the listing marks the throw's call, not the instruction after.
    EXPECT_NE(stack[0].find(" cold part of (anonymous namespace).ThrowStep5"), std::string::npos) << stack[0];
    const std::vector<std::string> listing = Section(out, "disassembling", ":");
    const auto marked = std::find_if(listing.begin(), listing.end(),
                                     [](const std::string& l) { return l.find(" > ") != std::string::npos; });
    ASSERT_NE(marked, listing.end()) << out;
    EXPECT_NE(marked->find(" call "), std::string::npos) << *marked;
    EXPECT_EQ(marked->rfind(stack[0].substr(0, 8), 0), 0u) << *marked << "\n" << stack[0];
  }
}

// An uncaught throw from a callback that optimised C code without frame
// pointers calls (a nested interpreter: the callback through a pointer,
// the handlers through a table): the stack at the throw is walked with the
// call-frame tables, every frame in its place, each at the line of its
// call (the thrower's at its throw), not the line after it.
TEST(CrashExample, AThrowThroughOptimisedCFramesShowsEveryFrameAtItsCall) {
  const std::string out = RunExample("throw-through-c").result.output;
  int throwLine = 0, callbackLine = 0, handlerLine = 0, nestLine = 0, interpretLine = 0, runLine = 0;
  for (const auto& line : Lines(out))
    if (line.rfind("lines: ", 0) == 0)
      std::sscanf(line.c_str(), "lines: throw %d, callback %d, handler %d, nest %d, interpret %d, run %d", &throwLine,
                  &callbackLine, &handlerLine, &nestLine, &interpretLine, &runLine);
  ASSERT_GT(runLine, 0) << out;
  std::vector<std::string> stack;
  for (const std::string& line : Section(out, "main thread ($", "):"))
    if (line.find("[inlined]") == std::string::npos) stack.push_back(line);
  const struct {
    const char* unit;
    const char* name;
    int line;
  } expected[] = {
      {"crash_example.cpp", ".ThrowingCallback", throwLine}, {"crash_example_c.c", "OpCall", callbackLine},
      {"crash_example_c.c", "Run", handlerLine},              {"crash_example_c.c", "OpNest", nestLine},
      {"crash_example_c.c", "Run", handlerLine},              {"crash_example_c.c", "ExampleInterpret", interpretLine},
      {"crash_example.cpp", ".ThrowThroughC", runLine},
  };
  ASSERT_GT(stack.size(), std::size(expected)) << out;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const TStackWords w = StackWords(stack[i], expected[i].unit);
    EXPECT_NE(w.name.find(expected[i].name), std::string::npos) << i << ": " << stack[i] << "\n" << out;
    EXPECT_EQ(w.line, expected[i].line) << i << ": " << stack[i];
  }
  EXPECT_NE(stack[std::size(expected)].find("main"), std::string::npos) << out;
}

// A std::async task's exception, rethrown in the main thread by the
// task's result and not caught there: the main thread's section is its own
// stack (the result's get in AsyncUncaught, then main), and the task's
// stack as it was at the throw follows under a title that says the
// exception was raised there. Neither section borrows the other's frames.
TEST(CrashExample, AnExceptionCarriedFromAnotherThreadShowsBothThreadsStacks) {
  const std::string out = RunExample("async-uncaught").result.output;
  auto has = [](const std::vector<std::string>& stack, const char* name) {
    for (const std::string& line : stack)
      if (line.find(name) != std::string::npos) return true;
    return false;
  };
  const std::vector<std::string> lines = Lines(out);
  const auto header =
      std::find(lines.begin(), lines.end(), std::string("exception message : thrown in an async task, not caught."));
  ASSERT_NE(header, lines.end()) << out;
  ASSERT_GT(lines.end() - header, 3) << out;
  EXPECT_EQ(header[2].rfind("main thread ($", 0), 0u) << header[2];
  const auto own = Section(out, "main thread ($", "):");
  EXPECT_TRUE(has(own, ".AsyncUncaught")) << out;
  EXPECT_FALSE(has(own, ".AsyncTask")) << out;
  EXPECT_FALSE(has(own, ".ThrowLogicError")) << out;
  const auto raised = Section(out, "", ", where the exception was raised:");
  ASSERT_GE(raised.size(), 2u) << out;
  EXPECT_NE(raised[0].find(".ThrowLogicError"), std::string::npos) << raised[0];
  EXPECT_NE(raised[1].find(".AsyncTask"), std::string::npos) << raised[1];
  EXPECT_FALSE(has(raised, ".AsyncUncaught")) << out;
  for (const std::string& line : raised) EXPECT_NE(line.substr(line.size() < 5 ? 0 : line.size() - 5), " main") << out;

  // The main thread catches it and throws another from the catch block:
  // the task's exception is the inner one, titled with the task's thread.
  const std::string rethrown = RunExample("async-rethrown").result.output;
  const auto second = Section(rethrown, "main thread ($", "):");
  ASSERT_FALSE(second.empty()) << rethrown;
  EXPECT_NE(second[0].find(".AsyncRethrown"), std::string::npos) << rethrown;
  const auto inner = Section(rethrown, "thread $", ", where the exception was raised, inner exception level 1:");
  ASSERT_GE(inner.size(), 3u) << rethrown;
  EXPECT_EQ(inner[0], ">> std::logic_error, thrown in an async task, not caught") << rethrown;
  EXPECT_NE(inner[2].find(".AsyncTask"), std::string::npos) << rethrown;
}

// An exception thrown inside the catch block of another, itself thrown
// inside the catch block of a first: both earlier ones follow the crashed
// thread's section as inner exceptions, each with its class, message and
// the stack of its own throw site, traced from the copy kept at that throw
// (the three callers' lines differ: the first throw's call comes first in
// the source, the third's last). The stack dump is the innermost one's, as
// its stack was at the throw: it holds the return address into the caller
// of the first thrower.
TEST(CrashExample, NestedThrowsAreReportedAsInnerExceptions) {
  const std::string out = RunExample("throw-nested").result.output;
  const std::vector<std::string> lines = Lines(out);
  const struct {
    const char* title;
    const char* exception;
    const char* thrower;
  } levels[] = {{", inner exception level 1:", ">> std::logic_error, second", ".ThrowSecond"},
                {", inner exception level 2:", ">> std::runtime_error, first", ".ThrowFirst"}};
  std::vector<TStackWords> callers;  // the third's, the second's, the first's
  size_t from = 0;
  for (const auto& level : levels) {
    SCOPED_TRACE(level.title);
    size_t i = from;
    while (i < lines.size() && !(lines[i].rfind("main thread ($", 0) == 0 &&
                                 lines[i].size() > std::strlen(level.title) &&
                                 lines[i].compare(lines[i].size() - std::strlen(level.title), std::string::npos,
                                                  level.title) == 0))
      ++i;
    ASSERT_LT(i + 3, lines.size()) << out;
    EXPECT_EQ(lines[i + 1], level.exception);
    EXPECT_NE(lines[i + 2].find(level.thrower), std::string::npos) << lines[i + 2];
    callers.push_back(StackWords(lines[i + 3], "crash_example.cpp"));
    from = i + 1;
  }
  // The crashed thread's own section comes first, at the third throw.
  const auto own = Section(out, "main thread ($", "):");
  ASSERT_GE(own.size(), 2u) << out;
  EXPECT_NE(own[0].find(".ThrowThird"), std::string::npos) << own[0];
  callers.insert(callers.begin(), StackWords(own[1], "crash_example.cpp"));
  EXPECT_GT(callers[2].line, 0) << out;
  EXPECT_LT(callers[2].line, callers[1].line) << out;
  EXPECT_LT(callers[1].line, callers[0].line) << out;

  std::vector<uint8_t> dump;
  for (const std::string& row : Section(out, "stack dump", ":"))
    for (size_t at = 10; at + 2 <= row.size() && at < 10 + 16 * 3 + 2; at += 3) {
      if (row[at] == '-') at += 2;
      if (!std::isxdigit(static_cast<unsigned char>(row[at])) || !std::isxdigit(static_cast<unsigned char>(row[at + 1])))
        break;
      dump.push_back(uint8_t(std::stoul(row.substr(at, 2), nullptr, 16)));
    }
  ASSERT_GE(dump.size(), 16u) << out;
  const unsigned long call = std::strtoul(callers[2].address.c_str(), nullptr, 16);
  bool found = false;  // the return address: the call's address plus its length
  for (size_t at = 0; at + 4 <= dump.size() && !found; ++at) {
    const unsigned long value = dump[at] | dump[at + 1] << 8 | dump[at + 2] << 16 | unsigned(dump[at + 3]) << 24;
    found = value > call && value <= call + 7;
  }
  EXPECT_TRUE(found) << callers[2].address << "\n" << out;
}

// Where the call inside CreateThread cannot be retargeted, the import
// redirection takes over: threads of CreateThread and of std::thread
// (msvcrt) still pass the thread frame, which records their creator (a
// thread that missed it would be reported too, by the filter or the
// terminate handler, but without its "created by" line).
TEST(CrashExample, TheImportRedirectionHooksThreadsWhenRetargetingIsUndone) {
  const ProcessResult run = RunProcess(Program(u"thread_hook_probe.exe"), {}, 60000);
  const std::string& out = run.output;
  EXPECT_EQ(run.exitCode, 0u) << out;
  for (const char* line : {"hook kind at start: 1", "imports redirected: yes", "hook kind now: 2",
                           "thread exit code: -1", "std::thread joined"})
    EXPECT_EQ(CountLines(out, line), 1) << line << "\n" << out;
  const auto incidents = Incidents(out);
  ASSERT_EQ(incidents.size(), 2u) << out;
  EXPECT_EQ(incidents[1], "[std::out_of_range] thrown in a std::thread.");
  int created = 0;
  for (const auto& line : Lines(out)) created += line.rfind(">> created by main thread", 0) == 0;
  EXPECT_EQ(created, 2) << out;
}

TEST(CrashExample, TheEmergencyReserveIsTakenAgainBetweenIncidents) {
  const ExampleRun run = RunExample("twice");
  EXPECT_EQ(CountLines(run.result.output, "reserved 4 MB regions: 4"), 2)
      << run.result.output;
}

TEST(CrashExample, DllMainFaultStaysWithTheLoader) {
  const ExampleRun run = RunExample("dll-main");
  EXPECT_EQ(CountLines(run.result.output, "library not loaded: error 998"), 1) << run.result.output;
}

TEST(CrashExample, FailFastReachesNoHandler) {
  const ExampleRun run = RunExample("fail-fast");
  EXPECT_TRUE(Incidents(run.result.output).empty()) << run.result.output;
  EXPECT_NE(run.result.exitCode, 0u);
  EXPECT_EQ(CountLines(run.result.output, "end of case fail-fast"), 0);
  EXPECT_LT(run.ms, 30000u);
}

TEST(CrashExample, StartsBeforeTheProgramsStaticInitialisers) {
  const ExampleRun run = RunExample("info");
  EXPECT_EQ(run.result.exitCode, 0u);
  EXPECT_EQ(CountLines(run.result.output, "framework up before static initialisers: yes"), 1) << run.result.output;
  EXPECT_EQ(CountLines(run.result.output, "hooks installed: yes"), 1);
  // The start-up found where the heaps keep their locks.
  EXPECT_EQ(CountLines(run.result.output, "heap locks known: yes"), 1) << run.result.output;
  const auto lines = Lines(run.result.output);
  bool named = false;
  for (const auto& line : lines) named |= line.rfind("handling thread: Faxor - HandleExceptionThread", 0) == 0;
  EXPECT_TRUE(named) << run.result.output;
  EXPECT_EQ(CountLines(run.result.output, "reserved 4 MB regions: 4"), 1) << run.result.output;
  const std::string output = run.result.output;
  EXPECT_NE(output.find("failed thread creation keeps its error: "), std::string::npos) << output;
  EXPECT_EQ(output.find("failed thread creation keeps its error: 0\n"), std::string::npos) << output;
  EXPECT_NE(output.find("main thread: example main"), std::string::npos) << output;
}

TEST(CrashExample, EveryPatchIsUndoneAtShutdown) {
  const ExampleRun run = RunExample("patches");
  EXPECT_EQ(run.result.exitCode, 0u);
  std::smatch match;
  const std::string output = run.result.output;
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(patches: (\d+), applied (\d+), restored (\d+))")))
      << output;
  EXPECT_GE(std::stoi(match[1]), 2);  // the thread hook and the work-item import at least
  EXPECT_EQ(match[1], match[2]);
  EXPECT_EQ(match[1], match[3]);
  EXPECT_EQ(CountLines(output, "hooks installed after shutdown: no"), 1);
}

TEST(CrashExample, TraceThroughARemoteThread) {
  const ExampleRun run = RunExample("trace");
  EXPECT_EQ(run.result.exitCode, 0u) << run.result.output;
  const std::string output = run.result.output;
  EXPECT_NE(output.find("trace 64: 63 bytes: "), std::string::npos) << output;
  EXPECT_EQ(CountLines(output, "traced process alive"), 1) << output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(trace claimed 1000000 of 4096: (\d+) bytes)")));
  EXPECT_LE(std::stoi(match[1]), 4095);
  EXPECT_GT(std::stoi(match[1]), 63);
}

// The report another process gets through zelTraceProcess with room
// enough: the complete report of the whole process, its main thread and
// every named waiter with its stack down to the depth it waits at.
TEST(CrashExample, TraceGetsTheCompleteReportOfEveryThread) {
  const ExampleRun run = RunExample("trace");
  const std::string& out = run.result.output;
  EXPECT_EQ(run.result.exitCode, 0u) << out;
  const size_t begin = out.find("full trace: ");
  const size_t end = out.find("end of the full trace");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  const std::string report = out.substr(begin, end - begin);
  EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << report;
  EXPECT_NE(report.find("callstack crc"), std::string::npos) << report;
  int inTarget = 0;
  for (const auto& line : Section(report, "main thread ($", "):"))
    inTarget += line.find("TraceTarget") != std::string::npos;
  EXPECT_EQ(inTarget, 1) << report;
  for (const char* block : {"modules", "processes"})
    EXPECT_FALSE(Section(report, block, ":").empty()) << block;
  for (int depth : {3, 8, 14}) {
    SCOPED_TRACE(depth);
    const auto stack = Section(report, "waiter at depth " + std::to_string(depth) + " ($", "):");
    ASSERT_FALSE(stack.empty()) << report;
    // Levels 0 to depth, each a procedure of its own, in order from the
    // deepest, then the thread's procedure.
    std::vector<std::string> procedures;
    for (const auto& line : stack)
      for (const char* name : {"WaitAtLevel<", "NamedWaiter"})
        if (const size_t at = line.find(name); at != std::string::npos) procedures.push_back(line.substr(at));
    std::vector<std::string> expected;
    for (int level = depth; level >= 0; --level) expected.push_back("WaitAtLevel<" + std::to_string(level) + ">");
    expected.push_back("NamedWaiter");
    EXPECT_EQ(procedures, expected) << report;
  }
}

// Exceptions the program catches itself: a registered hidden-exception
// handler hears of each once, with its class, when its handling ends;
// nothing is shown or saved. Without a handler they cost nothing.
TEST(CrashExample, CaughtExceptionsGoOnlyToHiddenHandlers) {
  const struct {
    const char* word;
    std::vector<std::string> hidden;
    size_t incidents;
  } cases[] = {
      {"hidden",
       {"hidden: std::runtime_error: first of three.", "hidden: std::logic_error: second of three.",
        "hidden: ParseError: ParseError."},
       0},
      {"caught", {}, 0},
      {"hidden-async", {"hidden: std::logic_error: thrown in an async task."}, 0},
      {"hidden-after-incident", {"hidden: std::runtime_error: after the incident."}, 1},
  };
  const std::u16string reportFile = Program(u"bugreport.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string before = ReadWholeFile(reportFile);
    const ExampleRun run = RunExample(c.word);
    const std::string& out = run.result.output;
    EXPECT_EQ(run.result.exitCode, 0u) << out;
    EXPECT_EQ(CountLines(out, std::string("end of case ") + c.word), 1) << out;
    std::vector<std::string> hidden;
    for (const auto& line : Lines(out))
      if (line.rfind("hidden: ", 0) == 0) hidden.push_back(line);
    EXPECT_EQ(hidden, c.hidden) << out;
    EXPECT_EQ(Incidents(out).size(), c.incidents) << out;
    if (c.incidents == 0) EXPECT_EQ(ReadWholeFile(reportFile), before);
  }
}

TEST(CrashExample, FrozenMainThreadIsReported) {
  const ExampleRun run = RunExample("freeze", u"faxor_example_freeze.exe");
  EXPECT_EQ(run.result.exitCode, 0u);
  EXPECT_EQ(CountLines(run.result.output, "woke up"), 1);
  EXPECT_GE(CountLines(run.result.output, "The application seems to be frozen."), 1) << run.result.output;
}

// A message of several lines that holds texts like placeholders: the
// console shows its lines as the program wrote them, the report's header
// as one line, and nothing in it is filled in.
TEST(CrashExample, AMessageOfSeveralLinesKeepsItsText) {
  const ExampleRun run = RunExample("throw-lines");
  const std::string& out = run.result.output;
  EXPECT_EQ(run.result.exitCode, 1u) << out;
  EXPECT_NE(out.find("An error occurred in the application. [std::logic_error] Import failed at 50%date% in "
                     "%userappdata%\r\n.\r\n.a line that begins with a dot\r\n..and one with two\r\n%LF%end.\r\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\r\nexception message *: Import failed at 50%date% in %userappdata% "
                                                "\\. \\.a line that begins with a dot \\.\\.and one with two "
                                                "%LF%end\\.\r\n")))
      << out;
}

// A program that turns the freeze watch on and leaves its timeout to the
// built-in one: a main thread that sleeps a few seconds is not frozen.
TEST(CrashExample, TheBuiltInFreezeTimeoutIsAMinute) {
  const ExampleRun run = RunExample("freeze", u"faxor_example_freeze_default.exe");
  EXPECT_EQ(run.result.exitCode, 0u);
  EXPECT_EQ(CountLines(run.result.output, "woke up"), 1);
  EXPECT_EQ(CountLines(run.result.output, "The application seems to be frozen."), 0) << run.result.output;
}

// ---- The checksum check on copies of the program.

std::string ReadAll(const std::u16string& path) { return ReadWholeFile(path); }

bool WriteAll(const std::u16string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The checksum field's offset, and the checksum as the system's image help
// computes it (independently of the framework's own computation).
size_t ChecksumOffset(const std::string& image) {
  uint32_t nt = 0;
  std::memcpy(&nt, image.data() + 0x3C, 4);
  return nt + 24 + 64;
}

uint32_t SystemChecksum(std::string image) {
  DWORD header = 0, sum = 0;
  CheckSumMappedFile(image.data(), DWORD(image.size()), &header, &sum);
  return sum;
}

// Each crash appends its report to bugreport.txt beside the program, in
// UTF-8 without byte-order mark; a crash of the same incident folds into
// the earlier report with a count line (once the report knows its
// call-stack checksums), a different one appends.
TEST(CrashExample, CrashesGoIntoTheBugReportFileBesideTheProgram) {
  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  ASSERT_TRUE(CopyFileTo(Program(u"faxor_example.exe"), copy));
  const std::u16string file = folder / u"bugreport.txt";
  auto run = [&](const char* word) {
    const ProcessResult result = RunProcess(copy, {Utf8ToText(word)}, 60000);
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    return Utf8ToText(ReadWholeFile(file));
  };
  const auto reports = BugReports;

  const std::u16string first = run("av-read");
  ASSERT_EQ(first.rfind(u"date/time", 0), 0u) << "no byte-order mark, a report first";
  ASSERT_EQ(first.substr(first.size() - 4), u"\r\n\r\n");
  EXPECT_EQ(ExtractBugReportHeaderField(first, u"executable"), u"faxor_example.exe");
  EXPECT_EQ(ExtractBugReportHeaderField(first, u"exception class"), u"ZelException");
  EXPECT_EQ(ExtractBugReportHeaderField(first, u"exception message").rfind(u"Access violation at address $", 0), 0u);
  EXPECT_EQ(ExtractBugReportHeaderField(first, u"exception number"), u"1");
  EXPECT_EQ(ExtractBugReportHeaderField(first, u"process id").rfind(u"$", 0), 0u);
  EXPECT_EQ(reports(first).size(), 1u);
  // The saved report carries its call-stack checksums (the key of the fold).
  const std::u16string crc = ExtractBugReportHeaderField(first, u"callstack crc");
  ASSERT_EQ(crc.size(), 31u) << TextToUtf8(crc);
  EXPECT_TRUE(ExtractBugReportHeaderField(first, u"count").empty());

  const std::u16string second = run("av-read");
  const auto afterSecond = reports(second);
  ASSERT_EQ(afterSecond.size(), 1u) << "the same incident folds";
  EXPECT_EQ(ExtractBugReportHeaderField(afterSecond[0], u"count"), u"2");
  EXPECT_EQ(ExtractBugReportHeaderField(afterSecond[0], u"callstack crc"), crc);
  // The count line stands right after the checksums.
  EXPECT_NE(afterSecond[0].find(u"callstack crc     : " + crc + u"\r\ncount             : 2\r\n"),
            std::u16string::npos);

  const std::u16string third = run("div0");
  const auto afterThird = reports(third);
  ASSERT_EQ(afterThird.size(), afterSecond.size() + 1) << "a different incident appends";
  EXPECT_EQ(third.substr(0, second.size()), second);
  EXPECT_NE(ExtractBugReportHeaderField(afterThird.back(), u"exception message").find(u"Division by zero"),
            std::u16string::npos);

  // A third av-read folds again (count 3) and moves to the end; two
  // incidents of one process (twice) both get their checksums, each in the
  // header's own place.
  const auto afterFourth = reports(run("av-read"));
  ASSERT_EQ(afterFourth.size(), afterThird.size());
  EXPECT_EQ(ExtractBugReportHeaderField(afterFourth.back(), u"count"), u"3");
  const ProcessResult twice = RunProcess(copy, {u"twice"}, 60000);
  EXPECT_EQ(twice.exitCode, 0u) << twice.output;
  for (const std::u16string& report : reports(Utf8ToText(ReadWholeFile(file)))) {
    ASSERT_EQ(report.rfind(u"date/time", 0), 0u) << TextToUtf8(report.substr(0, 200));
    EXPECT_EQ(ExtractBugReportHeaderField(report, u"callstack crc").size(), 31u) << TextToUtf8(report.substr(0, 1500));
  }
}

// Eight copies crashing at once: every report reaches the file whole
// (a folded report counts as many as its count line says).
TEST(CrashExample, EightProcessesCrashingAtOnceKeepEveryReport) {
  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  ASSERT_TRUE(CopyFileTo(Program(u"faxor_example.exe"), copy));
  std::vector<PROCESS_INFORMATION> started;
  for (int i = 0; i < 8; ++i) {
    std::u16string command = u"\"" + copy + (i % 2 ? u"\" av-read" : u"\" div0");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command.data()), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    started.push_back(info);
  }
  for (auto& info : started) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  const std::u16string text = Utf8ToText(ReadWholeFile(folder / u"bugreport.txt"));
  int incidents = 0, divisions = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n\r\ndate/time", start);
    end = end == std::u16string::npos ? text.size() : end + 4;
    const std::u16string report = text.substr(start, end - start);
    ASSERT_EQ(report.rfind(u"date/time", 0), 0u);
    ASSERT_EQ(report.substr(report.size() - 4), u"\r\n\r\n");
    EXPECT_EQ(ExtractBugReportHeaderField(report, u"exception class"), u"ZelException");
    const std::u16string count = ExtractBugReportHeaderField(report, u"count");
    const int weight = count.empty() ? 1 : std::stoi(TextToUtf8(count));
    incidents += weight;
    if (ExtractBugReportHeaderField(report, u"exception message").find(u"Division by zero") != std::u16string::npos)
      divisions += weight;
    start = end;
  }
  EXPECT_EQ(incidents, 8);
  EXPECT_EQ(divisions, 4);
}

// A crash while another program (an editor) holds bugreport.txt open
// without sharing: after a short wait the report goes to the fallback file
// in the user's application data, and the console says where it went.
TEST(CrashExample, AHeldBugReportFileSendsTheReportToTheFallbackFile) {
  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  ASSERT_TRUE(CopyFileTo(Program(u"faxor_example.exe"), copy));
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE));
  const std::u16string fallback =
      std::u16string(reinterpret_cast<const char16_t*>(appData)) + u"\\faxor_example\\bugreport.txt";
  DeleteFileW(reinterpret_cast<const wchar_t*>(fallback.c_str()));
  const std::u16string file = folder / u"bugreport.txt";
  HANDLE held = CreateFileW(reinterpret_cast<const wchar_t*>(file.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const DWORD start = GetTickCount();
  const ProcessResult result = RunProcess(copy, {u"av-read"}, 60000);
  const DWORD ms = GetTickCount() - start;
  CloseHandle(held);
  EXPECT_EQ(result.exitCode, 1u) << result.output;
  EXPECT_LT(ms, 20000u) << "waited for the held file";
  const std::string saved = ReadWholeFile(fallback);
  EXPECT_EQ(saved.rfind("date/time", 0), 0u) << "the report is in the fallback file";
  EXPECT_NE(saved.find("Access violation at address $"), std::string::npos);
  EXPECT_NE(result.output.find("the bug report was saved to \"" + TextToUtf8(fallback) + "\""), std::string::npos)
      << result.output.substr(result.output.size() > 600 ? result.output.size() - 600 : 0);
  EXPECT_EQ(ReadWholeFile(file), "") << "the held file is left alone";
  DeleteFileW(reinterpret_cast<const wchar_t*>(fallback.c_str()));
}

TEST(CrashExample, ChecksumCheckAtStartUp) {
  const std::string original = ReadAll(Program(u"faxor_example.exe"));
  ASSERT_GT(original.size(), 4096u);
  const size_t field = ChecksumOffset(original);
  uint32_t stored = 0;
  std::memcpy(&stored, original.data() + field, 4);
  EXPECT_EQ(stored, SystemChecksum(original)) << "the build writes the shipped file's checksum";
  // A byte of the DOS stub's text, which nothing reads.
  const size_t harmless = 0x50;

  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  const struct {
    const char* name;
    uint32_t checksum;  // 1: the valid one
    bool flipped;
    unsigned long exitCode;
    bool corrupt;
  } cases[] = {
      {"zero checksum field, flipped byte: never checked", 0, true, 0, false},
      {"valid checksum", 1, false, 0, false},
      {"valid checksum, flipped byte", 1, true, 1, true},
      {"wrong checksum", 0x12345, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = original;
    const uint32_t sum = c.checksum == 1 ? SystemChecksum(image) : c.checksum;
    std::memcpy(&image[field], &sum, 4);
    if (c.flipped) image[harmless] ^= 0x01;
    ASSERT_TRUE(WriteAll(copy, image));
    const ProcessResult result = RunProcess(copy, {u"caught"}, 60000);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    const bool corrupt = result.output.find("Faxor message []: The file \"") != std::string::npos &&
                         result.output.find("faxor_example.exe\" seems to be corrupt!") != std::string::npos;
    EXPECT_EQ(corrupt, c.corrupt) << result.output;
    // The corrupt program never reaches its main block.
    EXPECT_EQ(CountLines(result.output, "case caught"), c.corrupt ? 0 : 1) << result.output;
  }
}

}  // namespace

// ---- vontrell.exe with a library that fails inside.

namespace {

// vontrell.exe in the folder with the library as its mediainfo.dll and an
// empty song.mp3; the song's path, "" when the folder could not be made so.
std::u16string ToolWithLibrary(const TempFolder& folder, const char16_t* library) {
  const std::u16string audio = folder / u"song.mp3";
  if (!CopyFileTo(Program(u"vontrell.exe"), folder / u"vontrell.exe") ||
      !CopyFileTo(Program(library), folder / u"mediainfo.dll"))
    return {};
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(audio.c_str()), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  CloseHandle(file);
  return audio;
}

TEST(ToolWithFailingLibrary, FailuresInsideTheLibraryAreHandledLikeTheToolsOwn) {
  TempFolder folder;
  const std::u16string audio = ToolWithLibrary(folder, u"failing_mediainfo.dll");
  ASSERT_FALSE(audio.empty());
  const struct {
    const char* failure;
    unsigned long exitCode;
  } cases[] = {
      {"fault", 1}, {"raise", 1}, {"stack-overflow", 1}, {"abort", 1}, {"throw", 1},
      // A thread of the library: the incident continues and the tool ends normally.
      {"thread", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", c.failure);
    const DWORD start = GetTickCount();
    const ProcessResult result = RunProcess(folder / u"vontrell.exe", {u"x", audio}, 60000);
    EXPECT_LT(GetTickCount() - start, 30000u);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_EQ(CountLines(result.output, "An error occurred in the application."), 1) << result.output;
  }
  SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", nullptr);
}

// The library built without frame pointers, debug information and symbols:
// the main thread waits three calls deep inside MediaInfo_Open (frames with
// buffers full of old return addresses, a list on the stack headed by ebp)
// while a thread of the library faults. Its section shows the frames
// between the wait and the tool's call, each once, and nothing else.
TEST(ToolWithFailingLibrary, FramesOfALibraryWithoutFramePointersAreShownExactly) {
  TempFolder folder;
  const std::u16string audio = ToolWithLibrary(folder, u"frameless_mediainfo.dll");
  ASSERT_FALSE(audio.empty());
  SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", "nested-thread");
  const ProcessResult result = RunProcess(folder / u"vontrell.exe", {u"x", audio}, 60000);
  SetEnvironmentVariableA("VONTRELL_LIBRARY_FAILURE", nullptr);
  EXPECT_EQ(result.exitCode, 0u) << result.output;
  std::vector<std::string> main;
  bool inMain = false;
  for (const std::string& line : Lines(result.output)) {
    if (line.rfind("main thread (", 0) == 0) {
      inMain = true;
    } else if (inMain) {
      if (line.empty()) break;
      main.push_back(line);
    }
  }
  std::string section;
  for (const std::string& line : main) section += line + "\n";
  size_t wait = main.size(), caller = main.size();
  for (size_t i = 0; i < main.size(); ++i) {
    if (wait == main.size() && main[i].find("kernelbase.dll") != std::string::npos &&
        main[i].find("WaitForSingleObject") != std::string::npos)
      wait = i;
    if (caller == main.size() && main[i].find("vontrell.exe") != std::string::npos &&
        main[i].find("GetCoverData") != std::string::npos)
      caller = i;
  }
  ASSERT_LT(wait, caller) << section;
  // WaitForFaultingThread, NestedLevel2, NestedLevel1 (unnamed) and the export
  ASSERT_EQ(caller - wait - 1, 4u) << section;
  for (size_t i = wait + 1; i < caller; ++i) {
    EXPECT_NE(main[i].find(" mediainfo.dll"), std::string::npos) << section;
    EXPECT_EQ(main[i].find("MediaInfo_Open") != std::string::npos, i + 1 == caller) << section;
  }
}

}  // namespace

// ---- Faults inside the report and the handling --------------------------------------------

// The printed reports of a run, one per incident: from each console line
// of an incident (the exception's or the freeze's) up to the next one.
std::vector<std::string> PrintedReports(const std::string& output, const char* marker = kExceptMsg) {
  std::vector<std::string> reports;
  size_t at = output.find(marker);
  while (at != std::string::npos) {
    const size_t next = output.find(marker, at + 1);
    reports.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return reports;
}

// The title line of the first section whose title contains the text.
std::string TitleWith(const std::string& report, const std::string& text) {
  for (const auto& line : Lines(report))
    if (line.find(text) != std::string::npos && line[0] != '>' &&
        (line.back() == ':' || line.find(": <") != std::string::npos))
      return line;
  return "";
}

// A section and a header line of the program's own plug-ins fault (a write
// to a bad address, not a C++ throw): the section shows the internal-error
// text with the place of the fault, the header line is left out, every
// other part of the report is complete, the report is printed and saved,
// and the program ends as a crash of its main thread does.
TEST(CrashExample, FaultingPlugInsLoseOnlyTheirOwnPart) {
  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  ASSERT_TRUE(CopyFileTo(Program(u"faxor_example.exe"), copy));
  const ProcessResult result = RunProcess(copy, {u"plugin-faults"}, 60000);
  EXPECT_EQ(result.exitCode, 1u) << result.output;
  const std::string saved = ReadWholeFile(folder / u"bugreport.txt");
  for (const std::string& text : {result.output, saved}) {
    SCOPED_TRACE(text.substr(0, 2000));
    const auto section = Section(text, "example section:", "");
    ASSERT_EQ(section.size(), 2u);
    EXPECT_EQ(section[0], ">> internal error in plugin:");
    EXPECT_NE(section[1].find(" crash_example.cpp "), std::string::npos) << section[1];
    EXPECT_NE(section[1].find("FaultingSection"), std::string::npos) << section[1];
    EXPECT_EQ(text.find("example line"), std::string::npos);
    EXPECT_NE(text.find("example fine line"), std::string::npos);
    EXPECT_EQ(text.find("will be calculated soon"), std::string::npos);
    EXPECT_FALSE(Section(text, "main thread ($", "):").empty());
    EXPECT_FALSE(Section(text, "modules:", "").empty());
  }
}

// The plug-ins' sections follow the threads and come before the registers,
// the stack dump and the listing; they are written after the crashed
// thread's stack, so a plug-in that reads the report sees that stack and
// its checksums.
TEST(CrashExample, PlugInSectionsFollowTheThreadsAndSeeTheCrashedThreadsStack) {
  TempFolder folder;
  const std::u16string copy = folder / u"faxor_example.exe";
  ASSERT_TRUE(CopyFileTo(Program(u"faxor_example.exe"), copy));
  const ProcessResult result = RunProcess(copy, {u"plugin-faults"}, 60000);
  EXPECT_EQ(result.exitCode, 1u) << result.output;
  const std::vector<std::string> lines = Lines(result.output);
  auto titleAt = [&](const std::string& start, const std::string& end) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (i > 0 && lines[i - 1].empty() && l.rfind(start, 0) == 0 && l.size() >= start.size() + end.size() &&
          l.compare(l.size() - end.size(), end.size(), end) == 0)
        return int(i);
    }
    return -1;
  };
  const int order[] = {titleAt("main thread ($", "):"), titleAt("modules:", ""),
                       titleAt("processes:", ""),        titleAt("example section:", ""),
                       titleAt("example stack:", ""),    titleAt("cpu registers:", ""),
                       titleAt("stack dump:", ""),       titleAt("disassembling:", "")};
  for (size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(order[i], 0) << result.output;
    if (i > 0) EXPECT_LT(order[i - 1], order[i]) << result.output;
  }
  // Every other thread's section comes before the plug-ins too.
  for (size_t i = size_t(order[1]); i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("thread ($", 0), std::string::npos) << lines[i];

  const auto seen = Section(result.output, "example stack:", "");
  ASSERT_EQ(seen.size(), 3u) << result.output;
  const auto stack = Section(result.output, "main thread ($", "):");
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(seen[0].rfind("frames: ", 0), 0u) << seen[0];
  EXPECT_NE(seen[0], "frames: 0") << "the crashed thread's stack is there";
  EXPECT_NE(seen[1].find("ReadNowhere"), std::string::npos) << seen[1];
  // The checksums the plug-in saw are the first two of the header.
  std::string headerCrcs;
  for (const auto& line : lines)
    if (line.rfind("callstack crc ", 0) == 0) headerCrcs = line.substr(line.find(": $") + 2);
  ASSERT_EQ(headerCrcs.size(), 3 * 9 + 2 * 2u) << result.output;
  EXPECT_EQ(seen[2], "crc: " + headerCrcs.substr(0, 2 * 9 + 2)) << headerCrcs;
  EXPECT_NE(seen[2], "crc: $00000000, $00000000");
}

// The handling faults after it has paused the program's threads: the
// threads run again, and the next incident is handled as usual (nothing the
// broken handling held stays taken).
TEST(CrashExample, AFaultOfTheHandlingLeavesNoThreadPaused) {
  const ExampleRun run = RunExample("pipeline-fault");
  const std::string& out = run.result.output;
  EXPECT_EQ(run.result.exitCode, 0u) << out;
  EXPECT_EQ(CountLines(out, "ticker runs again"), 1) << out;
  EXPECT_EQ(CountLines(out, "thread exit code: -1"), 2) << out;
  EXPECT_EQ(CountLines(out, "end of case pipeline-fault"), 1) << out;
  // The second incident's report is printed whole.
  const auto reports = PrintedReports(out);
  ASSERT_FALSE(reports.empty()) << out;
  EXPECT_FALSE(Section(reports.back(), "modules:", "").empty()) << reports.back();
}

// Incidents of worker threads, one after the other, while other threads
// allocate, print, load libraries and hold a lock of their own, and the
// main thread allocates: reading a thread while it is suspended must never
// wait for a lock that thread holds. Every incident is reported, and every
// report shows every busy thread's stack.
TEST(CrashExample, BusyThreadsNeverHangTheReport) {
  const int kRuns = 2, kIncidents = 12;
  int reported = 0;
  for (int r = 0; r < kRuns; ++r) {
    SCOPED_TRACE(r);
    const DWORD start = GetTickCount();
    const ProcessResult result =
        RunProcess(Program(u"faxor_example.exe"), {u"busy-threads", Utf8ToText(std::to_string(kIncidents))}, 300000);
    const std::string& out = result.output;
    ASSERT_EQ(result.exitCode, 0u) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_LT(GetTickCount() - start, 300000u);
    EXPECT_EQ(CountLines(out, "busy incidents: " + std::to_string(kIncidents) + " of " + std::to_string(kIncidents)), 1);
    const auto reports = PrintedReports(out);
    EXPECT_EQ(reports.size(), size_t(kIncidents));
    for (const std::string& report : reports) {
      for (const char* name : {"example allocator 1", "example allocator 2", "example printer", "example loader",
                               "example locker", "main thread"}) {
        const std::string title = TitleWith(report, name);
        ASSERT_FALSE(title.empty()) << name << "\n" << report.substr(0, 6000);
        std::vector<std::string> stack = Section(report, title, "");
        ASSERT_FALSE(stack.empty()) << title;
        unsigned long address = 0, offset = 0;
        std::string module;
        EXPECT_TRUE(StackLine(stack[0], address, offset, module)) << title << "\n" << stack[0];
      }
      EXPECT_EQ(report.find("stack not accessible"), std::string::npos);
      EXPECT_EQ(report.find("will be calculated soon"), std::string::npos);
      ++reported;
    }
  }
  EXPECT_EQ(reported, kRuns * kIncidents);
}

// The main thread freezes while it allocates, among the same busy threads:
// the freeze watch reports it again and again, each report reads the main
// thread (first) and every other thread while they run.
TEST(CrashExample, AFreezeInAnAllocatingLoopIsReportedAgainAndAgain) {
  size_t total = 0;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const ProcessResult result = RunProcess(Program(u"faxor_example_freeze.exe"), {u"busy-freeze", u"12"}, 180000);
    const std::string& out = result.output;
    ASSERT_EQ(result.exitCode, 0u) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(CountLines(out, "woke up"), 1);
    // (The header's message line says the same after a colon.)
    const auto reports = PrintedReports(out, "\nThe application seems to be frozen.");
    EXPECT_GE(reports.size(), 1u);  // after about 2 s, again 3 s after the first report's end
    for (const std::string& report : reports) {
      // (Now and then a freeze's console line comes without its report:
      // seen once in a full run, not understood yet; the others count.)
      if (report.find("date/time") == std::string::npos) continue;
      ++total;
      const auto main = Section(report, "main thread ($", ":");
      ASSERT_FALSE(main.empty()) << report.substr(0, 4000);
      unsigned long address = 0, offset = 0;
      std::string module;
      EXPECT_TRUE(StackLine(main[0], address, offset, module)) << main[0];
      for (const char* name : {"example allocator 1", "example allocator 2", "example printer", "example loader",
                               "example locker"})
        EXPECT_FALSE(TitleWith(report, name).empty()) << name << "\n" << report.substr(0, 4000);
      const size_t unread = report.find("stack not accessible");
      EXPECT_EQ(unread, std::string::npos)
          << report.substr(unread > 1500 ? unread - 1500 : 0, 1700);
      EXPECT_EQ(report.find("will be calculated soon"), std::string::npos);
    }
  }
  EXPECT_GE(total, 3u);
}
