#include "faxor/handling/interception_win.h"

#include <cxxabi.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <unordered_map>

#include "faxor/analysis/safe_read_win.h"
#include "faxor/analysis/stack_tracer_win.h"
#include "faxor/handling/exception_texts.h"
#include "faxor/handling/patches_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/thread_naming_win.h"
#include "faxor/handling/threads_win.h"
#include "support/memory_win.h"
#include "support/paths.h"
#include "support/section_hold_win.h"
#include "support/text.h"
#include "support/thread_slot_win.h"
#include "support/zel_exception.h"

namespace {

// ---- Per-thread state without the C++ runtime's thread_local (which
// allocates on first use: not in a thread that overflowed its stack).

DWORD busyIndex = TLS_OUT_OF_INDEXES;  // set while the thread reports

bool ThreadBusy() { return ThreadSlotSet(busyIndex); }

// Nests: the inner one leaves the flag as the outer one set it.
class TBusy : TThreadSlotValue {
 public:
  TBusy() : TThreadSlotValue(busyIndex, reinterpret_cast<void*>(1)) {}
};

// The C++ exception whose incident this thread reported last, while its
// catch block still runs: the end of that block does not report it again
// as hidden.
DWORD reportedIndex = TLS_OUT_OF_INDEXES;

volatile LONG installed = 0;

}  // namespace

void* SwapThreadBusy(void* value) { return SwapThreadSlot(busyIndex, value); }

namespace {

// One main thread for the whole framework: the process's first thread.
bool IsMainThread() { return GetCurrentThreadId() == MainThreadId(); }

void DropThreadName() { SetThreadInfo(GetCurrentThreadId(), nullptr, nullptr, 0, nullptr, nullptr); }

// Hands one incident to the pipeline.
// (crashedThread: the thread it happened in when that is not this one.)
void Report(const TExceptObject& object, const void* address, TExceptSource source, const CONTEXT* context,
            const EXCEPTION_RECORD* record, bool canContinue, DWORD crashedThread = 0) {
  TBusy busy;
  const uint32_t ebp = context ? context->Ebp : 0;
  const uint32_t esp = context ? context->Esp : 0;
  ProcessException(etNormal, &object, address, nullptr, nullptr, nullptr, source, context, ebp, esp,
                   canContinue, record, crashedThread);
}

void ForgetThrow(void* object);
const void* ObjectOf(const std::exception_ptr& exception);

TExceptObject TextObject(const std::u16string& message) {
  TBusy busy;  // (the object is made by a throw and a catch of the framework's own)
  TExceptObject object;
  try {
    // (This runtime makes the object by throwing it: that throw site is
    // the framework's, not the incident's, so it is not kept.)
    object.Object = std::make_exception_ptr(ZelException(message));
    ForgetThrow(const_cast<void*>(ObjectOf(object.Object)));
  } catch (...) {
  }
  object.ExceptClass = u"ZelException";
  object.ExceptMessage = message;
  return object;
}

// ---- Stack overflow: the overflowing thread has about 2 KB of stack left,
// so the incident is handed to a thread that exists already and the
// overflowing thread only waits.

struct TRelay {
  HANDLE lock = nullptr;     // one overflowing thread at a time
  HANDLE request = nullptr;  // auto-reset
  HANDLE done = nullptr;     // auto-reset
  HANDLE thread = nullptr;
  volatile bool stopping = false;
  const EXCEPTION_RECORD* record = nullptr;
  const CONTEXT* context = nullptr;
  TExceptSource source = esUnhandledFilter;
  bool canContinue = false;
  DWORD threadId = 0;  // the overflowing thread
} relay;

void ReportSystemExceptionHere(const EXCEPTION_RECORD& record, const CONTEXT* context, TExceptSource source,
                               bool canContinue, DWORD crashedThread = 0) {
  const TExceptObject object = SystemExceptionObject(record);
  Report(object, record.ExceptionAddress, source, context, &record, canContinue, crashedThread);
}

constexpr char16_t kRelayThreadName[] = u"Faxor - StackOverflowThread";

// Set once the relay thread waits for its first request (its own start-up
// is over).
HANDLE relayIdle = nullptr;

DWORD WINAPI RelayThread(void*) {
  TellDebuggersOwnName(kRelayThreadName);
  if (relayIdle) SetEvent(relayIdle);
  for (;;) {
    WaitForSingleObject(relay.request, INFINITE);
    if (relay.stopping) break;
    if (relay.record)
      ReportSystemExceptionHere(*relay.record, relay.context, relay.source, relay.canContinue, relay.threadId);
    SetEvent(relay.done);
  }
  return 0;
}

// Starting and stopping the relay (it starts in the handling thread while
// the start-up goes on): under this lock, and not again once stopped until
// the interceptions are installed anew.
CRITICAL_SECTION relayStartLock;
std::once_flag relayStartOnce;
bool relayClosed = false;
// Set once the relay runs, cannot be started or is stopped: a stack overflow
// right at the start waits for it rather than reporting on its own stack.
HANDLE relaySettled = nullptr;

CRITICAL_SECTION* RelayStartLock() {
  std::call_once(relayStartOnce, [] { InitializeCriticalSection(&relayStartLock); });
  return &relayStartLock;
}

bool StartRelayOnce() {
  if (relay.thread) return true;
  // (A relay stopped without waiting still reads its state: the process
  // ends, no new one starts.)
  if (relayClosed || relay.stopping) return false;
  relay.lock = CreateMutexW(nullptr, FALSE, nullptr);
  relay.request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  relay.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!relay.lock || !relay.request || !relay.done) return false;
  if (!relayIdle) relayIdle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (relayIdle) ResetEvent(relayIdle);
  DWORD id = 0;
  // Past the thread-creation hook, which the start-up may be installing in
  // the code of CreateThread at this moment.
  relay.thread = CreateRemoteThreadEx(GetCurrentProcess(), nullptr, 64 * 1024, RelayThread, nullptr,
                                      CREATE_SUSPENDED, nullptr, &id);
  if (relay.thread == nullptr) return false;
  // In the thread list before it runs: a report made meanwhile leaves it out.
  const std::u16string name = kRelayThreadName;
  SetThreadInfo(id, relay.thread, &name, 0, nullptr, nullptr);
  ResumeThread(relay.thread);
  return true;
}

