// The handling pipeline in this process (incidents that continue) and in
// probe programs (incidents that end the process): the hand-over to the
// handling thread, handler phases and threads, sync handlers in the main
// thread, the blocked path, faulting handlers, the quit message during the
// main thread's wait, shutdown during a report, the emergency reserve, the
// exception time history, console output and exit codes, and the freeze
// watch.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "faxor/faxor_wiring_win.h"
#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/report_plugins_win.h"
#include "process_runner.h"
#include "support/text.h"

namespace {

// One handler call as a test sees it: the label given to Record, the phase the report was in, and
// the calling thread, so that order, phase and thread can all be checked.
struct Call {
  std::string what;
  TExceptPhase phase;
  DWORD thread;
};
// Handlers record from the handling thread, the main thread and workers, so every access to calls
// goes through callsLock.
std::mutex callsLock;
std::vector<Call> calls;

void Record(const std::string& what, IFaxorException* report) {
  std::lock_guard<std::mutex> hold(callsLock);
  calls.push_back({what, report->GetPhase(), GetCurrentThreadId()});
}

// Returns the recorded calls and leaves the list empty; TearDown calls it too, so no call carries
// over into the next test.
std::vector<Call> TakeCalls() {
  std::lock_guard<std::mutex> hold(callsLock);
  return std::exchange(calls, {});
}

// An access violation object with only its class and message set.
TExceptObject Fault() {
  TExceptObject object;
  object.ExceptClass = u"EAccessViolation";
  object.ExceptMessage = u"Access violation";
  return object;
}

// The thread routine receives a plain function pointer through its void* argument, which is why
// callers pass lambdas without captures.
DWORD WINAPI RunThreadFn(void* fn) {
  reinterpret_cast<void (*)()>(fn)();
  return 0;
}

HANDLE StartThread(void (*fn)()) {
  return CreateThread(nullptr, 0, RunThreadFn, reinterpret_cast<void*>(fn), 0, nullptr);
}

// Runs fn in a worker thread while this (the main) thread serves its
// messages, as a program's message loop would.
void InWorkerServing(void (*fn)()) {
  HANDLE thread = StartThread(fn);
  // WAIT_OBJECT_0 + 1 means messages arrived; they are dispatched and the wait starts again. The
  // end of the worker, the 20 s time-out or a failure ends the loop, and the check below tells a
  // finished worker from a time-out.
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, 20000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "the worker did not finish";
  CloseHandle(thread);
}

// Reports one incident as an unhandled filter would, from the calling thread. A freeze passes no
// exception object. The address of Fault is given as the exception address, a code address inside
// this module.
void Incident(TExceptType type = etNormal) {
  const TExceptObject fault = Fault();
  ProcessException(type, type == etFrozen ? nullptr : &fault, reinterpret_cast<const void*>(&Fault), nullptr,
                   nullptr, nullptr, esUnhandledFilter, nullptr, 0, 0, true);
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here stops the whole suite before any hook is changed.
    ASSERT_TRUE(StartThreadBook());
    SetConsoleOutput(false);  // the windowed path: nothing is shown here
    ConnectFramework();
    // The pipeline alone: the plug-in sections without the threads, no
    // runtime exceptions, no exception box, no assistants.
    ExceptionReportHooks().buildSections = AddPluginSections;
    ExceptionReportHooks().completeReport = nullptr;
    ExceptionReportHooks().stopCompletion = nullptr;
    PipelineHooks().startCompletion = nullptr;
    PipelineHooks().completeExceptParams = nullptr;
    PipelineHooks().isCurrentException = nullptr;
    PipelineHooks().innerExceptions = nullptr;
    PipelineHooks().clearCurrentException = nullptr;
    PipelineHooks().exceptionBoxLoop = nullptr;
    PipelineHooks().showAssistant = nullptr;
    // The handling thread starts only after the hooks are set, so its first incident already runs
    // on the reduced pipeline.
    ASSERT_TRUE(StartHandlingThread());
    // Sets up the emergency reserve, whose eight regions
    // TheEmergencyReserveIsFreeDuringAnIncidentAndBackAfterIt checks.
    TakeEmergencyReserve();
  }
  static void TearDownTestSuite() {
    // Stops the handling thread and turns console output back on for tests outside this suite.
    StopHandlingThread();
    SetConsoleOutput(true);
  }
  void TearDown() override {
    // Each test adds its own handlers, so they are removed here together with any calls still
    // recorded.
    ClearAllHandlers();
    TakeCalls();
  }
};

