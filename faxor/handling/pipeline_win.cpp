#include "faxor/handling/pipeline_win.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "faxor/handling/except_addr_win.h"
#include "faxor/handling/folders_win.h"
#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/interception_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/sends_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/settings/settings_win.h"
#include "support/console_win.h"
#include "support/memory_win.h"
#include "support/msg_window_win.h"
#include "support/never_destroyed.h"
#include "support/section_hold_win.h"
#include "support/thread_slot_win.h"
#include "support/zel_exception.h"

// The pipeline itself; pausedThreads tells whether it holds the other
// threads paused at the moment.
static void RunPipelineSteps(const TExceptionRequest& request, bool& pausedThreads);

namespace {

constexpr LRESULT kProbeAnswer = 777;
constexpr char16_t kHandlingThreadName[] = u"Faxor - HandleExceptionThread";

// ---- Process-wide state --------------------------------------------------------------
HANDLE gThread = nullptr;
DWORD gThreadId = 0;
HANDLE gReadPipe = nullptr;
HANDLE gWritePipe = nullptr;
CRITICAL_SECTION gWriteLock;
std::once_flag gWriteLockOnce;
std::atomic<int> gOpenRequests{0};  // written to the pipe and not handled yet (one may be in hand)
// A waiter gave up on a handling that made no progress; cleared when the
// handling thread finishes a request. Meanwhile continuable incidents are
// not queued behind the stuck one.
std::atomic<bool> gHandlingStalled{false};
HANDLE gThreadReady = nullptr;  // set once the handling thread waits for its first request
// A crashed thread that makes its own report (the process is blocked: it
// holds a lock that the handling thread would wait for) has nobody waiting
// for it: it asks the handling thread to watch it instead, with a request
// that carries this mark for its event. The watch touches no lock and no
// heap, and ends the program when that handling stalls.
const HANDLE kWatchInPlace = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1));  // (no handle is odd)
std::atomic<int> gInPlaceActive{0};      // handlings made in place now
std::atomic<int> gInPlaceCannotGoOn{0};  // of them, those that cannot continue
std::atomic<DWORD> gShutdownWait{10000};
std::atomic<bool> gMainInHandlers{false};
std::atomic<bool> gConsoleOutput{true};
std::atomic<bool> gWebExtension{false};
std::atomic<bool> gCgi{false};
// The main thread's message window carries the handler message (and the
// wake-up of pausing). In the executable's copy of the framework the main
// thread makes it itself when it first takes a message from its queue (a
// message hook on that thread, removed then), when it is sent the nudge of
// a handling that wants it, or before it waits for the handling of an
// incident of its own that has such handlers: a process's first top-level
// window is costly (wine connects to the display for it, about a seventh of
// a console program's start), and a main thread that takes no messages
// could not answer the window anyway. (A copy in a library makes it at
// start as before: its window procedure and hooks would outlive an unload
// from another thread.)
std::atomic<UINT> gHandlerMsg{0};
DWORD gHandlerMsgThread = 0;
enum TMainWindowState { mwNone, mwDue, mwMaking };  // none: made, or never to be made
std::atomic<int> gMainWindowState{mwNone};
HHOOK gMainWindowHook = nullptr;  // on taken messages; under the lock
CRITICAL_SECTION gMainWindowLock;
std::once_flag gMainWindowOnce;

CRITICAL_SECTION* MainWindowLock() {
  std::call_once(gMainWindowOnce, [] { InitializeCriticalSection(&gMainWindowLock); });
  return &gMainWindowLock;
}

using ReportFaultProc = DWORD(WINAPI*)(EXCEPTION_POINTERS*, DWORD);

CRITICAL_SECTION* WriteLock() {
  std::call_once(gWriteLockOnce, [] { InitializeCriticalSection(&gWriteLock); });
  return &gWriteLock;
}

// ---- Emergency reserve ------------------------------------------------------------------
constexpr SIZE_T kReserveSize = 4 * 1024 * 1024;
constexpr SIZE_T kCommitSize = 512 * 1024;
void* gReserved[4] = {};
void* gCommitted[4] = {};
CRITICAL_SECTION gReserveLock;
std::once_flag gReserveOnce;

CRITICAL_SECTION* ReserveLock() {
  std::call_once(gReserveOnce, [] { InitializeCriticalSection(&gReserveLock); });
  return &gReserveLock;
}

// ---- Handler lists --------------------------------------------------------------------------
struct THandlerEntry {
  TSyncType sync;
  TExceptPhase phase;
  void (*code)();  // the handler, cast back by its list's kind
  void* object;    // bound object (method lists), else nullptr
};
// 0/1 exception handlers (plain, method), 2/3 action handlers, 4/5 hidden.
// (Never destroyed: a report made while the program exits still calls them.)
constinit TNeverDestroyed<std::vector<THandlerEntry>[6]> gLists;
CRITICAL_SECTION gHandlerLock;
std::once_flag gHandlerOnce;

CRITICAL_SECTION* HandlerLock() {
  std::call_once(gHandlerOnce, [] { InitializeCriticalSection(&gHandlerLock); });
  return &gHandlerLock;
}

// Marks the threads that are inside ProcessException: what they catch
// there is the framework's own business, never a hidden exception.
DWORD gInsideIndex = TLS_OUT_OF_INDEXES;
std::once_flag gInsideOnce;
DWORD InsideIndex() {
  std::call_once(gInsideOnce, [] { gInsideIndex = TlsAlloc(); });
  return gInsideIndex;
}
class TInsideProcessException : TThreadSlotValue {
 public:
  TInsideProcessException() : TThreadSlotValue(InsideIndex(), reinterpret_cast<void*>(1)) {}
};

// Marks the threads that wait for the handling of an incident of theirs.
// A thread that meets a new incident in a message it serves while it waits
// waits for that one without serving messages: an incident that repeats
// with every message (a timer's handler) is reported once more, not again
// and again, one wait inside the other.
DWORD gWaitingIndex = TLS_OUT_OF_INDEXES;
std::once_flag gWaitingOnce;
DWORD WaitingIndex() {
  std::call_once(gWaitingOnce, [] { gWaitingIndex = TlsAlloc(); });
  return gWaitingIndex;
}
bool WaitingForHandling() { return ThreadSlotSet(WaitingIndex()); }

// While a waiting thread takes its messages: the code they run is the
// program's, so a fault or an exception there is an incident of its own
// (the thread is neither reporting nor inside ProcessException then).
class TServingMessage {
 public:
  TServingMessage() : busy_(SwapThreadBusy(nullptr)), outside_(InsideIndex(), nullptr) {}
  ~TServingMessage() { SwapThreadBusy(busy_); }
  TServingMessage(const TServingMessage&) = delete;
  TServingMessage& operator=(const TServingMessage&) = delete;

 private:
  void* busy_;
  TThreadSlotValue outside_;
};

// Whether the hidden lists (4, 5) hold any handler; kept under the handler
// lock by every change of the lists.
std::atomic<bool> gHiddenRegistered{false};
void NoteHiddenLists() { gHiddenRegistered = !(*gLists)[4].empty() || !(*gLists)[5].empty(); }