bool StartRelay() {
  TSectionHold hold(RelayStartLock());
  const bool started = StartRelayOnce();
  if (relaySettled) SetEvent(relaySettled);
  return started;
}

void StopRelay(bool join) {
  TSectionHold hold(RelayStartLock());
  relayClosed = true;
  if (relaySettled) SetEvent(relaySettled);
  if (relay.thread) {
    // Without the join (the process ends, and this copy's code stays to
    // its end) the thread is left as it is, waiting or relaying, and the
    // process's end ends it there. Woken or killed now, it would end while
    // the runtime and the loader tear the process down, or leave a lock it
    // holds held for the rest of the exit.
    if (!join) {
      // (Once its own start-up is over: a thread ended by the process's
      // end while it names itself or is being made can crash the end.)
      if (relayIdle) WaitForSingleObject(relayIdle, 5000);
      relay.thread = nullptr;
      return;
    }
    relay.stopping = true;
    SetEvent(relay.request);
    // A relay still in its report after the wait is ended: its state goes.
    if (WaitForSingleObject(relay.thread, 1000) == WAIT_TIMEOUT) TerminateThread(relay.thread, 0);
    CloseHandle(relay.thread);
  }
  for (HANDLE h : {relay.lock, relay.request, relay.done})
    if (h) CloseHandle(h);
  relay = {};
}

// Reports a system exception; a stack overflow through the relay thread.
void ReportSystemException(const EXCEPTION_RECORD& record, const CONTEXT* context, TExceptSource source,
                           bool canContinue) {
  if (record.ExceptionCode == STATUS_STACK_OVERFLOW && !relay.thread && relaySettled)
    WaitForSingleObject(relaySettled, 10000);  // the handling thread is starting it
  if (record.ExceptionCode == STATUS_STACK_OVERFLOW && relay.thread) {
    if (WaitForSingleObject(relay.lock, INFINITE) != WAIT_OBJECT_0) return;
    relay.record = &record;
    relay.context = context;
    relay.source = source;
    relay.canContinue = canContinue;
    relay.threadId = GetCurrentThreadId();
    SignalObjectAndWait(relay.request, relay.done, INFINITE, FALSE);
    relay.record = nullptr;
    ReleaseMutex(relay.lock);
    return;
  }
  ReportSystemExceptionHere(record, context, source, canContinue);
}

// ---- The side table of thrown C++ objects.

SRWLOCK throwLock = SRWLOCK_INIT;
std::unordered_map<const void*, TThrowInfo>* throwTable = nullptr;  // made on first throw, never freed
DWORD throwingIndex = TLS_OUT_OF_INDEXES;

// Where a framed thread's stack stops being the program's: the slot that
// holds the return address of CallGuarded's call of the thread procedure.
// CallGuarded keeps its frame address in guardIndex while the procedure
// runs; the return address and the slot's distance below that frame are
// measured once at start-up by calling a probe procedure through it.
DWORD guardIndex = TLS_OUT_OF_INDEXES;
uint32_t guardedReturn = 0;
uint32_t guardedSlotDistance = 0;

uint32_t StackBase() {
  uint32_t base;
  asm volatile("movl %%fs:4, %0" : "=r"(base));
  return base;
}
uint32_t StackLimit() {
  uint32_t limit;
  asm volatile("movl %%fs:8, %0" : "=r"(limit));
  return limit;
}

// The end of the program's part of the calling thread's stack above esp:
// the thread frame's slot when the thread runs inside it, else the end of
// the stack.
uint32_t ProgramStackEnd(uint32_t esp) {
  uint32_t end = StackBase();
  if (guardIndex == TLS_OUT_OF_INDEXES || !guardedReturn) return end;
  const uint32_t frame = uint32_t(reinterpret_cast<uintptr_t>(TlsGetValue(guardIndex)));
  const uint32_t slot = frame - guardedSlotDistance;
  // (Between esp and the stack's end: committed memory of this thread.)
  auto at = [](uint32_t address) { return *reinterpret_cast<const volatile uint32_t*>(uintptr_t(address)); };
  if (!frame || slot <= esp || slot >= end || at(slot) != guardedReturn) return end;
  end = slot;
  // A procedure that realigns its stack starts with a copy of its return
  // address and the frame pointer (a frame record) a few slots lower: that
  // record belongs to the thread frame's call too.
  for (uint32_t record = slot - 4; record >= slot - 64 && record >= esp + 4; record -= 4)
    if (at(record) == guardedReturn && at(record - 4) == frame) {
      end = record - 4;
      break;
    }
  return end;
}

// The raw copy of the thrower's stack from esp up (bounded). A stack that
// the thread block does not describe (one the program switched to itself)
// is copied up to the end of its memory region, read with care.
std::shared_ptr<const TThrowStack> CopyThrowStack(uint32_t esp) {
  const bool threadStack = esp >= StackLimit() && esp < StackBase();
  uint32_t end = 0;
  if (threadStack) {
    end = ProgramStackEnd(esp);
  } else {
    end = CommittedRegionEnd(esp);
  }
  if (end <= esp) return nullptr;
  auto stack = std::make_shared<TThrowStack>();
  if (end - esp > kThrowStackCopyLimit) {
    end = esp + kThrowStackCopyLimit;
    stack->cut = true;
  }
  stack->base = esp;
  const auto* from = reinterpret_cast<const uint8_t*>(uintptr_t(esp));
  if (threadStack) {
    stack->bytes.assign(from, from + (end - esp));
  } else {
    stack->bytes.resize(end - esp);
    if (!SafeRead(from, stack->bytes.data(), stack->bytes.size())) return nullptr;
  }
  return stack;
}