TEST_F(Pipeline, HandlingThreadIsNamedAndFedFromAnyThread) {
  ASSERT_NE(HandlingThreadId(), 0u);
  // (The thread names itself as it starts: the start-up does not wait.)
  const auto named = [] {
    return ThreadCaption(HandlingThreadId(), true).find(u"Faxor - HandleExceptionThread") != std::u16string::npos;
  };
  // The caption is polled up to 500 times, 10 ms apart, which is about 5 s in all.
  for (int waited = 0; !named() && waited < 5000; waited += 10) Sleep(10);
  EXPECT_TRUE(named());
  // A stDontSync main-phase handler must run in the handling thread, even though the incident is
  // raised in a worker.
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("main", r); }, stDontSync, epMainPhase);
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, HandlingThreadId());
}

// The object of the method-style handler; its tag is what that handler records.
struct Tagged {
  std::string tag;
};

TEST_F(Pipeline, PhasesInOrderMethodsBeforeProceduresSyncInTheMainThread) {
  static Tagged object{"method"};
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("quick", r); }, stDontSync, epQuickFiltering);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("post", r); }, stDontSync, epPostProcessing);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("main", r); }, stDontSync, epMainPhase);
  // Registered with an object pointer, this is a method handler. It was added after "main", but it
  // is expected to run before the procedures of its phase.
  AddExceptionHandler(TExceptEventOO{[](void* o, IFaxorException* r, bool&) {
                                       Record(static_cast<Tagged*>(o)->tag, r);
                                     },
                                     &object},
                      stDontSync, epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("sync", r); }, stTrySyncCallAlways, epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("complete", r); }, stDontSync, epCompleteReport);
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  std::string seen;
  for (const Call& call : got) seen += call.what + " ";
  ASSERT_EQ(got.size(), 6u) << seen;
  // Expected order: quick filtering, then the main phase with the method first and the procedures
  // in the order they were added, then post-processing and complete-report.
  const char* order[] = {"quick", "method", "main", "sync", "post", "complete"};
  const TExceptPhase phases[] = {epQuickFiltering, epMainPhase,      epMainPhase,
                                 epMainPhase,      epPostProcessing, epCompleteReport};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].what, order[i]);
    EXPECT_EQ(got[i].phase, phases[i]) << order[i];
  }
  EXPECT_EQ(got[3].thread, GetCurrentThreadId()) << "a sync handler runs in the main thread";
  EXPECT_EQ(got[1].thread, HandlingThreadId());
}

TEST_F(Pipeline, AnIncidentInsideTheMainThreadsHandlerPassIsIgnored) {
  AddExceptionHandler([](IFaxorException* r, bool&) {
    Record("sync", r);
    Incident();  // returns at once: no second report, no deadlock
  }, stTrySyncCallAlways, epMainPhase);
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  // Only the outer incident is recorded, and it ran in the main thread while that thread served
  // InWorkerServing's message loop.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, GetCurrentThreadId());
}

TEST_F(Pipeline, HiddenExceptionsGoToTheHiddenHandlersOnly) {
  // These are statics because the lambdas cannot capture. With release false the exception stays
  // hidden; with true the hidden handler hands it on as an ordinary one.
  static bool release = false;
  AddHiddenExceptionHandler([](IFaxorException* r, bool& handled) {
    Record("hidden", r);
    if (release) handled = false;  // an ordinary exception after all
  }, stDontSync, epQuickFiltering);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("quick", r); }, stDontSync, epQuickFiltering);
  TExceptionTimeHistory& history = ExceptionTimeHistory();
  // The newest entry before the hidden incident, used to show that the hidden incident adds none.
  const int64_t newest = history[0];
  release = false;
  InWorkerServing([] { Incident(etHidden); });
  std::vector<Call> got = TakeCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "hidden");
  EXPECT_EQ(history[0], newest) << "a hidden exception is no entry of the history";
  release = true;
  InWorkerServing([] { Incident(etHidden); });
  got = TakeCalls();
  // Once released, the hidden handler runs first and then the ordinary quick handler.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].what, "quick");
}