template <typename F>
void (*CodeOf(F f))() {
  return reinterpret_cast<void (*)()>(f);
}

void MakeDueMainWindow();

bool AddEntry(int list, void (*code)(), void* object, TSyncType sync, TExceptPhase phase) {
  if (code == nullptr) return false;
  {
    TSectionHold hold(HandlerLock());
    bool found = false;
    for (THandlerEntry& entry : (*gLists)[list]) {
      if (entry.code == code && entry.object == object) {
        entry.sync = sync;
        entry.phase = phase;
        found = true;
        break;
      }
    }
    if (!found) (*gLists)[list].push_back({sync, phase, code, object});
    NoteHiddenLists();
  }
  // A handler that wants the main thread needs its window, which the main
  // thread makes now when it registers the handler: later it may sit where
  // nothing reaches a thread without a window (inside SendMessage to a
  // thread that does not answer).
  if (sync != stDontSync && gMainWindowState == mwDue) GuardedRun([] { MakeDueMainWindow(); });
  return true;
}

bool RemoveEntry(int list, void (*code)(), void* object) {
  TSectionHold hold(HandlerLock());
  auto& entries = (*gLists)[list];
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->code == code && it->object == object) {
      entries.erase(it);
      NoteHiddenLists();
      return true;
    }
  }
  return false;
}

struct TFireHandlersParams {
  uint8_t eventType;
  TExceptAction action;
  TIFaxorException* exc;
  bool handled;
  bool callSync;
  bool syncFailed;
};

// Calls one handler under a fault guard: a handler that raises or faults
// is skipped (and what it held of the framework's locks is released).
void CallHandler(const THandlerEntry& e, bool method, TFireHandlersParams& params, bool& handled) {
  IFaxorException* report = params.exc;
  if (params.eventType == kActionHandlers) {
    if (method) {
      reinterpret_cast<void (*)(void*, TExceptAction, IFaxorException*, bool&)>(e.code)(e.object, params.action,
                                                                                           report, handled);
    } else {
      reinterpret_cast<TExceptActionEvent>(e.code)(params.action, report, handled);
    }
  } else if (method) {
    reinterpret_cast<void (*)(void*, IFaxorException*, bool&)>(e.code)(e.object, report, handled);
  } else {
    reinterpret_cast<TExceptEvent>(e.code)(report, handled);
  }
}

// RunHandlers: answers whether any handler was called.
bool RunHandlers(TFireHandlersParams& params) {
  const bool inMain = GetCurrentThreadId() == MainThreadId();
  if (inMain) gMainInHandlers = true;
  const int base = params.eventType * 2;
  std::vector<THandlerEntry> methods, plain;
  {
    TSectionHold hold(HandlerLock());
    methods = (*gLists)[base + 1];
    plain = (*gLists)[base];
  }
  const TExceptPhase phase = params.exc->GetPhase();
  const bool late = phase == epPostProcessing || phase == epCompleteReport;
  bool called = false;
  bool stop = false;
  for (int pass = 0; pass < 2 && !stop; ++pass) {
    for (const THandlerEntry& entry : pass == 0 ? methods : plain) {
      if ((entry.sync != stDontSync) != params.callSync) continue;
      if (params.syncFailed && entry.sync != stTrySyncCallAlways) continue;
      if (params.eventType == kExceptionHandlers && entry.phase != phase) continue;
      NoteHandlingProgress();
      bool handled = params.handled;
      // The program's own code may take its time (its own work, a wait for
      // its user): it is waited for ten times the stall limit, and as long
      // as it shows its own windows and serves their messages (the beat).
      // Only a handler that stays silent longer than that (one that never
      // returns, or waits for a lock that the crashed thread holds) ends
      // the waiting.
      THandlingWait programCode(10 * HandlingStallLimit());
      THandlingBeat programWindows;
      GuardedRun([&] { CallHandler(entry, pass == 0, params, handled); });
      params.handled = handled;
      called = true;
      if (params.handled && ((params.eventType == kExceptionHandlers && !late) || params.eventType == kActionHandlers)) {
        stop = true;
        break;
      }
    }
  }
  if (late && params.eventType != kActionHandlers) params.handled = false;
  if (inMain) gMainInHandlers = false;
  return called;
}

bool WantsSync(uint8_t eventType, TExceptPhase phase) {
  TSectionHold hold(HandlerLock());
  for (int list = eventType * 2; list < eventType * 2 + 2; ++list)
    for (const THandlerEntry& entry : (*gLists)[list])
      if (entry.sync != stDontSync && (eventType != kExceptionHandlers || entry.phase == phase)) return true;
  return false;
}

// Some handler of any kind wants the main thread.
bool SyncHandlersRegistered() {
  TSectionHold hold(HandlerLock());
  for (const std::vector<THandlerEntry>& list : *gLists)
    for (const THandlerEntry& entry : list)
      if (entry.sync != stDontSync) return true;
  return false;
}

bool ListsEmpty(uint8_t eventType) {
  TSectionHold hold(HandlerLock());
  return (*gLists)[eventType * 2].empty() && (*gLists)[eventType * 2 + 1].empty();
}

bool CompletePhaseHandlerExists() {
  TSectionHold hold(HandlerLock());
  for (int list = 0; list < 2; ++list)
    for (const THandlerEntry& entry : (*gLists)[list])
      if (entry.phase == epCompleteReport) return true;
  return false;
}

// The handler message on the main thread's window: first wait while the
// main thread is paused, then run the handlers of the record (wParam 0) or
// only answer (a probe, wParam 1).
void OnHandlerMessage(HWND, UINT, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  WaitWhilePaused();
  if (wParam == 0 && lParam != 0) RunHandlers(*reinterpret_cast<TFireHandlersParams*>(lParam));
  result = kProbeAnswer;
}

HWND MainMessageWindow() {
  const DWORD main = MainThreadId();
  return main != 0 && gHandlerMsg != 0 ? HandlerWindow(main) : nullptr;
}

// The platform's fault reporter (the Windows logo program's), loaded at its
// first use: never while the loader's lock is held.
ReportFaultProc SystemFaultReporter() {
  static std::atomic<ReportFaultProc> loaded{nullptr};
  static std::atomic<bool> tried{false};
  if (loaded.load() != nullptr || tried.load() || ProcessIsBlocked(0)) return loaded;
  tried = true;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (GetVersionExW(&version) && version.dwMajorVersion >= 6) {
#pragma GCC diagnostic pop
    if (HMODULE faultRep = LoadLibraryW(L"FaultRep.dll"))
      loaded = reinterpret_cast<ReportFaultProc>(reinterpret_cast<void*>(GetProcAddress(faultRep, "ReportFault")));
  }
  return loaded;
}

// The handler message on the window of the calling thread (made when
// needed) or of another thread (which must have one).
void RegisterHandlerMessage(DWORD threadId) {
  const UINT msg = AddMsgHandler(OnHandlerMessage, 0, threadId);
  if (msg != 0) SetPauseWakeMessage(msg);
  gHandlerMsg = msg;
}