void NoteThrow(void* object, void* returnAddress, void* frame) {
  const DWORD lastError = GetLastError();  // (TlsGetValue clears it)
  if (throwingIndex == TLS_OUT_OF_INDEXES || TlsGetValue(throwingIndex)) {  // a throw while noting
    SetLastError(lastError);
    return;
  }
  TlsSetValue(throwingIndex, reinterpret_cast<void*>(1));
  try {
    TThrowInfo info;
    info.threadId = GetCurrentThreadId();
    info.address = returnAddress;
    RtlCaptureContext(&info.context);
    // The thrower's frame: the wrapper's caller.
    void* const* wrapperFrame = static_cast<void* const*>(frame);
    uint32_t callerEbp = 0;
    SafeRead(wrapperFrame, &callerEbp, 4);
    info.context.Eip = uint32_t(reinterpret_cast<uintptr_t>(returnAddress));
    info.context.Ebp = callerEbp;
    info.context.Esp = uint32_t(reinterpret_cast<uintptr_t>(wrapperFrame + 2));
    info.stack = CopyThrowStack(info.context.Esp);
    // Thrown inside a catch block: the exception being handled (and its
    // own chain) becomes this one's inner exception.
    if (const std::exception_ptr handled = std::current_exception()) {
      const TExceptObject handledObject = CppExceptionObject(handled);
      TInnerException in;
      in.ExceptClass = handledObject.ExceptClass;
      in.ExceptMessage = handledObject.ExceptMessage;
      TThrowInfo before;
      const bool known = FindThrowInfo(ObjectOf(handled), before);
      if (known) {
        in.ExceptAddr = reinterpret_cast<uintptr_t>(before.address);
        static_assert(sizeof(CONTEXT) <= sizeof(in.Context));
        std::memcpy(in.Context.data(), &before.context, sizeof(CONTEXT));
        in.Raise.threadId = before.threadId;
        in.Raise.stack = before.stack;
      }
      info.inner.push_back(std::move(in));
      if (known) info.inner.insert(info.inner.end(), before.inner.begin(), before.inner.end());
    }
    AcquireSRWLockExclusive(&throwLock);
    try {
      if (!throwTable) throwTable = new std::unordered_map<const void*, TThrowInfo>;
      (*throwTable)[object] = std::move(info);
    } catch (...) {
    }
    ReleaseSRWLockExclusive(&throwLock);
  } catch (...) {
  }
  TlsSetValue(throwingIndex, nullptr);
  SetLastError(lastError);
}

void ForgetThrow(void* object) {
  AcquireSRWLockExclusive(&throwLock);
  if (throwTable) throwTable->erase(object);
  ReleaseSRWLockExclusive(&throwLock);
}

const void* ObjectOf(const std::exception_ptr& exception) {
  // libstdc++'s exception_ptr holds exactly the thrown object's address.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &exception, sizeof object);
  return object;
}

// ---- C++ exceptions that nobody catches.

std::terminate_handler previousTerminate = nullptr;

std::u16string Demangled(const char* mangled) {
  if (!mangled) return u"Unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return Utf8ToText(status == 0 && name ? name.get() : mangled);
}

// The end of a thread that met an incident in the runtime's top-level
// handlers (the terminate handler, the unhandled-exception filter): it
// ends with exit code 0, or the whole program when it cannot continue.
// (The thread frame's own incidents end their threads with -1.)
[[noreturn]] void EndAfterReport(bool canContinue) {
  if (canContinue) {
    DropThreadName();
    ExitThread(0);
  }
  TerminateApplication();
}

// Where the program's own part of this thread's stack begins when the
// framework is entered through a procedure of its own (entryFrame: that
// procedure's frame record): its caller's stack pointer and frame.
void CallerStack(void* entryFrame, uint32_t& esp, uint32_t& ebp, uint32_t& eip) {
  esp = ebp = eip = 0;
  if (entryFrame == nullptr) return;
  auto* const* record = static_cast<void* const*>(entryFrame);
  uintptr_t saved[2] = {};  // the caller's frame pointer, the return address into it
  if (!SafeRead(record, saved, sizeof saved)) return;
  ebp = uint32_t(saved[0]);
  eip = uint32_t(saved[1]);
  esp = uint32_t(reinterpret_cast<uintptr_t>(record + 2));
}

// The thread's current C++ exception, met in the procedure whose frame is
// entryFrame. Thrown here, it is reported at its throw (the state and stack
// kept then); raised in another thread and carried here, the stack of this
// thread is the one from the entry's caller on (the raising thread's comes
// with the report).
void ReportCurrentCppException(TExceptSource source, bool canContinue, void* entryFrame) {
  const std::exception_ptr current = std::current_exception();
  const TExceptObject object = CppExceptionObject(current);
  TThrowInfo info;
  const bool known = FindThrowInfo(ObjectOf(current), info);
  if (known && info.threadId == GetCurrentThreadId()) {
    Report(object, info.address, source, &info.context, nullptr, canContinue);
    return;
  }
  uint32_t esp, ebp, eip;
  CallerStack(entryFrame, esp, ebp, eip);
  TBusy busy;
  ProcessException(etNormal, &object, known ? info.address : nullptr, nullptr, nullptr, nullptr, source, nullptr, ebp,
                   esp, canContinue, nullptr, 0, eip);
}