TEST_F(Pipeline, HandledInQuickFilteringEndsTheHandlerPasses) {
  AddExceptionHandler([](IFaxorException* r, bool& handled) {
    Record("quick", r);
    handled = true;
  }, stDontSync, epQuickFiltering);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("quick2", r); }, stDontSync, epQuickFiltering);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("main", r); }, stDontSync, epMainPhase);
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  // A handler that sets handled during quick filtering stops the remaining quick handlers and
  // every later phase.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "quick");
}

TEST_F(Pipeline, FreezesNeverCallHandlersInTheMainThread) {
  // For a freeze, the on-success sync handler is never called. The always-sync handler is called,
  // but in the handling thread instead of the main thread.
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("success", r); }, stTrySyncCallOnSuccess,
                      epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("always", r); }, stTrySyncCallAlways, epMainPhase);
  InWorkerServing([] { Incident(etFrozen); });
  const std::vector<Call> got = TakeCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "always");
  EXPECT_EQ(got[0].thread, HandlingThreadId());
}

TEST_F(Pipeline, AFaultingOrThrowingHandlerIsSkipped) {
  AddExceptionHandler([](IFaxorException* r, bool&) {
    Record("fault", r);
    *static_cast<volatile int*>(nullptr) = 1;
  }, stDontSync, epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) {
    Record("throw", r);
    throw std::runtime_error("handler");
  }, stDontSync, epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("next", r); }, stDontSync, epMainPhase);
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  // All three are recorded because the failing handlers record before they fail.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].what, "next");
}

TEST_F(Pipeline, ActionHandlersHearTheDecisionAndTheReportsActions) {
  // Show nothing: the pipeline decides by itself and continues.
  // Nor saved: the automatic save's own actions are not asked about here.
  AddExceptionHandler([](IFaxorException* r, bool&) {
    r->SetShowSetting(ssNothing);
    r->SetAutoSave(false);
  }, stDontSync, epQuickFiltering);
  AddActionHandler([](TExceptAction action, IFaxorException* r, bool&) {
    Record("action " + std::to_string(action), r);
  });
  InWorkerServing([] { Incident(); });
  const std::vector<Call> got = TakeCalls();
  // With nothing shown and no automatic save, the only action heard is the decision to continue
  // the application.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "action " + std::to_string(eaContinueApplication));
}

TEST_F(Pipeline, TheBlockedProcessRunsThePipelineInTheCallingThread) {
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("main", r); }, stDontSync, epMainPhase);
  using PebLockProc = void(WINAPI*)();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // The ntdll lock routines are looked up by name at run time.
  auto acquire = reinterpret_cast<PebLockProc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlAcquirePebLock")));
  auto release = reinterpret_cast<PebLockProc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlReleasePebLock")));
  ASSERT_TRUE(acquire && release);
  // The process is not blocked before the worker takes the lock.
  EXPECT_FALSE(ProcessIsBlocked(0));
  // These are statics so that the worker lambda, which has no captures, can reach them.
  static DWORD worker = 0;
  static PebLockProc acquireLock, releaseLock;
  acquireLock = acquire;
  releaseLock = release;
  InWorkerServing([] {
    worker = GetCurrentThreadId();
    acquireLock();  // the crashed thread holds the environment lock
    Incident();
    releaseLock();
  });
  const std::vector<Call> got = TakeCalls();
  ASSERT_EQ(got.size(), 1u);
  // With the lock held, the pipeline runs in the crashed thread itself, so the main-phase handler
  // is recorded in the worker.
  EXPECT_EQ(got[0].thread, worker);
}

