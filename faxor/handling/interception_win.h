// Where unhandled exceptions surface in this runtime, and how each reaches
// ProcessException:
// - faults of any thread: a vectored handler (thread naming) and the
//   process's unhandled-exception filter (which replaces the C runtime's);
// - faults and C++ exceptions escaping a thread procedure or a work item:
//   ThreadFrame, the wrapper the thread-creation hooks put around them;
// - uncaught C++ exceptions: the terminate handler, with the throw site
//   kept by the __cxa_throw wrapper (linked with --wrap);
// - abort() (SIGABRT), pure virtual calls.
// This runtime has no _set_invalid_parameter_handler or
// _set_purecall_handler (msvcrt of this toolchain): nothing to hook there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxor/report/exception_report.h"
#include "faxor/report/exception_types.h"

// The calling thread's mark "reporting now" (a fault while it is set is
// the framework's own); answers the mark it replaces. A thread that waits
// for its report and serves its messages meanwhile takes the mark away for
// each message: what a message runs is the program's code again.
void* SwapThreadBusy(void* value);

// Runs serve(argument), which takes the messages that a thread serves while
// it waits for the handling of its incident: a fault there is reported as
// an incident of its own (the wait may run inside the first incident's
// exception dispatch, where the thread's outer handlers no longer see a
// fault).
void ServeGuarded(void (*serve)(void* argument), void* argument) noexcept;

// Installs and removes every interception above (the thread-creation hooks
// separately, below). Install answers false when nothing could be
// installed.
bool InstallInterceptions();
void RemoveInterceptions(bool join = true);  // join: as StopHandlingThread's
// The thread to which a stack overflow hands its incident (the overflowing
// thread has too little stack left to report it): started by the handling
// thread as it begins, so that the start-up does not wait for a second
// thread, or by the start-up where there is no handling thread. Stopped by
// RemoveInterceptions; not started again until InstallInterceptions.
bool StartStackOverflowRelay();

// Thread creation: retargets the call inside kernelbase's CreateThread to
// CreateRemoteThreadEx so that every thread passes ThreadFrame; where that
// fails, redirects CreateThread in the import tables of the program and
// msvcrt. QueueUserWorkItem by import redirection. Undone by the patch
// list (FreePatchList).
bool InstallThreadHooks();
// How the thread hook was installed: 1 retargeted call, 2 import
// redirection, 0 not installed.
int ThreadHookKind();
// The fallback alone (where the call inside CreateThread cannot be
// retargeted): CreateThread's entries in the import tables of the program
// and msvcrt lead to the hook. Answers whether any entry was changed.
bool RedirectThreadCreationImports();
// Redirects GetMessageA/W and PeekMessageA/W so that a paused thread waits
// before it takes its next message (installed on the first pause).
void InstallMessageHooks();

// The framework's wrapper of thread procedures and work items (parameter: a
// record the hook allocated).
DWORD WINAPI ThreadFrame(void* record);

// The entry points of the procedures of the thread frame (ThreadFrame and
// the calls inside it up to the thread procedure), sorted: frames that a
// reader of a call stack does not look for.
std::vector<uintptr_t> ThreadFrameProcedures();

// The thrower's stack as it was at the throw (TThrowStack) reaches up to
// the thread frame's own part or the stack's end, at most
// kThrowStackCopyLimit bytes (the innermost ones).
constexpr uint32_t kThrowStackCopyLimit = 64 * 1024;

// What the __cxa_throw wrapper noted about a C++ exception object: the
// throwing thread, the throw site, the CPU state and the stack there.
// An exception thrown while another was being handled (inside its catch
// block) carries that one, and its chain in turn, as inner exceptions
// (innermost last).
struct TThrowInfo {
  DWORD threadId = 0;
  const void* address = nullptr;
  CONTEXT context{};
  std::shared_ptr<const TThrowStack> stack;  // none when it could not be kept
  std::vector<TInnerException> inner;
};
bool FindThrowInfo(const void* exceptionObject, TThrowInfo& info);
// Number of exception objects the side table holds (for tests: freed
// objects leave it).
size_t ThrowInfoCount();

// The exception object of a system exception: a ZelException with the text
// of the exception code (the module of the faulting address named for
// access violations).
TExceptObject SystemExceptionObject(const EXCEPTION_RECORD& record);
// The object of a caught C++ exception (class: demangled type name;
// message: what(), ZelException's Message, or the class name).
TExceptObject CppExceptionObject(const std::exception_ptr& exception);

// What the pipeline asks of this runtime (its completeExceptParams,
// isCurrentException, innerExceptions and clearCurrentException hooks): a
// missing object is the thread's current exception, and an object thrown
// through the framework's wrapper brings its throw site, the CPU state there
// and the stack as it was then; whether an object is the thread's current
// exception; that exception's inner chain; forgetting what the framework
// kept of it once its incident is over.
void CompleteCppExceptParams(TExceptObject& object, bool& hasObject, const void*& address, CONTEXT& context,
                             bool& hasContext, TRaiseSite& raise);
bool IsCurrentCppException(const TExceptObject* object);
std::vector<TInnerException> CurrentInnerExceptions();
void ClearCurrentCppException();