void FaxorTerminate() {
  if (!installed || ThreadBusy()) TerminateApplication();
  const bool canContinue = !IsMainThread();
  if (std::current_exception()) {
    ReportCurrentCppException(esExceptProc, canContinue, __builtin_frame_address(0));
    EndAfterReport(canContinue);
  }
  Report(TextObject(u"Abnormal program termination"), __builtin_return_address(0),
         esBcbAbnormalProgramTermination, nullptr, nullptr, false);
  TerminateApplication();
}

// ---- abort().

using TSignalHandler = void (*)(int);
TSignalHandler previousAbort = SIG_DFL;

void AbortSignal(int) {
  if (!installed || ThreadBusy()) TerminateApplication();
  Report(TextObject(u"Runtime error"), __builtin_return_address(0), esRuntimeError, nullptr, nullptr, false);
  TerminateApplication();
}

// ---- Faults.

void* vectoredHandler = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

constexpr DWORD kThreadNaming = 0x406D1388;

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode == kThreadNaming && installed && !ThreadBusy()) {
    TBusy busy;
    NameThreadFromRecord(record);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode == kThreadNaming) return EXCEPTION_CONTINUE_EXECUTION;
  if (!installed || GetCurrentThreadId() == HandlingThreadId())
    return EXCEPTION_EXECUTE_HANDLER;  // inside the framework's own handling: end as the system does
  if (ThreadBusy()) {
    // A fault of the framework's own code in a thread that reports: it
    // cannot be handled, but the reports already handed over are finished
    // and saved before the process ends as the system ends it.
    AwaitOpenReports();
    return EXCEPTION_EXECUTE_HANDLER;
  }
  const bool canContinue = !IsMainThread();
  ReportSystemException(record, pointers->ContextRecord, esUnhandledFilter, canContinue);
  EndAfterReport(canContinue);
}

// ---- Thread creation.

struct TThreadRecord {
  LPTHREAD_START_ROUTINE proc;
  void* param;
  bool workItem;
};

// A registration record of the thread's exception handler chain, with the
// place to go back to when the handler has reported.
struct TFrameRecord {
  TFrameRecord* next;
  void* handler;
  void* jump[5];
};

void* SehHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}
void SetSehHead(void* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl FaxorFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                           void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (record->ExceptionCode == kThreadNaming) return ExceptionContinueExecution;
  if (!installed || ThreadBusy()) return ExceptionContinueSearch;
  ReportSystemException(*record, context, esThreadFrame, true);
  __builtin_longjmp(static_cast<TFrameRecord*>(frame)->jump, 1);
}

// A message served by a thread that waits for the handling of its incident.
// That wait may run inside the exception dispatch of the incident (the
// unhandled-exception filter): a fault in the message is then a nested
// exception, which the thread's outer frames, the filter's among them, no
// longer handle, and the system would end the process on the spot. This
// frame, registered around the message, reports it as an incident of its
// own instead; the exceptions that the message's own code handles never
// reach it.
extern "C" EXCEPTION_DISPOSITION __cdecl FaxorServingHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context,
                                                            void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  // Notifications (thread names, debug output) are no incidents.
  if ((record->ExceptionCode >> 30) == 1) return ExceptionContinueSearch;
  if (!installed || ThreadBusy()) return ExceptionContinueSearch;
  const bool canContinue = !IsMainThread();
  ReportSystemException(*record, context, esUnhandledFilter, canContinue);
  EndAfterReport(canContinue);
}

// (noipa: one body for every procedure, the start-up probe's included.
// RunFramed puts the thread's guardIndex value back afterwards.)
__attribute__((noipa)) DWORD CallGuarded(LPTHREAD_START_ROUTINE proc, void* param) {
  if (guardIndex != TLS_OUT_OF_INDEXES) TlsSetValue(guardIndex, __builtin_frame_address(0));
  try {
    return proc(param);
  } catch (...) {
    if (installed) ReportCurrentCppException(esThreadFrame, true, __builtin_frame_address(0));
    return 0xFFFFFFFF;
  }
}

// Called through CallGuarded at start-up: where its call of a procedure
// returns to, and that slot's distance below CallGuarded's frame.
__attribute__((noipa)) DWORD WINAPI GuardProbe(void*) {
  const uint32_t frame = uint32_t(reinterpret_cast<uintptr_t>(TlsGetValue(guardIndex)));
  const uint32_t slot = uint32_t(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) + 4;
  if (frame > slot && *reinterpret_cast<const uint32_t*>(uintptr_t(slot)) ==
                          uint32_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)))) {
    guardedSlotDistance = frame - slot;
    guardedReturn = uint32_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  return 0;
}

__attribute__((noinline)) DWORD RunFramed(LPTHREAD_START_ROUTINE proc, void* param) {
  TFrameRecord frame{};
  frame.handler = reinterpret_cast<void*>(FaxorFrameHandler);
  frame.next = static_cast<TFrameRecord*>(SehHead());
  DWORD result = 0xFFFFFFFF;
  void* volatile outerGuard = guardIndex != TLS_OUT_OF_INDEXES ? TlsGetValue(guardIndex) : nullptr;
  if (__builtin_setjmp(frame.jump) == 0) {
    SetSehHead(&frame);
    result = CallGuarded(proc, param);
  }
  SetSehHead(frame.next);
  if (guardIndex != TLS_OUT_OF_INDEXES) TlsSetValue(guardIndex, outerGuard);
  return result;
}

using TCreateRemoteThreadEx = HANDLE(WINAPI*)(HANDLE, LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                              LPVOID, DWORD, LPPROC_THREAD_ATTRIBUTE_LIST, LPDWORD);
using TCreateThread = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                      LPDWORD);
using TQueueUserWorkItem = BOOL(WINAPI*)(LPTHREAD_START_ROUTINE, PVOID, ULONG);

TCreateRemoteThreadEx realCreateRemoteThreadEx = nullptr;
TCreateThread realCreateThread = nullptr;
TQueueUserWorkItem realQueueUserWorkItem = nullptr, realQueueUserWorkItemBase = nullptr;
int threadHookKind = 0;