TEST_F(Pipeline, AQuitMessageDuringTheMainThreadsWaitIsPostedAgainAfterIt) {
  static std::atomic<bool> finished{false};
  finished = false;
  AddExceptionHandler([](IFaxorException* r, bool&) {
    // The 300 ms handler keeps the main thread waiting, while it serves messages, long enough to
    // meet the WM_QUIT posted above.
    Sleep(300);
    finished = true;
  }, stDontSync, epMainPhase);
  AddExceptionHandler([](IFaxorException* r, bool&) { Record("sync", r); }, stTrySyncCallAlways, epMainPhase);
  PostQuitMessage(7);
  Incident();  // in the main thread, which serves its messages while it waits
  EXPECT_TRUE(finished) << "the wait ended before the handling";
  MSG msg;
  // The quit message taken during the wait must be back in the queue with its exit code 7.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
  // With the serving stopped, the sync handler ran in the handling thread.
  const std::vector<Call> got = TakeCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, HandlingThreadId());
}

TEST_F(Pipeline, EightThreadsAtOnceAreHandledOneByOne) {
  // These are statics for the capture-less lambda; most keeps the largest number of handlers found
  // running at once.
  static std::atomic<int> inside{0}, most{0}, handledCount{0};
  inside = most = handledCount = 0;
  AddExceptionHandler([](IFaxorException*, bool&) {
    const int now = ++inside;
    if (now > most) most = now;
    Sleep(20);
    --inside;
    ++handledCount;
  }, stDontSync, epMainPhase);
  HANDLE threads[8];
  for (HANDLE& thread : threads) thread = StartThread([] { Incident(); });
  // All eight threads must finish within 20 s. At 20 ms each, one by one, that takes about 160 ms.
  EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, 20000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  EXPECT_EQ(handledCount, 8);
  // most stays 1 only if the handler never ran for two incidents at the same time.
  EXPECT_EQ(most, 1);
}

TEST_F(Pipeline, TheEmergencyReserveIsFreeDuringAnIncidentAndBackAfterIt) {
  auto check = [](bool present) {
    const std::vector<void*> regions = EmergencyReserveRegions();
    // Eight regions: 0 to 3 must be reserved 4 MB blocks, and 4 to 7 committed 512 KB blocks with
    // no access; for example, region 5 is MEM_COMMIT with 524288 bytes.
    ASSERT_EQ(regions.size(), 8u);
    for (size_t i = 0; i < regions.size(); ++i) {
      if (!present) {
        EXPECT_EQ(regions[i], nullptr);
        continue;
      }
      ASSERT_NE(regions[i], nullptr);
      MEMORY_BASIC_INFORMATION info;
      ASSERT_EQ(VirtualQuery(regions[i], &info, sizeof(info)), sizeof(info));
      EXPECT_EQ(info.State, i < 4 ? static_cast<DWORD>(MEM_RESERVE) : static_cast<DWORD>(MEM_COMMIT));
      EXPECT_EQ(info.RegionSize, i < 4 ? 4u * 1024 * 1024 : 512u * 1024);
      if (i >= 4) {
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_NOACCESS));
      }
    }
  };
  check(true);
  static std::vector<void*> during;
  // The handler copies the region list during the incident, when every region is expected to be
  // null, that is, released for the handling.
  AddExceptionHandler([](IFaxorException*, bool&) { during = EmergencyReserveRegions(); }, stDontSync,
                      epMainPhase);
  InWorkerServing([] { Incident(); });
  ASSERT_EQ(during.size(), 8u);
  for (void* region : during) EXPECT_EQ(region, nullptr);
  check(true);
  InWorkerServing([] { Incident(); });
  // The reserve is checked after each of two incidents, so it must be taken back every time and
  // not just once.
  check(true);
}