// Under the lock.
void RemoveMainWindowHook() {
  if (gMainWindowHook) UnhookWindowsHookEx(gMainWindowHook);
  gMainWindowHook = nullptr;
}

// In the main thread, while its window is due: makes it, once (also when
// that fails or faults: then there is none, as when a library's copy cannot
// make it). Whoever waits for the window waits while it is being made.
void MakeDueMainWindow() {
  if (GetCurrentThreadId() != gHandlerMsgThread || gMainWindowState != mwDue) return;
  TSectionHold hold(MainWindowLock());
  int due = mwDue;
  if (!gMainWindowState.compare_exchange_strong(due, mwMaking)) return;
  RemoveMainWindowHook();
  RegisterHandlerMessage(0);
  gMainWindowState = mwNone;
}

LRESULT CALLBACK MainTakenMessageHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && gMainWindowState == mwDue) GuardedRun([] { MakeDueMainWindow(); });
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Set only while a handling nudges the main thread: every message sent to
// the main thread's windows passes it.
LRESULT CALLBACK MainSentMessageHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && gMainWindowState == mwDue && reinterpret_cast<const CWPSTRUCT*>(lParam)->message == WM_NULL)
    GuardedRun([] { MakeDueMainWindow(); });
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL CALLBACK NudgeThroughWindow(HWND window, LPARAM) {
  SendNotifyMessageW(window, WM_NULL, 0, 0);
  return FALSE;  // one is enough
}

// The main thread's window while it is still due: the nudge (a posted
// WM_NULL, and one sent to a window of the main thread for a main thread
// that takes only sent messages, inside SendMessage or some waits) makes it
// when that thread takes it; nullptr when it was not made within waitMs.
HWND AwaitMainMessageWindow(DWORD waitMs) {
  if (gMainWindowState == mwDue) {
    HHOOK sent = SetWindowsHookExW(WH_CALLWNDPROC, MainSentMessageHook, nullptr, gHandlerMsgThread);
    PostThreadMessageW(gHandlerMsgThread, WM_NULL, 0, 0);
    EnumThreadWindows(gHandlerMsgThread, NudgeThroughWindow, 0);
    for (DWORD waited = 0; gMainWindowState != mwNone && waited < waitMs; waited += 10) Sleep(10);
    if (sent) UnhookWindowsHookEx(sent);
  }
  return MainMessageWindow();
}

}  // namespace

void MakeMainMessageWindowNow() { MakeDueMainWindow(); }
void LoadSystemFaultReporter() { SystemFaultReporter(); }

namespace {

// ---- Program kind ------------------------------------------------------------------------
bool IsConsoleProgram() {
  static const bool console = [] {
    const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
  }();
  return console;
}

// ---- The handling thread ------------------------------------------------------------------
// Runs the pipeline under a fault guard. A fault leaves the pipeline without
// running its destructors: the guard releases the locks it held, and the
// threads it paused are let go here. A pipeline that ends in a fault or an
// exception of its own decided nothing: an incident that cannot continue
// then ends the process as an undecided one does.
void RunGuardedPipeline(void* argument) {
  const auto* request = static_cast<const TExceptionRequest*>(argument);
  bool pausedThreads = false;
  const bool completed = GuardedRun([&] { RunPipelineSteps(*request, pausedThreads); });
  if (pausedThreads) {
    pausedThreads = false;
    PauseOtherThreads(false, 0);
  }
  if (!completed && !request->canContinue) TerminateApplication();
}

bool ReadWhole(HANDLE pipe, void* buffer, DWORD size) {
  auto* at = static_cast<uint8_t*>(buffer);
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, at + done, size - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

void WatchInPlaceHandling() {
  TStallClock clock;
  while (gInPlaceActive > 0) {
    Sleep(100);
    if (clock.Stalled()) {
      if (gInPlaceCannotGoOn > 0) TerminateApplication();
      return;  // (a continuable one is the program's to live with)
    }
  }
}

// Asks the handling thread to watch the handling that the calling thread
// makes itself, for the object's lifetime.
class TInPlaceWatch {
 public:
  explicit TInPlaceWatch(bool canContinue) : cannotGoOn_(!canContinue) {
    ++gInPlaceActive;
    if (cannotGoOn_) ++gInPlaceCannotGoOn;
    if (gWritePipe == nullptr || gThread == nullptr || GetCurrentThreadId() == gThreadId) return;
    TExceptionRequest watch{};
    watch.event = kWatchInPlace;
    DWORD written = 0;
    // (Without the write lock: it may be held by a thread that waits for
    // what this thread holds. A pipe write of this size is atomic.)
    WriteFile(gWritePipe, &watch, sizeof(watch), &written, nullptr);
  }
  ~TInPlaceWatch() {
    if (cannotGoOn_) --gInPlaceCannotGoOn;
    --gInPlaceActive;
  }
  TInPlaceWatch(const TInPlaceWatch&) = delete;
  TInPlaceWatch& operator=(const TInPlaceWatch&) = delete;

 private:
  bool cannotGoOn_;
};

// A request handed to the handling thread owns what it points to, shared
// by the thread that waits for it and the handling thread: a waiter that
// stops waiting (a continuable incident whose handling has stalled) leaves
// the handling nothing that dangles. The last of the two frees it.
}  // namespace
struct TRequestTicket {
  std::atomic<int> holders{2};
  HANDLE event = nullptr;
  TExceptObject object;
  CONTEXT context{};
  TRaiseSite raise;
  std::vector<TInnerException> inner;
  std::u16string shown;  // the report's text for the caller (a web extension's page)
};
namespace {

void DropTicket(TRequestTicket* ticket) {
  if (ticket == nullptr || --ticket->holders != 0) return;
  if (ticket->event != nullptr) CloseHandle(ticket->event);
  delete ticket;
}

// The request's own copy of what it points to, and its event; none when
// either cannot be made.
TRequestTicket* NewTicket(TExceptionRequest& request) {
  auto* ticket = new (std::nothrow) TRequestTicket;
  if (ticket == nullptr) return nullptr;
  try {
    if (request.object) ticket->object = *request.object;
    if (request.context) ticket->context = *request.context;
    if (request.raise) ticket->raise = *request.raise;
    if (request.inner) ticket->inner = *request.inner;
  } catch (...) {
    delete ticket;
    return nullptr;
  }
  ticket->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ticket->event == nullptr) {
    delete ticket;
    return nullptr;
  }
  request.ticket = ticket;
  request.event = ticket->event;
  if (request.object) request.object = &ticket->object;
  if (request.context) request.context = &ticket->context;
  if (request.raise) request.raise = &ticket->raise;
  if (request.inner) request.inner = &ticket->inner;
  if (request.showReport) request.showReport = &ticket->shown;
  return ticket;
}

DWORD WINAPI HandlingThreadProc(void*) {
  // Named here, and the stack-overflow relay started here: the start-up
  // does not wait for either. (Reports leave this thread out by its id.)
  // (Its own copy of the pipe: a stop at the process's end forgets the
  // framework's, and a thread still in a report then goes on waiting for
  // its next request rather than ending while the process is torn down.)
  const HANDLE pipe = gReadPipe;
  SetThreadName(GetCurrentThreadId(), kHandlingThreadName);
  StartStackOverflowRelay();
  if (gThreadReady) SetEvent(gThreadReady);
  while (true) {
    TExceptionRequest request;
    if (!ReadWhole(pipe, &request, sizeof(request))) break;
    if (request.event == nullptr) break;
    if (request.event == kWatchInPlace) {
      WatchInPlaceHandling();
      continue;
    }
    NoteHandlingProgress();
    RunGuardedPipeline(&request);
    --gOpenRequests;
    gHandlingStalled = false;
    NoteHandlingProgress();
    SetEvent(request.event);
    PostThreadMessageW(request.threadId, WM_NULL, 0, 0);
    DropTicket(request.ticket);
  }
  return 0;
}

// ---- Waiting for the handling ---------------------------------------------------------------
// Waits for the request's event. The main thread (unless threads are to be
// paused) keeps serving its messages; a quit message stops the serving but
// not the wait, and is posted again afterwards. A cannot-continue incident
// whose handling shows no sign of life for the stall limit ends the process:
// the limit runs from the last progress, and not while a bounded wait of the
// handling is within its bound (handling_progress_win.h).
// Waits until the handling of a request is over (true). A handling that
// stalls ends the program when the incident cannot continue; a continuable
// one goes on without it (false): its thread is not kept for ever.
bool AwaitHandling(HANDLE event, bool pump, bool canContinue) {
  const TThreadSlotValue waiting(WaitingIndex(), reinterpret_cast<void*>(1));
  struct TServing {
    HANDLE event;
    bool serving;             // false once a quit message came (or the wait failed)
    bool quitSeen = false;    // a quit message has to be posted again
    WPARAM quitCode = 0;
    DWORD result = WAIT_TIMEOUT;
  } s{event, pump};
  TStallClock clock;
  bool done = true;
  while (true) {
    DWORD result;
    if (s.serving) {
      // Taking messages runs the program's code (the messages taken, and
      // those other threads send meanwhile), guarded as such.
      TServingMessage program;
      ServeGuarded(
          [](void* argument) {
            auto& serve = *static_cast<TServing*>(argument);
            MSG msg;
            while (serve.serving && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
              if (msg.message == WM_QUIT) {
                serve.serving = false;
                serve.quitSeen = true;
                serve.quitCode = msg.wParam;
                break;
              }
              TranslateMessage(&msg);
              DispatchMessageW(&msg);
            }
            serve.result = WAIT_TIMEOUT;
            if (!serve.serving) return;
            serve.result = MsgWaitForMultipleObjects(1, &serve.event, FALSE, 100, QS_ALLINPUT);
            if (serve.result == WAIT_FAILED) serve.serving = false;  // stop serving, keep waiting
          },
          &s);
      result = s.result;
    } else {
      result = WaitForSingleObject(event, 100);
    }
    if (result == WAIT_OBJECT_0 || WaitForSingleObject(event, 0) == WAIT_OBJECT_0) break;
    if (clock.Stalled()) {
      if (!canContinue) TerminateApplication();
      // The thread goes on; so do the threads the stuck handling paused.
      gHandlingStalled = true;
      PauseOtherThreads(false, 0);
      done = false;
      break;
    }
  }
  if (s.quitSeen) PostQuitMessage(static_cast<int>(s.quitCode));
  return done;
}

// ---- Showing ----------------------------------------------------------------------------
void WriteConsoleReport(TIFaxorException& report) {
  std::u16string text;
  if (report.GetExceptType() == etFrozen) {
    text = report.GetFrozenMsg();
    const std::u16string message = report.GetExceptMessage();
    ExpandPlaceholders(reinterpret_cast<HMODULE>(report.Module()), text, report.GetExceptClass(), u"", u"",
                       &message);
  } else {
    text = report.GetExceptMsg();
  }
  // A console write blocks while nobody reads the pipe or the console
  // (a user selecting text): that is up to the reader, no stall. (Only the
  // writes: building the report is watched as ever.)
  const auto write = [](const std::u16string& line) {
    THandlingOutside output;
    ConsoleWriteLine(line);
  };
  write(text);
  if (report.GetAutoShowBugReport() || report.GetShowBtnVisible()) {
    report.SetShowPleaseWaitBox(false);
    write(u"");
    // An empty report (no header, no sections yet) adds no further line.
    const std::u16string bugReport = report.GetBugReport(true);
    if (!bugReport.empty()) write(bugReport);
  }
}

}  // namespace

