// The completion of a report's thread sections in a thread of its own, as
// the pipeline starts it: the complete-phase handlers run from that thread
// once the report is complete, and a caller that waits for the complete
// report sees the please-wait window with its progress meanwhile (it
// closes when the report is complete).
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/stack_tracer.h"
#include "faxor/faxor_wiring_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_plugins.h"
#include "faxor/report/thread_sections_win.h"
#include "support/text.h"

namespace {

// The report hooks as the framework's start-up installs them, for this
// test only.
struct TSectionsInstalled {
  TExceptionReportHooks savedReport = ExceptionReportHooks();
  TPipelineHooks savedPipeline = PipelineHooks();
  TStackNaming savedNaming = StackNaming();
  TSectionsInstalled() {
    TExceptionReportHooks& report = ExceptionReportHooks();
    report.buildSections = BuildThreadSections;
    report.completeReport = CompleteThreadSections;
    report.stopCompletion = StopThreadSectionsCompletion;
    PipelineHooks().startCompletion = StartThreadSectionsCompletion;
    ConnectFramework();
  }
  ~TSectionsInstalled() {
    ExceptionReportHooks() = savedReport;
    PipelineHooks() = savedPipeline;
    StackNaming() = savedNaming;
  }
};

std::atomic<DWORD> completeThread{0};
std::atomic<int> completeCalls{0};
std::atomic<bool> completeSawCrc{false};

DWORD WINAPI RaiseIncident(void* object) {
  ProcessException(etNormal, static_cast<TExceptObject*>(object), reinterpret_cast<const void*>(&StartThreadBook),
                   nullptr, nullptr, nullptr, esUnhandledFilter, nullptr, 0, 0, true);
  return 0;
}

TEST(ReportCompletion, TheCompletionThreadRunsTheCompletePhaseHandlers) {
  ASSERT_TRUE(StartThreadBook());
  TSectionsInstalled installed;
  ASSERT_EQ(PipelineHooks().startCompletion != nullptr, true) << "the completion is the pipeline's";
  PipelineHooks().exceptionBoxLoop = nullptr;  // no exception box here
  PipelineHooks().showAssistant = nullptr;
  SetConsoleOutput(false);
  ASSERT_TRUE(StartHandlingThread());
  completeThread = 0;
  completeCalls = 0;
  // Nothing automatic beyond the report (no clipboard, file or mail).
  AddExceptionHandler(
      [](IFaxorException* report, bool&) {
        report->SetAutoClipboard(false);
        report->SetAutoSave(false);
        report->SetAutoSend(false);
      },
      stDontSync, epQuickFiltering);
  AddExceptionHandler(
      [](IFaxorException* report, bool&) {
        completeThread = GetCurrentThreadId();
        ++completeCalls;
        completeSawCrc = report->GetPhase() == epCompleteReport &&
                         report->GetBugReport(false).find(u"callstack crc     : $") != std::u16string::npos;
      },
      stDontSync, epCompleteReport);
  TExceptObject object;
  object.ExceptClass = u"EAccessViolation";
  object.ExceptMessage = u"Access violation";
  HANDLE worker = CreateThread(nullptr, 0, RaiseIncident, &object, 0, nullptr);
  while (MsgWaitForMultipleObjects(1, &worker, FALSE, 20000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  CloseHandle(worker);
  for (int i = 0; i < 400 && completeCalls == 0; ++i) Sleep(25);
  ClearAllHandlers();
  const DWORD handlingThread = HandlingThreadId();
  StopHandlingThread();
  SetConsoleOutput(true);
  EXPECT_EQ(completeCalls, 1);
  EXPECT_TRUE(completeSawCrc) << "complete when the handlers hear of it";
  EXPECT_NE(completeThread, 0u);
  EXPECT_NE(completeThread, handlingThread);
  EXPECT_NE(completeThread, GetCurrentThreadId());
}

// Slow symbol tables keep the completion busy long enough to see its
// window and its bar.
struct TSlowSymbols : IModuleSymbols {
  bool FindPublic(TAddr, std::u16string&, TAddr&) const override {
    Sleep(20);
    return false;
  }
  int32_t FindLine(TAddr) const override { return 0; }
  std::u16string UnitName(TAddr) const override { return {}; }
};
std::shared_ptr<const IModuleSymbols> SlowSymbols(TAddr) { return std::make_shared<TSlowSymbols>(); }

struct TSeen {
  std::atomic<bool> stop{false};
  std::atomic<bool> window{false};
  std::atomic<int> maxBar{0};
  std::u16string title;
};

DWORD WINAPI WatchForWindow(void* parameter) {
  auto& seen = *static_cast<TSeen*>(parameter);
  while (!seen.stop) {
    if (HWND w = FindWindowW(L"prgrAlertWndClass", nullptr)) {
      DWORD process = 0;
      GetWindowThreadProcessId(w, &process);
      if (process == GetCurrentProcessId()) {
        if (!seen.window) {
          wchar_t title[100] = {};
          GetWindowTextW(w, title, 100);
          seen.title = reinterpret_cast<const char16_t*>(title);
        }
        seen.window = true;
        if (HWND bar = FindWindowExW(w, nullptr, PROGRESS_CLASSW, nullptr)) {
          DWORD_PTR pos = 0;
          if (SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 200, &pos))
            seen.maxBar = std::max<int>(seen.maxBar, int(pos));
        }
      }
    }
    Sleep(10);
  }
  return 0;
}

// A thread that waits thirty calls deep: a crashed thread whose stack the
// trace walks frame by frame, each frame named slowly. (The test's own
// thread, read while it waits for the completion, may show no frame at
// all under load, and its trace is then over before the window is seen.)
struct TDeepWaiter {
  HANDLE release = nullptr;
  HANDLE ready = nullptr;
};
volatile int deepSink = 0;
__attribute__((noipa)) int WaitDeep(TDeepWaiter& waiter, int depth) {
  if (depth == 0) {
    SetEvent(waiter.ready);
    WaitForSingleObject(waiter.release, 60000);
    return 0;
  }
  const int below = WaitDeep(waiter, depth - 1);
  deepSink = below;  // (no tail call: every level keeps its frame)
  return below + 1;
}
DWORD WINAPI DeepWaiter(void* parameter) { return DWORD(WaitDeep(*static_cast<TDeepWaiter*>(parameter), 30)); }

TEST(ReportCompletion, AWaitingCallerShowsThePleaseWaitWindowWithProgress) {
  ASSERT_TRUE(StartThreadBook());
  TSectionsInstalled installed;
  TDeepWaiter waiter;
  waiter.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  waiter.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD deepId = 0;
  const HANDLE deep = CreateThread(nullptr, 0, DeepWaiter, &waiter, 0, &deepId);
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(WaitForSingleObject(waiter.ready, 10000), WAIT_OBJECT_0);
  StackNaming().symbols = &SlowSymbols;
  ProcessStackCaches().Clear();
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptType(etNormal);
  report->SetCrashedThreadId(deepId);
  report->SetExceptAddr(reinterpret_cast<uintptr_t>(&WatchForWindow));
  report->SetListThreads(false);
  report->SetMultiThreadedComplete(true);
  report->SetPleaseWaitTitle(u"Completing");
  ASSERT_TRUE(report->GetShowPleaseWaitBox());
  PipelineHooks().startCompletion(*report);
  ASSERT_NE(report->CompleteThread(), 0u) << "a thread of its own";

  TSeen seen;
  HANDLE watcher = CreateThread(nullptr, 0, WatchForWindow, &seen, 0, nullptr);
  const std::u16string text = report->GetBugReport(true);
  const bool afterwards = FindWindowW(L"prgrAlertWndClass", L"Completing") != nullptr;
  seen.stop = true;
  WaitForSingleObject(watcher, 5000);
  CloseHandle(watcher);
  ProcessStackCaches().Clear();
  SetEvent(waiter.release);
  WaitForSingleObject(deep, 10000);
  for (HANDLE h : {deep, waiter.release, waiter.ready}) CloseHandle(h);

  EXPECT_TRUE(report->IsComplete());
  EXPECT_EQ(text.find(u"will be calculated soon"), std::u16string::npos) << TextToUtf8(text);
  // (Windows need a display: the test run gives one.)
  EXPECT_TRUE(seen.window) << "the please-wait window was shown while waiting";
  EXPECT_EQ(TextToUtf8(seen.title), "Completing");
  // (The report tells whether the thread's stack could be read at all.)
  EXPECT_GT(seen.maxBar, 0) << "the bar moves with the traces\n" << TextToUtf8(text);
  EXPECT_FALSE(afterwards) << "closed once the report is complete";
}

// The last reference to a report goes while its completion thread is in
// the middle of its work (here held inside a change event it fires). The
// report used to wait 30 s for the thread and then free itself under it;
// now the release returns at once, the thread finishes with a live report
// (asked to stop: nobody reads the result), and the report goes with the
// thread's own reference, in that thread.
struct TLifetimeProbe {
  static inline HANDLE entered = nullptr, go = nullptr;
  static inline std::atomic<DWORD> testThread{0};
  static inline std::atomic<DWORD> crashedSeenAfterRelease{0};
  static inline std::atomic<DWORD> destroyedIn{0};
  static inline void (*stopCompletion)(TIFaxorException&) = nullptr;
  static void Changed(bool, const std::u16string&, IFaxorException* report) {
    if (GetCurrentThreadId() == testThread || WaitForSingleObject(entered, 0) == WAIT_OBJECT_0) return;
    SetEvent(entered);
    WaitForSingleObject(go, 60000);
    crashedSeenAfterRelease = report->GetCrashedThreadId();
  }
  static void Destroyed(TIFaxorException& report) {
    destroyedIn = GetCurrentThreadId();
    stopCompletion(report);
  }
};

TEST(ReportCompletion, TheCompletionThreadKeepsItsReportUntilItEnds) {
  ASSERT_TRUE(StartThreadBook());
  TSectionsInstalled installed;
  TLifetimeProbe::stopCompletion = ExceptionReportHooks().stopCompletion;
  ASSERT_NE(TLifetimeProbe::stopCompletion, nullptr);
  ExceptionReportHooks().stopCompletion = &TLifetimeProbe::Destroyed;
  TLifetimeProbe::entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TLifetimeProbe::go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TLifetimeProbe::testThread = GetCurrentThreadId();
  TLifetimeProbe::crashedSeenAfterRelease = 0;
  TLifetimeProbe::destroyedIn = 0;

  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptType(etNormal);
  report->SetCrashedThreadId(GetCurrentThreadId());
  report->SetExceptAddr(reinterpret_cast<uintptr_t>(&RaiseIncident));
  report->SetListThreads(false);
  report->SetShowPleaseWaitBox(false);
  report->RegisterBugReportCallback(&TLifetimeProbe::Changed, false);
  PipelineHooks().startCompletion(*report);
  const DWORD completion = report->GetCompleteThreadId();
  ASSERT_NE(completion, 0u) << "a thread of its own";
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, completion);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(TLifetimeProbe::entered, 20000), WAIT_OBJECT_0) << "the completion fires a change";