bool InsideModuleNamed(const void* address, const char* name) {
  void* module = nullptr;
  std::string file;
  if (!ModuleOfAddress(address, module, file)) return false;
  const std::string base = file.substr(file.find_last_of("\\/") + 1);
  return _stricmp(base.c_str(), name) == 0;
}

// The code that asked for the thread: the return address `frames` frames up
// the frame-pointer chain, past the runtime's thread-start routine.
const void* CreatorAddress(void* frame, int frames) {
  const void* address = nullptr;
  uint32_t ebp = uint32_t(reinterpret_cast<uintptr_t>(frame));
  for (int i = 0; i < frames + 3 && ebp; ++i) {
    uint32_t next[2] = {0, 0};
    if (!SafeRead(reinterpret_cast<const void*>(uintptr_t(ebp)), next, 8)) break;
    address = reinterpret_cast<const void*>(uintptr_t(next[1]));
    if (i + 1 >= frames && !InsideModuleNamed(address, "msvcrt.dll") &&
        !InsideModuleNamed(address, "kernel32.dll") && !InsideModuleNamed(address, "kernelbase.dll"))
      break;
    if (next[0] <= ebp) break;
    ebp = next[0];
  }
  return address;
}

bool ForOwnProcess(HANDLE process) {
  return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId();
}

// Creates the thread suspended with ThreadFrame around its procedure,
// records it, then lets it run: a thread never runs before its entry
// exists, so a reused id cannot show an older thread's caption.
template <class Create>
HANDLE CreateFramed(LPTHREAD_START_ROUTINE start, void* param, DWORD flags, LPDWORD threadId,
                    const void* creator, Create create) {
  auto* record = new (std::nothrow) TThreadRecord{start, param, false};
  if (!record) return create(start, param, flags, threadId);
  DWORD id = 0;
  HANDLE thread = create(ThreadFrame, record, flags | CREATE_SUSPENDED, &id);
  if (!thread) {
    const DWORD error = GetLastError();
    delete record;
    SetLastError(error);
    return nullptr;
  }
  SetThreadInfo(id, thread, nullptr, GetCurrentThreadId(), creator, nullptr);
  if (!(flags & CREATE_SUSPENDED)) ResumeThread(thread);
  if (threadId) *threadId = id;
  SetLastError(ERROR_SUCCESS);
  return thread;
}

HANDLE WINAPI HookCreateRemoteThreadEx(HANDLE process, LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                       LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                       LPPROC_THREAD_ATTRIBUTE_LIST attributes, LPDWORD threadId) {
  if (!installed || !start || !ForOwnProcess(process))
    return realCreateRemoteThreadEx(process, security, stack, start, param, flags, attributes, threadId);
  return CreateFramed(start, param, flags, threadId, CreatorAddress(__builtin_frame_address(0), 2),
                      [&](LPTHREAD_START_ROUTINE s, void* p, DWORD f, LPDWORD id) {
                        return realCreateRemoteThreadEx(process, security, stack, s, p, f, attributes, id);
                      });
}

HANDLE WINAPI HookCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID param, DWORD flags, LPDWORD threadId) {
  if (!installed || !start) return realCreateThread(security, stack, start, param, flags, threadId);
  return CreateFramed(start, param, flags, threadId, CreatorAddress(__builtin_frame_address(0), 1),
                      [&](LPTHREAD_START_ROUTINE s, void* p, DWORD f, LPDWORD id) {
                        return realCreateThread(security, stack, s, p, f, id);
                      });
}

BOOL WINAPI HookQueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags) {
  TQueueUserWorkItem real = realQueueUserWorkItem ? realQueueUserWorkItem : realQueueUserWorkItemBase;
  if (!installed || !function) return real(function, context, flags);
  auto* record = new (std::nothrow) TThreadRecord{function, context, true};
  if (!record) return real(function, context, flags);
  if (!real(ThreadFrame, record, flags)) {
    const DWORD error = GetLastError();
    delete record;
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

template <class T>
T ProcOf(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  return handle ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(handle, name))) : nullptr;
}

// ---- Message hooks for pausing.

using TGetMessage = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using TPeekMessage = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT);
TGetMessage realGetMessageA = nullptr, realGetMessageW = nullptr;
TPeekMessage realPeekMessageA = nullptr, realPeekMessageW = nullptr;

BOOL WINAPI HookGetMessageA(LPMSG m, HWND w, UINT a, UINT b) {
  WaitWhilePaused();
  return realGetMessageA(m, w, a, b);
}
BOOL WINAPI HookGetMessageW(LPMSG m, HWND w, UINT a, UINT b) {
  WaitWhilePaused();
  return realGetMessageW(m, w, a, b);
}
BOOL WINAPI HookPeekMessageA(LPMSG m, HWND w, UINT a, UINT b, UINT r) {
  WaitWhilePaused();
  return realPeekMessageA(m, w, a, b, r);
}
BOOL WINAPI HookPeekMessageW(LPMSG m, HWND w, UINT a, UINT b, UINT r) {
  WaitWhilePaused();
  return realPeekMessageW(m, w, a, b, r);
}

// ---- Hidden exceptions: the end of a caught exception's handling.
//
// The runtime's header in front of every thrown object, as the C++ ABI lays
// it out (a primary exception and the dependent one that
// std::rethrow_exception throws share it), and its per-thread list of the
// exceptions being handled, innermost first. __cxa_end_catch releases the
// innermost one when its last catch block ends (handlerCount 1; a rethrown
// one counts negative until it is caught again).
struct TCxaException {
  const void* typeOrPrimary;
  void (*destructor)(void*);
  void (*unexpectedHandler)();
  void (*terminateHandler)();
  TCxaException* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  void* catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};