// ---- The report's hooks into the pipeline -------------------------------------------------
bool FireActionHook(uintptr_t parentWindow, TExceptAction action, TIFaxorException& report) {
  bool handled = false;
  DispatchHandlers(reinterpret_cast<HWND>(parentWindow), kActionHandlers, action, handled, report);
  return handled;
}

static BOOL CALLBACK FindBoxWindow(HWND window, LPARAM found) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId()) return TRUE;
  char name[64] = {};
  if (GetClassNameA(window, name, sizeof(name)) && std::strcmp(name, "FaxorWndClass") == 0) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

uintptr_t FindExceptionBoxHook() {
  HWND found = nullptr;
  EnumWindows(FindBoxWindow, reinterpret_cast<LPARAM>(&found));
  return reinterpret_cast<uintptr_t>(found);
}

void NotifyWindowHook(uintptr_t window, uint32_t msg, bool send) {
  if (send) {
    SendMessageW(reinterpret_cast<HWND>(window), msg, 0, 0);
  } else {
    PostMessageW(reinterpret_cast<HWND>(window), msg, 0, 0);
  }
}


// ---- Registration ------------------------------------------------------------------------------
bool AddExceptionHandler(TExceptEvent handler, TSyncType sync, TExceptPhase phase) {
  return AddEntry(0, CodeOf(handler), nullptr, sync, phase);
}
bool AddExceptionHandler(TExceptEventOO handler, TSyncType sync, TExceptPhase phase) {
  return AddEntry(1, CodeOf(handler.code), handler.object, sync, phase);
}
bool RemoveExceptionHandler(TExceptEvent handler) { return RemoveEntry(0, CodeOf(handler), nullptr); }
bool RemoveExceptionHandler(TExceptEventOO handler) { return RemoveEntry(1, CodeOf(handler.code), handler.object); }
bool AddActionHandler(TExceptActionEvent handler, TSyncType sync) {
  return AddEntry(2, CodeOf(handler), nullptr, sync, epNotHandledYet);
}
bool AddActionHandler(TExceptActionEventOO handler, TSyncType sync) {
  return AddEntry(3, CodeOf(handler.code), handler.object, sync, epNotHandledYet);
}
bool RemoveActionHandler(TExceptActionEvent handler) { return RemoveEntry(2, CodeOf(handler), nullptr); }
bool RemoveActionHandler(TExceptActionEventOO handler) { return RemoveEntry(3, CodeOf(handler.code), handler.object); }
bool AddHiddenExceptionHandler(TExceptEvent handler, TSyncType sync, TExceptPhase phase) {
  return AddEntry(4, CodeOf(handler), nullptr, sync, phase);
}
bool AddHiddenExceptionHandler(TExceptEventOO handler, TSyncType sync, TExceptPhase phase) {
  return AddEntry(5, CodeOf(handler.code), handler.object, sync, phase);
}
bool RemoveHiddenExceptionHandler(TExceptEvent handler) { return RemoveEntry(4, CodeOf(handler), nullptr); }
bool RemoveHiddenExceptionHandler(TExceptEventOO handler) {
  return RemoveEntry(5, CodeOf(handler.code), handler.object);
}
void ClearAllHandlers() {
  TSectionHold hold(HandlerLock());
  for (auto& list : *gLists) list.clear();
  NoteHiddenLists();
}