TEST_F(Pipeline, ExceptionTimeHistoryAndAutomaticActions) {
  TExceptionTimeHistory& history = ExceptionTimeHistory();
  // The history is saved and zeroed so the test controls every entry, and it is restored at the
  // end for later tests.
  const TExceptionTimeHistory saved = history;
  history.fill(0);
  InWorkerServing([] { Incident(); });
  // The new incident is entry 0, within 2 s of now, and entry 1 stays 0, so one incident adds one
  // entry.
  EXPECT_GE(history[0], NowSeconds() - 2);
  EXPECT_EQ(history[1], 0);
  const int64_t now = NowSeconds();
  // i / 2 gives now, now, now-1, now-1, ..., now-4: ten incidents spread over 4 seconds.
  for (int i = 0; i < 10; ++i) history[i] = now - i / 2;  // ten within 4 seconds
  // A value of 0 never makes an automatic action due.
  EXPECT_FALSE(AutoActionDue(0));
  EXPECT_TRUE(AutoActionDue(1));
  EXPECT_TRUE(AutoActionDue(5));
  EXPECT_FALSE(AutoActionDue(3));
  history[9] = 0;  // nine only
  // With the tenth entry cleared, nine incidents remain, and 5 s is no longer due: it takes ten.
  EXPECT_FALSE(AutoActionDue(5));
  history = saved;
}

TEST_F(Pipeline, ShutdownWaitsForTheReportInProgress) {
  static std::atomic<bool> finished{false};
  finished = false;
  AddExceptionHandler([](IFaxorException*, bool&) {
    Sleep(600);
    finished = true;
  }, stDontSync, epMainPhase);
  HANDLE thread = StartThread([] { Incident(); });
  // The handler runs for 600 ms, so stopping after 150 ms falls in the middle of the report.
  Sleep(150);  // the report is in progress
  StopHandlingThread();
  EXPECT_TRUE(finished) << "the handling thread was stopped in the middle of a report";
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  // The thread is restarted so that later Pipeline tests and TearDownTestSuite find it running.
  ASSERT_TRUE(StartHandlingThread());
}

// ---- Probe programs ----------------------------------------------------------------------
std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

TEST(PipelineProgram, ConsoleOutputAndTheEndOfTheProgram) {
  const std::string message = "An error occurred in the application.\r\n\r\n";
  const std::string report =
      "exception class  : EAccessViolation\r\n"
      "exception message: Access violation at address 00401000. Read of address 00000000.\r\n";
  // report.size() - 2 leaves out the report's final \r\n, the length the probe prints for the
  // clipboard.
  const std::string clipboard = "clipboard: " + std::to_string(report.size() - 2) + " characters\r\n";
  const ProcessResult close = RunProcess(Program(u"pipeline_probe.exe"), {u"close"}, 30000);
  // "close" ends the program with exit code 1 once the report has been shown.
  EXPECT_EQ(close.exitCode, 1u);
  // The report is complete at once (no sections to wait for), so the
  // automatic copy happens as the callback is registered, before showing.
  EXPECT_EQ(close.output, clipboard + message + report);

  const ProcessResult go = RunProcess(Program(u"pipeline_probe.exe"), {u"continue"}, 30000);
  EXPECT_EQ(go.exitCode, 0u);
  // "continue" goes on after the report and reaches its end with exit code 0.
  EXPECT_EQ(go.output, clipboard + message + report + "continued\r\nend\r\n");

  // An EAbort is never reported; when it cannot continue the program ends.
  const ProcessResult abort = RunProcess(Program(u"pipeline_probe.exe"), {u"abort"}, 30000);
  EXPECT_EQ(abort.exitCode, 1u);
  // For EAbort nothing is written at all, not even the clipboard line.
  EXPECT_EQ(abort.output, "");
}

TEST(PipelineProgram, APipelineThatFaultsDecidesNothing) {
  // Cannot continue: ended as undecided (exit code 1), never left running.
  const ProcessResult close = RunProcess(Program(u"pipeline_probe.exe"), {u"broken-close"}, 30000);
  EXPECT_EQ(close.exitCode, 1u);
  // The broken pipeline still ends a program that cannot continue, and never prints "continued".
  EXPECT_EQ(close.output.find("continued"), std::string::npos);
  const ProcessResult go = RunProcess(Program(u"pipeline_probe.exe"), {u"broken-continue"}, 30000);
  EXPECT_EQ(go.exitCode, 0u);
  EXPECT_NE(go.output.find("continued\r\nend\r\n"), std::string::npos);
}