  const DWORD before = GetTickCount();
  report = nullptr;  // the last reference but the thread's
  const DWORD releaseMs = GetTickCount() - before;
  EXPECT_EQ(TLifetimeProbe::destroyedIn, 0u) << "freed while its completion thread runs";
  SetEvent(TLifetimeProbe::go);
  EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0) << "the completion ends";
  CloseHandle(thread);
  CloseHandle(TLifetimeProbe::entered);
  CloseHandle(TLifetimeProbe::go);

  EXPECT_LT(releaseMs, 2000u) << "the release does not wait for the completion";
  EXPECT_EQ(TLifetimeProbe::crashedSeenAfterRelease, GetCurrentThreadId()) << "the thread still saw its report";
  EXPECT_EQ(TLifetimeProbe::destroyedIn, completion) << "freed by the completion thread's own reference";
}

// A section plug-in's place and time: its section waits with the
// placeholder until the completion fills it, after the crashed thread's
// stack, so that a plug-in of the extended kind reads that stack and its
// checksums from the report; a plug-in that returns nothing loses its
// section, a listing that comes out empty keeps its block as one "." line.
struct TPluginProbe {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<size_t> frames{0};
  static inline std::atomic<uint32_t> crc{0};
  static std::u16string Section(IFaxorException* report) {
    ++calls;
    frames = report->GetCallstack(0).size();
    crc = report->GetCallstackCrc(0);
    return u"seen";
  }
  static std::u16string Nothing(IFaxorException*) { return u""; }
};

