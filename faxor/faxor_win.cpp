// The public entry points of faxor/faxor.h, and the one place where the
// framework's layers are connected (faxor/faxor_wiring_win.h).
#include "faxor/faxor.h"
#include "faxor/faxor_wiring_win.h"

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/disassembly_hook.h"
#include "faxor/analysis/stack_tracer_win.h"
#include "faxor/delivery/report_delivery_win.h"
#include "faxor/handling/except_addr_win.h"
#include "faxor/handling/folders_win.h"
#include "faxor/handling/ide_jump_win.h"
#include "faxor/handling/interception_win.h"
#include "faxor/handling/patches_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/sends_win.h"
#include "faxor/handling/startup_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/handling/trace_win.h"
#include "faxor/report/minidump_win.h"
#include "faxor/report/report_file_win.h"
#include "faxor/report/report_header_win.h"
#include "faxor/report/report_plugins_win.h"
#include "faxor/report/thread_sections_win.h"
#include "faxor/ui/assistant_win.h"
#include "faxor/ui/builtin_forms_win.h"
#include "faxor/ui/exception_box_win.h"
#include "faxor/ui/nv_bitmap_win.h"
#include "faxor/ui/report_assistants_win.h"
#include "support/memory_win.h"

// ---- The connections ------------------------------------------------------------------------------
namespace {

void RestartHook() { RestartProcess(); }
void TerminateHook() { TerminateApplication(); }
void RestoreCursorHook() { SetCursor(LoadCursorW(nullptr, IDC_ARROW)); }
void CloseThreadHandleHook(uintptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
bool RunGuardedHook(void (*fn)(void*), void* argument) { return GuardedRun([&] { fn(argument); }); }

// The report object's hooks: what the report asks of the pipeline, the
// header and sections, files, delivery and the screen.
#define FAXOR_REPORT_HOOKS(X)                          \
  X(fireAction, FireActionHook)                        \
  X(show, ShowExceptionReport)                         \
  X(findExceptionBox, FindExceptionBoxHook)            \
  X(notifyWindow, NotifyWindowHook)                    \
  X(finishAutoActions, FinishAutoActions)              \
  X(restartProcess, RestartHook)                       \
  X(terminateProcess, TerminateHook)                   \
  X(restoreCursor, RestoreCursorHook)                  \
  X(buildHeader, BuildReportHeader)                    \
  X(buildSections, BuildThreadSections)                \
  X(completeReport, CompleteThreadSections)            \
  X(deliver, DeliverHook)                              \
  X(save, SaveHook)                                    \
  X(print, PrintHook)                                  \
  X(autoSave, AutoSaveHook)                            \
  X(closeThreadHandle, CloseThreadHandleHook)          \
  X(takeScreenShot, ReportScreenShot)                  \
  X(writeMiniDump, WriteReportMiniDump)               \
  X(stopCompletion, StopThreadSectionsCompletion)      \
  X(runGuarded, RunGuardedHook)

// The pipeline's hooks: the runtime's exceptions, the sections' completion,
// the exception box, the assistants and the clipboard.
#define FAXOR_PIPELINE_HOOKS(X)                        \
  X(completeExceptParams, CompleteCppExceptParams)     \
  X(isCurrentException, IsCurrentCppException)         \
  X(innerExceptions, CurrentInnerExceptions)           \
  X(clearCurrentException, ClearCurrentCppException)   \
  X(correctExceptAddr, CorrectExceptAddr)              \
  X(startCompletion, StartThreadSectionsCompletion)    \
  X(exceptionBoxLoop, ExceptionBoxLoop)                \
  X(showAssistant, ShowAssistant)                      \
  X(bugReportHtmlPage, BugReportHtmlPage)              \
  X(copyToClipboard, CopyToClipboard)                  \
  X(prepareWindows, PrepareExceptionBox)

#define FAXOR_COUNT(entry, value) +1
// A new entry of a table has to be connected here: the tables hold
// nothing but their entries.
static_assert(sizeof(TExceptionReportHooks) == (0 FAXOR_REPORT_HOOKS(FAXOR_COUNT)) * sizeof(void*));
static_assert(sizeof(TPipelineHooks) == (0 FAXOR_PIPELINE_HOOKS(FAXOR_COUNT)) * sizeof(void*));

// The report tells the exception box what to do by messages of its own
// numbers; the box answers its numbers.
static_assert(kBoxShowReportMsg == kBoxDetailsMsg && kBoxCloseMsg == kBoxCloseWndMsg);

template <class T, class V>
void ConnectEntry(T*& entry, V value) {
  if (entry == nullptr) entry = value;
}

}  // namespace

void ConnectFramework() {
  TExceptionReportHooks& report = ExceptionReportHooks();
#define FAXOR_CONNECT(entry, value) ConnectEntry(report.entry, value);
  FAXOR_REPORT_HOOKS(FAXOR_CONNECT)
#undef FAXOR_CONNECT
  TPipelineHooks& pipeline = PipelineHooks();
#define FAXOR_CONNECT(entry, value) ConnectEntry(pipeline.entry, value);
  FAXOR_PIPELINE_HOOKS(FAXOR_CONNECT)
#undef FAXOR_CONNECT
  // Code analysis: the program's own runtime routines, the listing of its
  // functions, module names and symbol tables for the stack tracer.
  RegisterCodeAnalysis();
  InstallDefaultStackNaming();
  // The thread frame's procedures, left out of the call stacks shown.
  if (FrameworkFrameProcedures().empty())
    for (uintptr_t entry : ThreadFrameProcedures()) FrameworkFrameProcedures().push_back(TAddr(entry));
  // The system's exception dispatcher: the stacks of threads inside their
  // exception's handling are followed through it to where it happened.
  // (The tracer reads the x86 dispatcher's frame and context record; a
  // 64-bit process's dispatcher is neither, nor does its address fit.)
#if defined(__i386__)
  if (ExceptionDispatcherEntry() == 0)
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
      ExceptionDispatcherEntry() =
          TAddr(reinterpret_cast<uintptr_t>(GetProcAddress(ntdll, "KiUserExceptionDispatcher")));
#endif
  // The system lists of the report and the handlers of the built-in
  // assistant forms.
  RegisterBuiltinPlugins();
  InstallBuiltInForms();
  // What zelTraceProcess hands another process: the complete report.
  if (TraceReportMaker() == nullptr) SetTraceReportMaker(WholeProcessReport);
}

void FinishFramework() {
  // Reports begun before the exit are finished and saved first (for as
  // long as their handling makes progress), then sends still in progress
  // (in the background) go out, each within its deadline, while the
  // program's other threads still run.
  AwaitOpenReports();
  WaitForSendsInProgress();
  // (The start-up object goes when its module does: in the executable, as
  // the process ends.)
  FaxorShutdownStep(true);
  UnregisterBuiltinPlugins();
}

std::vector<std::string> UnconnectedHooks() {
  std::vector<std::string> names;
  try {
    const TExceptionReportHooks& report = ExceptionReportHooks();
#define FAXOR_CHECK(entry, value) \
  if (report.entry == nullptr) names.push_back("report." #entry);
    FAXOR_REPORT_HOOKS(FAXOR_CHECK)
#undef FAXOR_CHECK
    const TPipelineHooks& pipeline = PipelineHooks();
#define FAXOR_CHECK(entry, value) \
  if (pipeline.entry == nullptr) names.push_back("pipeline." #entry);
    FAXOR_PIPELINE_HOOKS(FAXOR_CHECK)
#undef FAXOR_CHECK
    if (ReportFileHooks().readFile == nullptr) names.push_back("reportFile.readFile");
    if (StackNaming().moduleName == nullptr) names.push_back("stackNaming.moduleName");
    if (StackNaming().symbols == nullptr) names.push_back("stackNaming.symbols");
    if (FrameworkFrameProcedures().empty()) names.push_back("stackTracer.frameworkFrames");
#if defined(__i386__)
    if (ExceptionDispatcherEntry() == 0) names.push_back("stackTracer.exceptionDispatcher");
#endif
    if (DisassemblyHook() == nullptr) names.push_back("disassembly");
    if (TraceReportMaker() == nullptr) names.push_back("trace.reportMaker");
    if (BuiltInFormHandler(TFormHandler::Contact) == nullptr) names.push_back("forms.contact");
    if (BuiltInFormHandler(TFormHandler::Screenshot) == nullptr) names.push_back("forms.screenshot");
  } catch (...) {
  }
  return names;
}

std::vector<std::string> FaxorUnconnectedHooks() { return UnconnectedHooks(); }

void FaxorShutdown() {
  try {
    WaitForSendsInProgress();
    FaxorShutdownStep();
  } catch (...) {
  }
}

DWORD FaxorHandlingThreadId() { return HandlingThreadId(); }

std::u16string FaxorThreadName(DWORD threadId) {
  try {
    return ThreadCaption(threadId, true);
  } catch (...) {
    return {};
  }
}

std::vector<FaxorPatch> FaxorPatches() {
  std::vector<FaxorPatch> patches;
  try {
    for (auto& entry : PatchListCopy()) patches.push_back({entry.address, entry.previous, entry.current});
  } catch (...) {
  }
  return patches;
}

bool FaxorJumpToIde(const std::u16string& stackLine) {
  try {
    return JumpToIde(stackLine);
  } catch (...) {
    return false;
  }
}