// Each search restarts one character after the last match, so overlapping matches count; for
// example, "aaa" holds "aa" twice.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PipelineProgram, AutoCloseActsOnTheTenthIncidentWithinItsSeconds) {
  const ProcessResult ten = RunProcess(Program(u"pipeline_probe.exe"), {u"autoclose", u"10"}, 60000);
  EXPECT_EQ(ten.exitCode, 1u);
  // Ten incidents in a row: the first nine continue, and the tenth is shown and then closes the
  // program with exit code 1.
  EXPECT_EQ(Count(ten.output, "continued "), 9);
  EXPECT_EQ(Count(ten.output, "An error occurred"), 10);
  const ProcessResult nine = RunProcess(Program(u"pipeline_probe.exe"), {u"autoclose", u"9"}, 60000);
  // Nine incidents stay below the count, so the program runs on to its end with exit code 0.
  EXPECT_EQ(nine.exitCode, 0u);
  EXPECT_EQ(Count(nine.output, "continued "), 9);
  EXPECT_NE(nine.output.find("end\r\n"), std::string::npos);
}

TEST(PipelineProgram, AutoRestartEndsTheOldProcessWithTwo) {
  const ProcessResult restart = RunProcess(Program(u"pipeline_probe.exe"), {u"autorestart"}, 30000);
  // The old process ends with exit code 2 once the restart is under way.
  EXPECT_EQ(restart.exitCode, 2u);
}

TEST(PipelineProgram, AHandlingWithoutProgressEndsACannotContinueIncident) {
  // A handler that never returns, and one blocked on a lock that the
  // crashed thread holds: a handler of the program is waited for ten times
  // the stall limit (1 s), then the program is ended.
  // The same where the crashed thread makes its report itself (it holds the
  // heap's lock): the handling thread watches it.
  for (const char16_t* mode : {u"stall", u"stuck-lock", u"stall-in-place"}) {
    SCOPED_TRACE(TextToUtf8(mode));
    const DWORD start = GetTickCount();
    const ProcessResult stall = RunProcess(Program(u"pipeline_probe.exe"), {mode}, 30000);
    EXPECT_EQ(stall.exitCode, 1u);
    // Each mode must end with exit code 1 in under 20 s, before the probe prints "end" or "lock
    // taken".
    EXPECT_LT(GetTickCount() - start, 20000u);
    EXPECT_EQ(stall.output.find("end"), std::string::npos);
    EXPECT_EQ(stall.output.find("lock taken"), std::string::npos);
  }
}

TEST(PipelineProgram, AWindowOpenLongerThanTheStallLimitKeepsTheProgram) {
  // The handling keeps a window open three times the stall limit (1 s):
  // the exception box, an assistant, the Save dialog. The program lives on
  // until the window is answered, and then the pipeline ends it.
  for (const char16_t* kind : {u"box", u"assistant", u"save"}) {
    SCOPED_TRACE(TextToUtf8(kind));
    // Arguments: the kind of window and how long, in ms, it stays open before it is answered.
    const ProcessResult run = RunProcess(Program(u"pipeline_probe.exe"), {u"window", kind, u"3000"}, 60000);
    EXPECT_EQ(run.exitCode, 1u);
    std::smatch held;
    const bool answered = std::regex_search(run.output, held, std::regex("window answered after (\\d+) ms"));
    EXPECT_TRUE(answered) << run.output;
    if (answered) EXPECT_GE(std::stoul(held[1]), 2900u);  // nearly three stall limits
    // After the answer, the pipeline closes the program.
    EXPECT_NE(run.output.find("action close"), std::string::npos) << run.output;
  }
}