struct TCxaGlobals {
  TCxaException* caughtExceptions;
  unsigned int uncaughtExceptions;
};
// A primary exception's header with its reference count in front: the
// catch block's own reference and one for every exception_ptr to it.
struct TCxaRefcounted {
  int referenceCount;
  TCxaException exc;
};

// The references to a primary exception's object (0 for a dependent one,
// which std::rethrow_exception throws).
int PrimaryReferences(const TCxaException* header) {
  if ((header->unwindHeader.exception_class & 0xFF) != 0) return 0;
  return reinterpret_cast<const TCxaRefcounted*>(header + 1)[-1].referenceCount;
}


TCxaException* InnermostCaught() {
  return reinterpret_cast<TCxaGlobals*>(abi::__cxa_get_globals())->caughtExceptions;
}

// Throws and catches an int: its header must sit right in front of it,
// name its type and count one catch block.
bool CheckCatchLayout() {
  try {
    throw 7;
  } catch (int& caught) {
    const TCxaException* header = InnermostCaught();
    if (header == nullptr || header->typeOrPrimary != &typeid(int) || header->handlerCount != 1 ||
        static_cast<const void*>(header + 1) != &caught || PrimaryReferences(header) != 1)
      return false;
    const std::exception_ptr held = std::current_exception();
    return PrimaryReferences(header) == 2;
  }
  return false;
}

// The header layout above, confirmed at its first use (else no hidden
// exceptions are reported), not at start-up: the check throws, and a
// process's first throw costs the runtime a sort of the module's unwind
// tables, which a program that never throws need not pay.
std::atomic<int> catchLayout{-1};
bool CatchLayoutKnown() {
  int known = catchLayout.load();
  if (known < 0) {
    TBusy busy;  // (the check's own catch block is no hidden exception)
    known = CheckCatchLayout() ? 1 : 0;
    catchLayout = known;
  }
  return known == 1;
}

// In __cxa_end_catch, before the runtime's own: when this ends the handling
// of a C++ exception for good and hidden-exception handlers are registered,
// the exception goes to them (type etHidden, source esHidden) while its
// object still lives. Not for the framework's own catches: those inside its
// handling (the busy flag, ProcessException, the handling thread) and those
// of its threads.
__attribute__((noinline)) void ReportHandledException(void* entryFrame) {
  if (!installed || ThreadBusy() || InsideProcessException()) return;
  const TCxaException* header = InnermostCaught();
  if (header == nullptr || header->handlerCount != 1) return;
  // "GNUCC++" and 0 (primary) or 1 (dependent): a C++ exception of this runtime.
  if ((header->unwindHeader.exception_class >> 8) != 0x474E5543432B2BULL) return;
  if (!CatchLayoutKnown()) return;
  // An exception that an exception_ptr still holds as its catch block ends
  // is carried on (std::async and std::promise hand it to the thread that
  // waits for the result): the program's catch of it where it arrives is
  // the one to report.
  if (PrimaryReferences(header) > 1) return;
  const DWORD self = GetCurrentThreadId();
  if (self == HandlingThreadId()) return;
  // Already reported as an incident inside this block: not once more.
  if (reportedIndex != TLS_OUT_OF_INDEXES) {
    const void* reported = TlsGetValue(reportedIndex);
    if (reported != nullptr && reported == ObjectOf(std::current_exception())) {
      TlsSetValue(reportedIndex, nullptr);
      return;
    }
  }
  TBusy busy;
  try {
    if (ThreadCaption(self, false).empty()) return;  // a thread of the framework
    const TExceptObject object = CppExceptionObject(std::current_exception());
    uint32_t esp, ebp, eip;
    CallerStack(entryFrame, esp, ebp, eip);
    ProcessException(etHidden, &object, nullptr, nullptr, nullptr, nullptr, esHidden, nullptr, ebp, esp, true, nullptr, 0,
                     eip);
  } catch (...) {
  }
}

}  // namespace

// ---- The __cxa_throw, __cxa_free_exception and __cxa_end_catch wrappers (-Wl,--wrap).

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, void* type, void* destructor);
void __real___cxa_free_exception(void* object);

[[noreturn]] void __wrap___cxa_throw(void* object, void* type, void* destructor) {
  NoteThrow(object, __builtin_return_address(0), __builtin_frame_address(0));
  __real___cxa_throw(object, type, destructor);
}

void __wrap___cxa_free_exception(void* object) {
  ForgetThrow(object);
  // The next exception may get the same address: it is another one, not
  // the one already reported inside its catch block.
  if (reportedIndex != TLS_OUT_OF_INDEXES) {
    const DWORD lastError = GetLastError();  // (TlsGetValue clears it)
    if (TlsGetValue(reportedIndex) == object) TlsSetValue(reportedIndex, nullptr);
    SetLastError(lastError);
  }
  __real___cxa_free_exception(object);
}

// The end of every catch block. Without hidden-exception handlers this is
// all it costs: one flag read.
void __real___cxa_end_catch();
void __wrap___cxa_end_catch() {
  if (HiddenHandlersRegistered()) ReportHandledException(__builtin_frame_address(0));
  __real___cxa_end_catch();
}

// A pure virtual call: without this definition a static build calls
// address 0.
void __cxa_pure_virtual() {
  if (installed && !ThreadBusy())
    Report(TextObject(u"Abnormal program termination"), __builtin_return_address(0),
           esBcbAbnormalProgramTermination, nullptr, nullptr, false);
  TerminateApplication();
}
void __cxa_deleted_virtual() { __cxa_pure_virtual(); }
}

bool FindThrowInfo(const void* exceptionObject, TThrowInfo& info) {
  if (!exceptionObject) return false;
  AcquireSRWLockShared(&throwLock);
  bool found = false;
  if (throwTable) {
    auto it = throwTable->find(exceptionObject);
    if (it != throwTable->end()) {
      info = it->second;
      found = true;
    }
  }
  ReleaseSRWLockShared(&throwLock);
  return found;
}