bool HiddenHandlersRegistered() { return gHiddenRegistered.load(std::memory_order_relaxed); }

bool InsideProcessException() { return ThreadSlotSet(InsideIndex()); }

TPipelineHooks& PipelineHooks() {
  static TPipelineHooks hooks;
  return hooks;
}

void SetShutdownReportWait(DWORD ms) { gShutdownWait = ms; }
void SetConsoleOutput(bool on) { gConsoleOutput = on; }
void SetWebExtensionMode(bool on) { gWebExtension = on; }
void SetCgiMode(bool on) { gCgi = on; }
bool ConsoleMode() { return gConsoleOutput && IsConsoleProgram(); }
UINT HandlerMessage() { return gHandlerMsg; }
DWORD HandlingThreadId() { return gThreadId; }

// ---- Dispatch ---------------------------------------------------------------------------------
void DispatchHandlers(HWND parent, uint8_t eventType, TExceptAction action, bool& handled,
                      TIFaxorException& report) {
  if (eventType > kHiddenHandlers) return;
  if (eventType == kActionHandlers && (action == eaRestartApplication || action == eaCloseApplication) &&
      (report.CriticalBugReportCallbackExists() || (CompletePhaseHandlerExists() && report.GetCallHandlers())))
    report.GetBugReport(true);

  if (report.GetCallHandlers() && !ListsEmpty(eventType)) {
    TFireHandlersParams params{eventType, action, &report, handled, false, false};
    const bool called = RunHandlers(params);
    // (A window still to be made counts as there: a main thread that does
    // not make it in time answers no better than one that does not answer.)
    const bool due = gMainWindowState != mwNone;
    HWND window = MainMessageWindow();
    const bool windowDue = window == nullptr && due;
    if ((!params.handled || !called) && (window != nullptr || windowDue) && WantsSync(eventType, report.GetPhase())) {
      params.callSync = true;
      bool synced = false;
      if (report.GetExceptType() != etFrozen) {
        const bool letRun = report.GetSuspendThreads() && LetMainThreadRun();
        if (window == nullptr) window = AwaitMainMessageWindow(1500);
        DWORD_PTR answer = 0;
        if (window != nullptr && SendMessageTimeoutW(window, gHandlerMsg, 1, 0, SMTO_NORMAL, 1500, &answer) &&
            answer == static_cast<DWORD_PTR>(kProbeAnswer)) {
          answer = 0;
          synced = SendMessageTimeoutW(window, gHandlerMsg, 0, reinterpret_cast<LPARAM>(&params), SMTO_NORMAL,
                                       2147483646, &answer) &&
                   answer == static_cast<DWORD_PTR>(kProbeAnswer);
        }
        if (letRun) HoldMainThread();
      }
      if (!synced) {
        params.syncFailed = true;
        RunHandlers(params);
      }
    }
    handled = params.handled;
  }

  if (eventType == kActionHandlers && !handled && parent != nullptr) {
    std::u16string assistant;
    TExceptAction second = action;
    if (action == eaSendBugReport) {
      assistant = report.GetSendAssistant();
      second = eaSendBugReport2;
    } else if (action == eaSaveBugReport) {
      assistant = report.GetSaveAssistant();
      second = eaSaveBugReport2;
    } else if (action == eaPrintBugReport) {
      assistant = report.GetPrintAssistant();
      second = eaPrintBugReport2;
    }
    if (assistant.empty()) return;
    const auto show = PipelineHooks().showAssistant;
    const int result = show ? show(assistant, parent, report) : -1;
    if (result >= 0 && result != 1) handled = true;  // cancelled
    if (!handled) DispatchHandlers(parent, kActionHandlers, second, handled, report);
  }
}

// ---- Automatic actions ----------------------------------------------------------------------
bool AutoActionDue(uint32_t value) {
  if (value == 0) return false;
  if (value == 1) return true;
  const TExceptionTimeHistory& history = ExceptionTimeHistory();
  const int64_t now = NowSeconds();
  for (const int64_t entry : history)
    if (entry == 0 || now - entry > static_cast<int64_t>(value)) return false;
  return true;
}

void AutoSendAndCopy(bool complete, const std::u16string& bugReport, IFaxorException* report) {
  auto* self = dynamic_cast<TIFaxorException*>(report);
  if (!complete || self == nullptr || !self->FirstCompleteCallback()) return;
  if (self->GetAutoSend() && !bugReport.empty()) {
    bool handled = false;
    DispatchHandlers(nullptr, kActionHandlers, eaSendBugReport, handled, *self);
    if (!handled) {
      const TExceptionReportHooks& hooks = ExceptionReportHooks();
      if (self->GetAppendScreenShot()) self->GetScreenShot();
      uintptr_t* sendThread = self->PSendThread();
      if (*sendThread != 0) CloseHandle(reinterpret_cast<HANDLE>(*sendThread));
      *sendThread = 0;
      if (hooks.deliver)
        hooks.deliver(*self, bugReport, 0, self->GetAppendScreenShot(), self->GetSendInBackground(), false);
      bool handled3 = false;
      DispatchHandlers(nullptr, kActionHandlers, eaSendBugReport3, handled3, *self);
    }
  }
  if (!self->GetAutoClipboard()) {
    self->UnregisterBugReportCallback(AutoSendAndCopy);
  } else if (auto copy = PipelineHooks().copyToClipboard; copy && !bugReport.empty()) {
    copy(bugReport);
  }
}

void AutoSaveReport(TIFaxorException& report, bool final) {
  if (!report.GetAutoSave()) return;
  if (report.GetAutoSaveIfNotSent() && (!final || report.GetMailWasSent())) return;
  if (!report.FirstAutoSave()) return;
  const std::u16string text = report.GetBugReport(true);
  if (text.empty()) return;
  bool handled = false;
  DispatchHandlers(nullptr, kActionHandlers, eaSaveBugReport, handled, report);
  if (handled) return;
  if (auto autoSave = ExceptionReportHooks().autoSave) {
    autoSave(report, text);
  } else if (auto save = ExceptionReportHooks().save) {
    save(report, text, 0);
  }
  bool handled3 = false;
  DispatchHandlers(nullptr, kActionHandlers, eaSaveBugReport3, handled3, report);
}