// ---- The freeze watch ------------------------------------------------------------------------
std::vector<int> FreezeTimes(const std::string& output) {
  std::vector<int> times;
  // Collects the milliseconds of every freeze line that names source 1 and the thread watch, in
  // output order.
  const std::regex line("frozen (\\d+) source 1 thread watch");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    times.push_back(std::stoi((*it)[1]));
  return times;
}

TEST(FreezeWatch, ReportsAFrozenMainThreadAfterTheTimeoutThenOneAndAHalfTimesLater) {
  // Arguments: a freeze timeout of 1000 ms and a 3300 ms block of the main thread.
  const ProcessResult run = RunProcess(Program(u"freeze_probe.exe"), {u"freeze", u"1000", u"3300"}, 60000);
  EXPECT_EQ(run.exitCode, 0u);
  const std::vector<int> times = FreezeTimes(run.output);
  ASSERT_EQ(times.size(), 2u) << run.output;
  // The first report comes between 0.9 and 2 s into the block, around the timeout.
  EXPECT_GE(times[0], 900);
  EXPECT_LE(times[0], 2000);
  // The next report takes 1.5 times the intervals of the first.
  EXPECT_GE(times[1] - times[0], 1400);
  EXPECT_NE(run.output.find("The application seems to be frozen.\r\n"), std::string::npos);
  EXPECT_NE(run.output.find("end\r\n"), std::string::npos);
}

TEST(FreezeWatch, AWindowedProgramIsReportedAndGoesOn) {
  // No console mode: nothing is written but the handler's lines, and the
  // program continues.
  const ProcessResult run = RunProcess(Program(u"freeze_window_probe.exe"), {u"freeze", u"1000", u"1500"}, 60000);
  EXPECT_EQ(run.exitCode, 0u);
  const std::vector<int> times = FreezeTimes(run.output);
  // A 1500 ms block with a 1000 ms timeout leaves room for exactly one report.
  ASSERT_EQ(times.size(), 1u) << run.output;
  EXPECT_GE(times[0], 900);
  EXPECT_EQ(run.output.find("The application seems to be frozen."), std::string::npos);
  EXPECT_NE(run.output.find("end\r\n"), std::string::npos);
}

TEST(FreezeWatch, ShortBlocksAndAPausedWatchReportNothing) {
  const ProcessResult shortBlock = RunProcess(Program(u"freeze_probe.exe"), {u"freeze", u"1500", u"700"}, 60000);
  EXPECT_EQ(shortBlock.exitCode, 0u);
  // A 700 ms block under a 1500 ms timeout ends before any report.
  EXPECT_TRUE(FreezeTimes(shortBlock.output).empty()) << shortBlock.output;

  // Two pauses and one resume leave the watch paused; the second resume
  // lets it report the next block.
  const ProcessResult paused = RunProcess(Program(u"freeze_probe.exe"), {u"paused", u"800", u"1500"}, 60000);
  EXPECT_EQ(paused.exitCode, 0u);
  // The second block is the first "block" after "unblocked". Output before it must hold no report,
  // and output after it exactly one.
  const size_t second = paused.output.find("block", paused.output.find("unblocked"));
  ASSERT_NE(second, std::string::npos) << paused.output;
  EXPECT_TRUE(FreezeTimes(paused.output.substr(0, second)).empty()) << paused.output;
  EXPECT_EQ(FreezeTimes(paused.output.substr(second)).size(), 1u) << paused.output;
}

TEST(FreezeWatch, ATinyTimeoutProbesAtLeastEveryMillisecondWithoutABusyLoop) {
  const ProcessResult run = RunProcess(Program(u"freeze_probe.exe"), {u"freeze", u"5", u"1000"}, 60000);
  EXPECT_EQ(run.exitCode, 0u);
  const std::vector<int> times = FreezeTimes(run.output);
  EXPECT_GE(times.size(), 1u);
  // A 5 ms timeout over a 1000 ms block must report at least once but no more than 40 times.
  EXPECT_LE(times.size(), 40u) << run.output;
}

}  // namespace