// A report of this thread with a context as given.
TFaxorPtr<TIFaxorException> PluginReport(const CONTEXT& context) {
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptType(etNormal);
  report->SetCrashedThreadId(GetCurrentThreadId());
  report->SetExceptAddr(context.Eip);
  report->SetListThreads(false);
  report->SetShowPleaseWaitBox(false);
  report->SetShowCpuRegisters(true);
  report->SetShowStackDump(true);
  report->SetShowDisAsm(true);
  report->SetPropStr("Plugins", u"probe section|probe nothing");
  TContextBytes bytes{};
  static_assert(sizeof context == sizeof bytes);
  std::memcpy(bytes.data(), &context, sizeof context);
  report->SetContext(&bytes);
  return report;
}

TEST(ReportCompletion, PlugInSectionsWaitForTheCrashedThreadsStack) {
  ASSERT_TRUE(StartThreadBook());
  TSectionsInstalled installed;
  RegisterCodeAnalysis();  // the listing, as the start-up registers it
  RegisterBugReportPlugin(u"probe section", u"reads the report", &TPluginProbe::Section, true);
  RegisterBugReportPlugin(u"probe nothing", u"has nothing to say", &TPluginProbe::Nothing, true);
  // This thread as it is here; and a jump to nowhere: stack pointer and
  // instruction pointer in no memory, nothing to dump, no function to list.
  CONTEXT here{};
  here.ContextFlags = CONTEXT_FULL;
  RtlCaptureContext(&here);
  CONTEXT nowhere{};
  nowhere.ContextFlags = CONTEXT_FULL;
  nowhere.Eip = 0x10;
  nowhere.Esp = 0x10;
  const std::vector<std::u16string> after{u"probe section", u"probe nothing", u"cpu registers", u"stack dump",
                                          u"disassembling"};
  for (const CONTEXT* context : {&here, &nowhere}) {
    SCOPED_TRACE(context == &here ? "here" : "nowhere");
    TPluginProbe::calls = 0;
    TFaxorPtr<TIFaxorException> report = PluginReport(*context);
    const std::shared_ptr<IFaxorFields> sections = report->GetBugReportSections();
    ASSERT_TRUE(sections);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < sections->GetItemCount(); ++i) names.push_back(sections->GetItem(i));
    ASSERT_EQ(names.size(), 1 + after.size());
    EXPECT_EQ(std::vector<std::u16string>(names.begin() + 1, names.end()), after) << "the thread first";
    EXPECT_EQ(sections->GetContent(u"probe section"), u">> will be calculated soon");
    EXPECT_EQ(TPluginProbe::calls, 0) << "not called while the sections are prepared";

    ASSERT_TRUE(ExceptionReportHooks().completeReport(*report, true));
    EXPECT_EQ(TPluginProbe::calls, 1);
    EXPECT_EQ(sections->GetContent(u"probe section"), u"seen");
    EXPECT_EQ(sections->GetContent(u"probe nothing"), u"") << "nothing to say, no section";
    EXPECT_EQ(TPluginProbe::crc, report->GetCallstackCrc(0));
    if (context == &here) {
      EXPECT_GT(TPluginProbe::frames, 0u) << "the crashed thread's stack is there for it";
      EXPECT_NE(TPluginProbe::crc, 0u);
      EXPECT_NE(sections->GetContent(u"stack dump"), u".");
      continue;
    }
    EXPECT_EQ(sections->GetContent(u"stack dump"), u".");
    EXPECT_EQ(sections->GetContent(u"disassembling"), u".");
    const std::u16string text = report->GetBugReport(true);
    for (const char16_t* block : {u"\r\n\r\nstack dump:\r\n.\r\n", u"\r\n\r\ndisassembling:\r\n."})
      EXPECT_NE(text.find(block), std::u16string::npos) << TextToUtf8(text);
  }
  UnregisterBugReportPlugin(u"probe section");
  UnregisterBugReportPlugin(u"probe nothing");
}

}  // namespace