size_t ThrowInfoCount() {
  AcquireSRWLockShared(&throwLock);
  const size_t count = throwTable ? throwTable->size() : 0;
  ReleaseSRWLockShared(&throwLock);
  return count;
}

TExceptObject SystemExceptionObject(const EXCEPTION_RECORD& record) {
  std::u16string module;
  bool write = false;
  uint32_t accessed = 0;
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    void* base = nullptr;
    std::string file;
    if (ModuleOfAddress(record.ExceptionAddress, base, file))
      module = Utf8ToText(file.substr(file.find_last_of("\\/") + 1));
    if (record.NumberParameters >= 2) {
      write = record.ExceptionInformation[0] == 1;
      accessed = uint32_t(record.ExceptionInformation[1]);
    }
  }
  TExceptObject object = TextObject(SystemExceptionText(
      record.ExceptionCode, uint32_t(reinterpret_cast<uintptr_t>(record.ExceptionAddress)), module, write,
      accessed));
  object.ExtException = true;
  return object;
}

TExceptObject CppExceptionObject(const std::exception_ptr& exception) {
  TBusy busy;  // (read by rethrowing it: that catch is the framework's own)
  TExceptObject object;
  object.Object = exception;
  if (!exception) {
    object.ExceptClass = object.ExceptMessage = u"Unknown";
    return object;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const ZelException& e) {
    object.ExceptClass = Demangled(typeid(e).name());
    object.ExceptMessage = e.Message;
  } catch (const std::exception& e) {
    object.ExceptClass = Demangled(typeid(e).name());
    object.ExceptMessage = Utf8ToText(e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    object.ExceptClass = Demangled(type ? type->name() : nullptr);
    object.ExceptMessage = object.ExceptClass;
  }
  return object;
}

void ServeGuarded(void (*serve)(void* argument), void* argument) noexcept {
  struct {
    void* next;
    void* handler;
  } record{SehHead(), reinterpret_cast<void*>(FaxorServingHandler)};
  SetSehHead(&record);
  serve(argument);
  SetSehHead(record.next);
}

DWORD WINAPI ThreadFrame(void* parameter) {
  auto* record = static_cast<TThreadRecord*>(parameter);
  const TThreadRecord copy = *record;
  delete record;
  const DWORD result = RunFramed(copy.proc, copy.param);
  if (!copy.workItem) DropThreadName();
  return result;
}

std::vector<uintptr_t> ThreadFrameProcedures() {
  std::vector<uintptr_t> entries{reinterpret_cast<uintptr_t>(&ThreadFrame), reinterpret_cast<uintptr_t>(&RunFramed),
                                 reinterpret_cast<uintptr_t>(&CallGuarded)};
  std::sort(entries.begin(), entries.end());
  return entries;
}

// ---- What the pipeline asks of this runtime.

bool IsCurrentCppException(const TExceptObject* object) {
  if (!object || !object->Object) return false;
  return ObjectOf(std::current_exception()) == ObjectOf(object->Object);
}

std::vector<TInnerException> CurrentInnerExceptions() {
  TThrowInfo info;
  if (!FindThrowInfo(ObjectOf(std::current_exception()), info)) return {};
  return std::move(info.inner);
}

// A missing object is the thread's current exception; an object thrown
// through the wrapper brings its throw site, the CPU state there and the
// stack as it was then (the copy kept at the throw: the live stack below
// the catching frame has been unwound and reused).
// The raising thread comes along: an exception carried to another thread
// (an exception_ptr rethrown there) was raised on a stack that is not the
// reporting thread's.
void CompleteCppExceptParams(TExceptObject& object, bool& hasObject, const void*& address, CONTEXT& context,
                             bool& hasContext, TRaiseSite& raise) {
  if (!hasObject) {
    const std::exception_ptr current = std::current_exception();
    if (!current) return;
    object = CppExceptionObject(current);
    hasObject = true;
  }
  TThrowInfo info;
  if (!object.Object || !FindThrowInfo(ObjectOf(object.Object), info)) return;
  address = info.address;
  context = info.context;
  hasContext = true;
  raise.threadId = info.threadId;
  raise.stack = info.stack;
}

// The incident of the thread's current exception is over: what the framework
// kept of it (throw site, CPU state, stack copy, inner chain) goes. The
// object itself stays the runtime's until its catch ends.
// While hidden-exception handlers listen, the object is noted: the end of
// its catch block is not a second, hidden report of the same exception.
void ClearCurrentCppException() {
  const void* object = ObjectOf(std::current_exception());
  if (!object) return;
  ForgetThrow(const_cast<void*>(object));
  if (reportedIndex != TLS_OUT_OF_INDEXES && HiddenHandlersRegistered())
    TlsSetValue(reportedIndex, const_cast<void*>(object));
}

bool InstallInterceptions() {
  if (installed) return true;
  NoteMainThread();
  if (busyIndex == TLS_OUT_OF_INDEXES) busyIndex = TlsAlloc();
  if (throwingIndex == TLS_OUT_OF_INDEXES) throwingIndex = TlsAlloc();
  if (reportedIndex == TLS_OUT_OF_INDEXES) reportedIndex = TlsAlloc();
  if (guardIndex == TLS_OUT_OF_INDEXES) guardIndex = TlsAlloc();
  if (guardIndex != TLS_OUT_OF_INDEXES && !guardedReturn) {
    CallGuarded(GuardProbe, nullptr);
    TlsSetValue(guardIndex, nullptr);
  }
  {
    TSectionHold hold(RelayStartLock());
    relayClosed = false;
    if (!relaySettled) relaySettled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!relay.thread && relaySettled) ResetEvent(relaySettled);
  }
  // Installed again under a running handling thread: that one started its
  // relay long ago.
  if (HandlingThreadId() != 0) StartRelay();
  vectoredHandler = AddVectoredExceptionHandler(1, VectoredHandler);
  previousFilter = SetUnhandledExceptionFilter(UnhandledFilter);
  previousTerminate = std::set_terminate(FaxorTerminate);
  previousAbort = signal(SIGABRT, AbortSignal);
  InterlockedExchange(&installed, 1);
  return true;
}

