// The handling pipeline's entry points: every way an exception reaches the
// framework (interceptions, the freeze watch, a manual request) ends in
// ProcessException, which hands the incident to the handling thread and
// waits there until it has been handled.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "faxor/handling/handling_progress_win.h"  // the handling's signs of life for the stall watch
#include "faxor/report/exception_types.h"
#include "support/process_blocked_win.h"  // ProcessIsBlocked, asked by the layers above too

// Handles one incident. Returns when it has been handled (or at once when
// it is ignored); never throws. object may be null (a freeze); context and
// record may be null (no CPU state known); ebp/esp are those of the calling
// code or 0; showReport receives the report text in web-extension mode.
// crashedThread names the thread the incident happened in when another
// thread hands it on (a stack overflow: its thread has no stack left to
// report in); 0 is the calling thread. eip, where known, is the code
// address that goes with ebp and esp (a return address, esp just above it).
void ProcessException(TExceptType type, const TExceptObject* object, const void* exceptAddr,
                      std::u16string* showReport, HMODULE package, const void* relatedObject,
                      TExceptSource source, const CONTEXT* context, uint32_t ebp, uint32_t esp,
                      bool canContinue, const EXCEPTION_RECORD* record = nullptr, DWORD crashedThread = 0,
                      uint32_t eip = 0);

// The handling thread "Faxor - HandleExceptionThread", started by the
// framework's start-up and stopped (after any report in progress, bounded)
// at shutdown. Without join the stop does not wait for the thread's end:
// only for a copy of the framework whose code stays to the process's end
// (the executable's) when the process ends.
bool StartHandlingThread();
void StopHandlingThread(bool join = true);
// In the main thread: the message window of the handler message made now
// when it is still due (the start-up's freeze watch made the window). The
// executable's copy otherwise makes it when the main thread first takes a
// message, or at an incident.
void MakeMainMessageWindowNow();
// Loads the platform's fault reporter now (else at its first use), for a
// program whose settings ask for it (WindowsLogo).
void LoadSystemFaultReporter();
DWORD HandlingThreadId();
// Waits while reports already handed to the handling thread are being made
// (bounded by the handling's progress, as the crashed thread's wait is).
void AwaitOpenReports();

// The emergency memory reserve: taken at start-up, released at the start
// of each incident and taken again at its end.
void TakeEmergencyReserve();
void ReleaseEmergencyReserve();

// ---- The pipeline's parts -------------------------------------------------------
// (Declarations beyond the entry points above: for the report object, the
// exception box, the interceptions and the tests.)
#include <atomic>
#include <vector>

#include "faxor/report/exception_report.h"

// How a handler wants to be called: in the handling thread; in the main
// thread, skipped when it cannot be reached; in the main thread, else in
// the handling thread.
enum TSyncType : uint8_t { stDontSync, stTrySyncCallOnSuccess, stTrySyncCallAlways };

// Exception handlers (also the hidden-exception handlers) and action
// handlers, as plain procedures or bound to an object.
using TExceptEvent = void (*)(IFaxorException* report, bool& handled);
struct TExceptEventOO {
  void (*code)(void* object, IFaxorException* report, bool& handled);
  void* object;
};
using TExceptActionEvent = void (*)(TExceptAction action, IFaxorException* report, bool& handled);
struct TExceptActionEventOO {
  void (*code)(void* object, TExceptAction action, IFaxorException* report, bool& handled);
  void* object;
};

// Registration under the handler lock. Adding a handler that is there
// already only updates its sync (and phase); answers false for none.
// Removing takes the first entry of the handler (any phase).
bool AddExceptionHandler(TExceptEvent handler, TSyncType sync = stDontSync, TExceptPhase phase = epMainPhase);
bool AddExceptionHandler(TExceptEventOO handler, TSyncType sync = stDontSync, TExceptPhase phase = epMainPhase);
bool RemoveExceptionHandler(TExceptEvent handler);
bool RemoveExceptionHandler(TExceptEventOO handler);
bool AddActionHandler(TExceptActionEvent handler, TSyncType sync = stDontSync);
bool AddActionHandler(TExceptActionEventOO handler, TSyncType sync = stDontSync);
bool RemoveActionHandler(TExceptActionEvent handler);
bool RemoveActionHandler(TExceptActionEventOO handler);
bool AddHiddenExceptionHandler(TExceptEvent handler, TSyncType sync = stDontSync, TExceptPhase phase = epMainPhase);
bool AddHiddenExceptionHandler(TExceptEventOO handler, TSyncType sync = stDontSync, TExceptPhase phase = epMainPhase);
bool RemoveHiddenExceptionHandler(TExceptEvent handler);
bool RemoveHiddenExceptionHandler(TExceptEventOO handler);
void ClearAllHandlers();
// Any hidden-exception handler is registered (one flag read: asked at the
// end of every catch block of the program).
bool HiddenHandlersRegistered();
// The calling thread is inside ProcessException (its catches there are the
// framework's own).
bool InsideProcessException();

// Event types of DispatchHandlers.
constexpr uint8_t kExceptionHandlers = 0, kActionHandlers = 1, kHiddenHandlers = 2;