void FinishAutoActions(TIFaxorException& report, bool waitForSending) {
  if (report.CriticalBugReportCallbackExists() || (CompletePhaseHandlerExists() && report.GetCallHandlers()))
    report.GetBugReport(true);
  AutoSaveReport(report, true);
  uintptr_t* sendThread = report.PSendThread();
  if (waitForSending && *sendThread != 0) {
    // Bounded by the send's deadline: a server that keeps the send going
    // does not keep the program from closing or restarting.
    WaitForSendThread(reinterpret_cast<HANDLE>(*sendThread));
    CloseHandle(reinterpret_cast<HANDLE>(*sendThread));
    *sendThread = 0;
  }
}

void ShowExceptionReport(TIFaxorException& report) {
  const TPipelineHooks& hooks = PipelineHooks();
  if (ConsoleMode()) {
    if (gCgi) {
      std::u16string page = u"Content-Type: text/html\r\n\r\n";
      if (hooks.bugReportHtmlPage) page += hooks.bugReportHtmlPage(report, report.GetBugReport(true));
      // The web server reads the page from standard output, whatever
      // stream the program chose for its console reports.
      const DWORD lastError = GetLastError();
      WriteStandardLine(page);
      SetLastError(lastError);
      return;
    }
    WriteConsoleReport(report);
    return;
  }
  switch (report.GetShowSetting()) {
    case ssNothing:
      return;
    case ssAssistant: {
      if (hooks.showAssistant && hooks.showAssistant(report.GetShowAssistant(), nullptr, report) >= 0) return;
      if (hooks.exceptionBoxLoop) hooks.exceptionBoxLoop(report, ssFullBox);
      return;
    }
    default:
      if (hooks.exceptionBoxLoop) hooks.exceptionBoxLoop(report, report.GetShowSetting());
      return;
  }
}

// ---- Creating the report ----------------------------------------------------------------------
TFaxorPtr<TIFaxorException> CreateExceptionReport(const TExceptionRequest& request,
                                                  TFaxorPtr<IFaxorModuleSettings> settings, bool buildNow) {
  const uintptr_t module = settings ? settings->Module() : 0;
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(module));
  report->SetModuleSettings(settings);
  SYSTEMTIME now;
  GetLocalTime(&now);
  report->SetTime({now.wYear, now.wMonth, now.wDayOfWeek, now.wDay, now.wHour, now.wMinute, now.wSecond,
                   now.wMilliseconds});
  report->SetExceptType(request.type);
  report->SetExceptObject(request.object);
  report->SetExceptAddr(reinterpret_cast<uintptr_t>(request.exceptAddr));
  report->SetCanContinueAtCreation(request.canContinue);
  report->SetCrashedThreadId(request.threadId != 0 ? request.threadId : GetCurrentThreadId());
  uint32_t esp = request.esp, ebp = request.ebp, eip = request.eip;
  if (esp == 0 && ebp == 0) {
    ebp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    esp = ebp;
    eip = 0;
  }
  report->SetStackPointers(esp, ebp, eip);
  if (request.context != nullptr) {
    static_assert(sizeof(CONTEXT) == sizeof(TContextBytes));
    TContextBytes context;
    std::memcpy(context.data(), request.context, sizeof(CONTEXT));
    report->SetContext(&context);
  }
  static_assert(sizeof(EXCEPTION_RECORD) == sizeof(TExceptionRecordBytes));
  TExceptionRecordBytes record;
  std::memcpy(record.data(), &request.record, sizeof(record));
  report->SetExceptionRecord(record);
  report->SetSource(request.source);
  report->SetRelatedObject(request.relatedObject);
  report->SetPackage(reinterpret_cast<uintptr_t>(request.package));
  if (request.raise != nullptr) report->SetRaiseSite(*request.raise);
  report->SetDontCompleteYet(buildNow);
  report->ApplyFilters();
  if (buildNow) {
    report->GetBugReportHeader();
    report->GetBugReportSections();
  }
  return report;
}

// ---- The pipeline ---------------------------------------------------------------------------------
void RunExceptionPipeline(const TExceptionRequest& request) {
  bool pausedThreads = false;
  RunPipelineSteps(request, pausedThreads);
}

static void RunPipelineSteps(const TExceptionRequest& request, bool& pausedThreads) {
  const TPipelineHooks& hooks = PipelineHooks();
  bool completeAfterPostProcessing = false;
  struct TResume {
    bool& paused;
    ~TResume() {
      if (!paused) return;
      paused = false;
      PauseOtherThreads(false, 0);
    }
  } resume{pausedThreads};

  NoteHandlingProgress();
  ClearTempFolder();
  TExceptionRequest req = request;
  if (hooks.correctExceptAddr) hooks.correctExceptAddr(req.object, req.exceptAddr);
  std::vector<TInnerException> inner;
  if (req.inner != nullptr) inner = *req.inner;

  TFaxorPtr<IFaxorModuleSettings> settings = GetAddressSettings(req.exceptAddr);
  TFaxorPtr<TIFaxorException> report = CreateExceptionReport(req, settings, false);
  report->SetPhase(epQuickFiltering);
  report->SetInner(std::move(inner));
  NoteHandlingProgress();

  bool handled;
  if (req.type == etHidden) {
    handled = true;
    DispatchHandlers(nullptr, kHiddenHandlers, eaSendBugReport, handled, *report);
  } else {
    handled = false;
    TExceptionTimeHistory& history = ExceptionTimeHistory();
    std::move_backward(history.begin(), history.end() - 1, history.end());
    history[0] = NowSeconds();
  }
  if (!handled) DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, handled, *report);

  report->SetPhase(epMainPhase);
  NoteHandlingProgress();
  if (!handled) {
    if (req.type != etFrozen && report->GetSuspendThreads() && FrameworkInExecutable()) {
      pausedThreads = true;  // before: a fault part way must still let them go
      PauseOtherThreads(true, report->GetCompleteThreadId());
    }
    if (!handled) {
      if (report->GetCreateScreenShot()) report->GetScreenShot();
      // The dump is written here, in the handling thread, while the crashed
      // thread waits for the handling.
      if (report->GetCreateBugReport() && report->GetCreateMiniDump())
        if (auto write = ExceptionReportHooks().writeMiniDump) write(*report);
      if (report->GetCreateBugReport()) {
        if (hooks.startCompletion) {
          hooks.startCompletion(*report);
        } else {
          completeAfterPostProcessing = true;
        }
      }
      DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, handled, *report);
    }
    report->SetPhase(epPostProcessing);
    NoteHandlingProgress();
    if (!handled) DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, handled, *report);
    if (completeAfterPostProcessing) {
      // Without a completion the sections are final as they stand: the
      // report completes here, as a completion that ends now would, and
      // the complete-phase handlers hear of it.
      report->SetComplete();
      bool completeHandled = false;
      if (report->GetPhase() == epCompleteReport)
        DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, completeHandled, *report);
    }

    const bool canContinue = report->GetCanContinue();
    if (!handled || !canContinue) {
      const bool console = ConsoleMode();
      const bool web = gWebExtension;
      const TFaxorShowSetting show = report->GetShowSetting();
      if (!handled) {
        if (report->GetAutoSave() || report->GetAutoSend() || report->GetAutoClipboard())
          report->RegisterBugReportCallback(AutoSendAndCopy, true);
        NoteHandlingProgress();
        // A console program's report goes into its file before its text
        // goes to the console or a pipe, which can block for as long as
        // nobody reads them (unless it is saved only when it was not sent
        // and an automatic send can still come). A windowed program's is
        // saved after its box or assistant, with what the user entered.
        if ((web || console) && (!report->GetAutoSaveIfNotSent() || !report->GetAutoSend()))
          AutoSaveReport(*report, true);
        if (web || console) {
          if (show != ssNothing) {
            if (console) {
              report->Show();
            } else if (req.showReport != nullptr) {
              *req.showReport = report->GetBugReport(true);
            }
          }
        } else {
          report->Show();
        }
        NoteHandlingProgress();
      }
      if (!report->GetCanContinue() || show == ssNothing || web || console) {
        const bool cannot = !report->GetCanContinue();
        if (AutoActionDue(report->GetAutoClose()) || (cannot && !AutoActionDue(report->GetAutoRestart()))) {
          bool ignored = false;
          DispatchHandlers(nullptr, kActionHandlers, eaCloseApplication, ignored, *report);
          FinishAutoActions(*report, true);
          TerminateApplication();
        } else if (AutoActionDue(report->GetAutoRestart())) {
          bool ignored = false;
          DispatchHandlers(nullptr, kActionHandlers, eaRestartApplication, ignored, *report);
          FinishAutoActions(*report, true);
          RestartProcess();
        } else {
          bool ignored = false;
          DispatchHandlers(nullptr, kActionHandlers, eaContinueApplication, ignored, *report);
        }
      }
      if (!handled) FinishAutoActions(*report, false);
    }
  }
  ResetFreezeCounter();
  NoteHandlingProgress();
}