bool StartStackOverflowRelay() { return StartRelay(); }

void RemoveInterceptions(bool join) {
  if (!installed) return;
  InterlockedExchange(&installed, 0);
  signal(SIGABRT, previousAbort == SIG_ERR ? SIG_DFL : previousAbort);
  std::set_terminate(previousTerminate);
  SetUnhandledExceptionFilter(previousFilter);
  if (vectoredHandler) RemoveVectoredExceptionHandler(vectoredHandler);
  vectoredHandler = nullptr;
  StopRelay(join);
}

static bool RetargetThreadCreation() {
  const wchar_t* kernelbase = L"kernelbase.dll";
  realCreateRemoteThreadEx = ProcOf<TCreateRemoteThreadEx>(kernelbase, "CreateRemoteThreadEx");
  if (!realCreateRemoteThreadEx)
    realCreateRemoteThreadEx = ProcOf<TCreateRemoteThreadEx>(L"kernel32.dll", "CreateRemoteThreadEx");
  if (!realCreateRemoteThreadEx) return false;
  auto* createThreadBase = ProcOf<void*>(kernelbase, "CreateThread");
  auto* createThread32 = ProcOf<void*>(L"kernel32.dll", "CreateThread");
  bool any = false;
  for (void* routine : {createThreadBase, createThread32}) {
    if (!routine) continue;
    if (RetargetInnerCall(routine, reinterpret_cast<void*>(realCreateRemoteThreadEx),
                          reinterpret_cast<void*>(HookCreateRemoteThreadEx)))
      any = true;
    if (createThreadBase == createThread32) break;
  }
  if (any) threadHookKind = 1;
  return any;
}

bool RedirectThreadCreationImports() {
  auto* createThreadBase = ProcOf<void*>(L"kernelbase.dll", "CreateThread");
  auto* createThread32 = ProcOf<void*>(L"kernel32.dll", "CreateThread");
  realCreateThread = reinterpret_cast<TCreateThread>(createThread32 ? createThread32 : createThreadBase);
  int changed = 0;
  for (void* old : {createThread32, createThreadBase}) {
    if (!old) continue;
    changed += RedirectImports(GetModuleHandleW(nullptr), old, reinterpret_cast<void*>(HookCreateThread));
    if (HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll"))
      changed += RedirectImports(msvcrt, old, reinterpret_cast<void*>(HookCreateThread));
    if (createThread32 == createThreadBase) break;
  }
  if (changed) threadHookKind = 2;
  return changed != 0;
}

bool InstallThreadHooks() {
  if (threadHookKind) return true;
  if (!RetargetThreadCreation()) RedirectThreadCreationImports();
  const wchar_t* kernelbase = L"kernelbase.dll";
  realQueueUserWorkItem = ProcOf<TQueueUserWorkItem>(L"kernel32.dll", "QueueUserWorkItem");
  realQueueUserWorkItemBase = ProcOf<TQueueUserWorkItem>(kernelbase, "QueueUserWorkItem");
  for (auto old : {realQueueUserWorkItem, realQueueUserWorkItemBase}) {
    if (!old) continue;
    RedirectImports(GetModuleHandleW(nullptr), reinterpret_cast<void*>(old),
                    reinterpret_cast<void*>(HookQueueUserWorkItem));
    if (HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll"))
      RedirectImports(msvcrt, reinterpret_cast<void*>(old), reinterpret_cast<void*>(HookQueueUserWorkItem));
    if (realQueueUserWorkItem == realQueueUserWorkItemBase) break;
  }
  return threadHookKind != 0;
}

int ThreadHookKind() { return threadHookKind; }

void InstallMessageHooks() {
  static volatile LONG done = 0;
  if (InterlockedExchange(&done, 1)) return;
  realGetMessageA = ProcOf<TGetMessage>(L"user32.dll", "GetMessageA");
  realGetMessageW = ProcOf<TGetMessage>(L"user32.dll", "GetMessageW");
  realPeekMessageA = ProcOf<TPeekMessage>(L"user32.dll", "PeekMessageA");
  realPeekMessageW = ProcOf<TPeekMessage>(L"user32.dll", "PeekMessageW");
  const std::pair<const void*, const void*> hooks[] = {
      {reinterpret_cast<void*>(realGetMessageA), reinterpret_cast<void*>(HookGetMessageA)},
      {reinterpret_cast<void*>(realGetMessageW), reinterpret_cast<void*>(HookGetMessageW)},
      {reinterpret_cast<void*>(realPeekMessageA), reinterpret_cast<void*>(HookPeekMessageA)},
      {reinterpret_cast<void*>(realPeekMessageW), reinterpret_cast<void*>(HookPeekMessageW)},
  };
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  for (const auto& [real, hook] : hooks) {
    if (!real) continue;
    // Every module but user32 itself, whose own calls stay as they are.
    MEMORY_BASIC_INFORMATION mbi;
    const uint8_t* at = nullptr;
    const void* lastBase = nullptr;
    while (VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi) {
      if (mbi.Type == MEM_IMAGE && mbi.AllocationBase != lastBase) {
        lastBase = mbi.AllocationBase;
        if (mbi.AllocationBase != user32) RedirectImports(static_cast<HMODULE>(mbi.AllocationBase), real, hook);
      }
      const uint8_t* next = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
      if (next <= at) break;
      at = next;
    }
  }
}