// Calls the handlers of one event type (for exception handlers, those of
// the report's phase) in their threads; handled is in/out.
void DispatchHandlers(HWND parent, uint8_t eventType, TExceptAction action, bool& handled,
                      TIFaxorException& report);

// One incident on its way to the handling thread (written whole to its
// pipe). The pointers point into its ticket (TRequestTicket), which the
// waiting caller and the handling thread share; handled in place, into the
// caller's frame.
struct TRequestTicket;
struct TExceptionRequest {
  HANDLE event;
  TRequestTicket* ticket;  // what a request handed to the handling thread points into
  DWORD threadId;
  TExceptType type;
  const TExceptObject* object;
  const void* exceptAddr;
  bool canContinue;
  uint32_t esp, ebp, eip;
  const CONTEXT* context;
  EXCEPTION_RECORD record;
  std::u16string* showReport;
  TExceptSource source;
  const void* relatedObject;
  HMODULE package;
  const TRaiseSite* raise;  // where a C++ exception was raised (none: not known)
  const std::vector<TInnerException>* inner;
};

// Handles one request: in the handling thread, or in the caller's thread
// when the process is blocked.
void RunExceptionPipeline(const TExceptionRequest& request);
// The report of a request, for the module of the given settings.
TFaxorPtr<TIFaxorException> CreateExceptionReport(const TExceptionRequest& request,
                                                  TFaxorPtr<IFaxorModuleSettings> settings, bool buildNow);
// What the report's Show runs.
void ShowExceptionReport(TIFaxorException& report);
// What else the report asks of the pipeline (its fireAction, findExceptionBox
// and notifyWindow hooks): the action handlers (answers the handled flag),
// this process's exception box window (0: none), and a message posted
// (send false) or sent to a window.
bool FireActionHook(uintptr_t parentWindow, TExceptAction action, TIFaxorException& report);
uintptr_t FindExceptionBoxHook();
void NotifyWindowHook(uintptr_t window, uint32_t msg, bool send);
// The automatic actions.
bool AutoActionDue(uint32_t value);
void AutoSaveReport(TIFaxorException& report, bool final);
void AutoSendAndCopy(bool complete, const std::u16string& bugReport, IFaxorException* report);
void FinishAutoActions(TIFaxorException& report, bool waitForSending);

// Console output (on by default) and web-extension mode; console mode is
// the switch together with a console program.
void SetConsoleOutput(bool on);
void SetWebExtensionMode(bool on);
void SetCgiMode(bool on);
bool ConsoleMode();

// What the interceptions, the box, the assistants and the sections add to
// the pipeline; each may be missing. The framework's start-up connects
// them (faxor/faxor_win.cpp).
struct TPipelineHooks {
  // Fills gaps from the runtime's current raise record, the object's
  // stack-info block and the thread's saved state (step "complete the
  // exception's parameters"), and tells where the exception was raised.
  void (*completeExceptParams)(TExceptObject& object, bool& hasObject, const void*& address,
                               CONTEXT& context, bool& hasContext, TRaiseSite& raise) = nullptr;
  // The object is the calling thread's current exception; the chain of
  // inner exceptions of that thread; clearing its current-exception record.
  bool (*isCurrentException)(const TExceptObject* object) = nullptr;
  std::vector<TInnerException> (*innerExceptions)() = nullptr;
  void (*clearCurrentException)() = nullptr;
  // Moves an address onto a valid exception address of its procedure.
  void (*correctExceptAddr)(const TExceptObject* object, const void*& address) = nullptr;
  // Starts the completion of the header and sections (none: the report is
  // complete as it stands).
  void (*startCompletion)(TIFaxorException& report) = nullptr;
  // Windowed programs: the exception box loop in a form (full, detail,
  // simple), and the assistant of a name as the report's settings define
  // it, shown modally and owned by parent (or none): answers its modal
  // result (1: accepted), -1 when there is no assistant of that name. An
  // accepted assistant goes into the report; what the user typed is kept
  // for the incident's next assistant either way.
  void (*exceptionBoxLoop)(TIFaxorException& report, TFaxorShowSetting form) = nullptr;
  int (*showAssistant)(const std::u16string& name, HWND parent, TIFaxorException& report) = nullptr;
  // The HTML page of a CGI program.
  std::u16string (*bugReportHtmlPage)(TIFaxorException& report, const std::u16string& bugReport) = nullptr;
  // Puts the text on the clipboard (CopyToClipboard unless replaced).
  void (*copyToClipboard)(const std::u16string& text) = nullptr;
  // Gets the windows the handling shows ready (the box's controls); run
  // when the handling thread starts.
  void (*prepareWindows)() = nullptr;
};
TPipelineHooks& PipelineHooks();

// The report in progress may take this long at shutdown.
void SetShutdownReportWait(DWORD ms);

// The reserve's regions as they are now (empty slots are 0): four of 4 MB
// reserved, four of 512 KB committed.
std::vector<void*> EmergencyReserveRegions();

// The main thread's handler message on its message window (0 before the
// handling thread started).
UINT HandlerMessage();