// ---- ProcessException ---------------------------------------------------------------------------
void ProcessException(TExceptType type, const TExceptObject* object, const void* exceptAddr,
                      std::u16string* showReport, HMODULE package, const void* relatedObject,
                      TExceptSource source, const CONTEXT* context, uint32_t ebp, uint32_t esp,
                      bool canContinue, const EXCEPTION_RECORD* record, DWORD crashedThread, uint32_t eip) {
  TInsideProcessException inside;
  try {
    const DWORD self = GetCurrentThreadId();
    if (self == gThreadId && gThreadId != 0) return;
    if (gMainInHandlers && self == MainThreadId()) return;
    ReleaseEmergencyReserve();
    struct TRetake {
      ~TRetake() { TakeEmergencyReserve(); }
    } retake;
    const TPipelineHooks& hooks = PipelineHooks();

    // The exception's parameters, gaps filled where the runtime knows them.
    TExceptObject objectCopy;
    bool hasObject = object != nullptr;
    if (hasObject) objectCopy = *object;
    CONTEXT contextCopy{};
    bool hasContext = context != nullptr;
    if (hasContext) contextCopy = *context;
    TRaiseSite raise;
    if (hooks.completeExceptParams && type != etFrozen)
      hooks.completeExceptParams(objectCopy, hasObject, exceptAddr, contextCopy, hasContext, raise);
    const DWORD reported = crashedThread != 0 ? crashedThread : self;
    // Raised in another thread and carried here: the context is the raising
    // thread's; this thread's own stack is where it met the exception.
    const bool raisedElsewhere = raise.threadId != 0 && raise.threadId != reported;
    const TExceptObject* obj = hasObject ? &objectCopy : nullptr;
    const bool current = hooks.isCurrentException != nullptr && obj != nullptr && hooks.isCurrentException(obj);

    if (InheritsFromName(obj, u"EAbort")) {
      if (current && hooks.clearCurrentException) hooks.clearCurrentException();
      if (!canContinue) TerminateApplication();
      return;
    }

    if (esp == 0 && ebp == 0) {
      ebp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
      esp = ebp;
      eip = 0;
    }
    if (hasContext && !raisedElsewhere) {
      const uintptr_t ip = contextCopy.Eip;
      const uintptr_t at = reinterpret_cast<uintptr_t>(exceptAddr);
      if (at >= ip && at <= ip + 4) {
        esp = contextCopy.Esp;
        ebp = contextCopy.Ebp;
        eip = 0;
      }
    }

    if (InheritsFromName(obj, u"EAccessViolation") && record != nullptr && hasContext &&
        GetAddressSettings(exceptAddr)->GetWindowsLogo()) {
      if (const ReportFaultProc reportFault = SystemFaultReporter()) {
        EXCEPTION_RECORD recordCopy = *record;
        EXCEPTION_POINTERS pointers{&recordCopy, &contextCopy};
        reportFault(&pointers, 0);
        canContinue = false;
      }
    }

    // A thread that met its incident inside the heap (a fault in malloc or
    // free of a corrupted heap) holds the heap's lock for good: the program
    // cannot go on after it (its next allocation would wait for ever), so
    // the incident closes it. (Its report is made in this thread, the one
    // that may take the lock: ProcessIsBlocked below.)
    if (canContinue && HoldsHeapLock(reported)) canContinue = false;

    std::vector<TInnerException> inner;
    if (current && hooks.innerExceptions) inner = hooks.innerExceptions();

    TExceptionRequest request{};
    request.threadId = reported;
    request.type = type;
    request.object = obj;
    request.exceptAddr = exceptAddr;
    request.canContinue = canContinue;
    request.esp = esp;
    request.ebp = ebp;
    request.eip = eip;
    request.context = hasContext ? &contextCopy : nullptr;
    if (record != nullptr) request.record = *record;
    request.showReport = showReport;
    request.source = source;
    request.relatedObject = relatedObject;
    request.package = package;
    request.raise = raise.threadId != 0 || raise.stack ? &raise : nullptr;
    request.inner = current ? &inner : nullptr;

    PauseFreezeWatch(true);
    struct TResumeWatch {
      ~TResumeWatch() { PauseFreezeWatch(false); }
    } resumeWatch;

    TWaitingForHandling waiting(self);
    TWaitingForHandling waitingToo(request.threadId != self ? request.threadId : 0);
    // (A continuable incident met while the handling is stuck in an earlier
    // one goes on unreported: queued, it would only wait for the stall
    // limit, and every such wait would fill the pipe further.)
    const bool handlingStuck = canContinue && gHandlingStalled.load();
    TRequestTicket* ticket = nullptr;
    if (!handlingStuck && !ProcessIsBlocked(250) && gWritePipe != nullptr) ticket = NewTicket(request);
    if (ticket != nullptr) KeepFrameworkModuleLoaded();
    if (handlingStuck) {
      // (goes on unreported, see above)
    } else if (ticket == nullptr) {
      // The pipeline runs here. (Without a handling thread, or the memory
      // to hand the request over, the incident is handled here too rather
      // than lost.)
      TInPlaceWatch watch(canContinue);
      RunGuardedPipeline(&request);
    } else {
      // The main thread serves its messages while it waits, so handlers
      // that want it can run in it: with such handlers, its window is made
      // now, before the handling asks for it.
      TFaxorPtr<IFaxorModuleSettings> settings = GetAddressSettings(exceptAddr);
      const bool pump = self == MainThreadId() && !(settings && settings->GetSuspendThreads()) &&
                        !WaitingForHandling();
      if (pump && gMainWindowState == mwDue && SyncHandlersRegistered()) GuardedRun([] { MakeDueMainWindow(); });
      DWORD written = 0;
      bool sent;
      {
        TSectionHold hold(WriteLock());
        ++gOpenRequests;
        sent = WriteFile(gWritePipe, &request, sizeof(request), &written, nullptr) && written == sizeof(request);
        if (!sent) --gOpenRequests;
      }
      if (!sent) --ticket->holders;  // (the handling never got it)
      if (sent && AwaitHandling(request.event, pump, canContinue) && showReport != nullptr)
        *showReport = ticket->shown;
      DropTicket(ticket);
    }

    if (current && hooks.clearCurrentException) hooks.clearCurrentException();
    // With hidden-exception handlers about, the framework's own exception
    // objects are marked as dealt with: their message becomes one NUL.
    if (obj != nullptr && obj->Object && !ListsEmpty(kHiddenHandlers)) {
      try {
        std::rethrow_exception(obj->Object);
      } catch (ZelException& e) {
        e.Message = std::u16string(1, u'\0');
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void AwaitOpenReports() {
  // (Not from inside the handling: a handler that ends the program.)
  const DWORD self = GetCurrentThreadId();
  if (self == gThreadId || (gMainInHandlers && self == MainThreadId())) return;
  TStallClock clock;
  while (gOpenRequests > 0 && gThread != nullptr && WaitForSingleObject(gThread, 0) == WAIT_TIMEOUT) {
    Sleep(20);
    if (clock.Stalled()) return;
  }
}

// ---- Start and stop -------------------------------------------------------------------------------
bool StartHandlingThread() {
  if (gThread != nullptr) return true;
  WaitForSendsAtExit();
  if (auto prepare = PipelineHooks().prepareWindows) prepare();
  WriteLock();
  HandlerLock();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  if (!CreatePipe(&gReadPipe, &gWritePipe, &attributes, 64 * 1024)) return false;
  gOpenRequests = 0;
  if (!gThreadReady) gThreadReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (gThreadReady) ResetEvent(gThreadReady);
  gThread = CreateThread(nullptr, 0, HandlingThreadProc, nullptr, CREATE_SUSPENDED, &gThreadId);
  if (gThread == nullptr) {
    CloseHandle(gReadPipe);
    CloseHandle(gWritePipe);
    gReadPipe = gWritePipe = nullptr;
    gThreadId = 0;
    return false;
  }
  SetThreadPriority(gThread, THREAD_PRIORITY_HIGHEST);
  ResumeThread(gThread);

  // The main thread answers the handler message (and pausing's wake-up)
  // through its message window (see gMainWindowState).
  const DWORD main = MainThreadId();
  if (gHandlerMsg == 0 && main != 0) {
    gHandlerMsgThread = main;
    const bool self = main == GetCurrentThreadId();
    TSectionHold hold(MainWindowLock());
    if (!FrameworkInExecutable() || ExistingHandlerWindow(main) != nullptr) {
      RegisterHandlerMessage(self ? 0 : main);
    } else {
      gMainWindowHook = SetWindowsHookExW(WH_GETMESSAGE, MainTakenMessageHook, nullptr, main);
      gMainWindowState = gMainWindowHook != nullptr || self ? mwDue : mwNone;
    }
  }
  return true;
}

void StopHandlingThread(bool join) {
  if (gThread == nullptr) return;
  ResumeThread(gThread);
  if (!join) {
    // The process ends (and this copy's code stays to its end): the thread
    // is left as it is, waiting for its next request or in a report that
    // the program's end waited for as long as it made progress. The
    // process's end ends it there; woken or killed now, it would end while
    // the runtime and the loader tear the process down, or leave a lock of
    // the heap held for the rest of the exit. (Its pipe and handle go with
    // the process.) Its own start-up (naming itself, making the relay
    // thread) is over first: a thread ended by the process's end in the
    // middle of that can crash the end.
    if (gThreadReady) WaitForSingleObject(gThreadReady, 5000);
  } else {
    // Stopped from inside the handling (a handler that ends the program):
    // no waiting for itself.
    const bool inside = GetCurrentThreadId() == gThreadId;
    if (inside) join = false;
    // Reports in progress or written already may finish first (bounded;
    // not when the thread is gone: at the process's end the system ended it
    // before a library's copy is finalised).
    for (DWORD waited = 0; !inside && gOpenRequests > 0 && waited < gShutdownWait.load() &&
                           WaitForSingleObject(gThread, 0) == WAIT_TIMEOUT;
         waited += 10)
      Sleep(10);
    if (ProcessIsBlocked(0)) {
      CloseHandle(gWritePipe);
    } else {
      TExceptionRequest stop{};
      DWORD written = 0;
      {
        TSectionHold hold(WriteLock());
        WriteFile(gWritePipe, &stop, sizeof(stop), &written, nullptr);
      }
      CloseHandle(gWritePipe);
      if (join) WaitForSingleObject(gThread, 500);
    }
  }
  gWritePipe = nullptr;
  // Without the join the thread ends by itself (it reads the stop request,
  // or fails to read); its read end stays for the process's end to close.
  if (join) CloseHandle(gReadPipe);
  gReadPipe = nullptr;
  if (join && WaitForSingleObject(gThread, 50) == WAIT_TIMEOUT) TerminateThread(gThread, 0);
  CloseHandle(gThread);
  SetThreadInfo(gThreadId, nullptr, nullptr, 0, nullptr, nullptr);
  gThread = nullptr;
  gThreadId = 0;
  TSectionHold hold(MainWindowLock());
  gMainWindowState = mwNone;
  RemoveMainWindowHook();
  if (gHandlerMsg != 0) {
    DelMsgHandler(OnHandlerMessage, gHandlerMsg, gHandlerMsgThread == GetCurrentThreadId() ? 0 : gHandlerMsgThread);
    SetPauseWakeMessage(0);
    gHandlerMsg = 0;
  }
}

// ---- The emergency reserve -----------------------------------------------------------------------
void TakeEmergencyReserve() {
  TSectionHold hold(ReserveLock());
  for (void*& slot : gReserved)
    if (slot == nullptr) slot = VirtualAlloc(nullptr, kReserveSize, MEM_RESERVE, PAGE_NOACCESS);
  for (void*& slot : gCommitted)
    if (slot == nullptr) slot = VirtualAlloc(nullptr, kCommitSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}

void ReleaseEmergencyReserve() {
  TSectionHold hold(ReserveLock());
  for (void*& slot : gReserved) {
    if (slot != nullptr) VirtualFree(slot, 0, MEM_RELEASE);
    slot = nullptr;
  }
  for (void*& slot : gCommitted) {
    if (slot != nullptr) VirtualFree(slot, 0, MEM_RELEASE);
    slot = nullptr;
  }
}

std::vector<void*> EmergencyReserveRegions() {
  TSectionHold hold(ReserveLock());
  std::vector<void*> regions(std::begin(gReserved), std::end(gReserved));
  regions.insert(regions.end(), std::begin(gCommitted), std::end(gCommitted));
  return regions;
}
