// The crash example: a console program that embeds Faxor and fails on
// command, one word per kind of failure:
//
//   faxor_example <case>
//
// Faults: av-read av-write av-exec div0 int3 raise stack-overflow
//         stack-overflow-in-thread
// C++: throw throw-in-thread throw-in-std-thread (each thrown five calls
//      deep) throw-nested terminate abort pure-virtual eabort caught
//      cpp-names [plain] (procedure names with blanks in the call stack)
//      inlined (a fault in code the compiler copied into its callers)
//      throw-lines (a message of several lines, some beginning with ".",
//      that holds texts like "%date%"), throw-through-c (a callback throws
//      through the frames of optimised C code without frame pointers: an
//      interpreter that calls it through a table of handlers, nested)
//      stripped-dll (a callback faults under the frames of a library
//      without symbols: its exported procedure and an internal one)
// Threads: av-in-thread av-in-work-item twice eight-threads
//          deep-threads COUNT MINDEPTH [MAXDEPTH] (threads waiting at that
//          call depth, then a fault of the main thread)
//          throw-in-noexcept-thread av-in-native-thread (incidents that the
//          terminate handler and the unhandled-exception filter end)
//          exit-while-naming (the program ends right after a worker's
//          incident while other threads keep naming themselves)
// Handlers: crash-in-handler (registered handlers that fault and throw),
//          stuck-handler-in-thread (one that never returns, for a worker's
//          incident),
//          hidden (a hidden-exception handler hears of the exceptions the
//          program catches itself), hidden-async (once of a std::async
//          task's exception caught at its result; async-uncaught: not
//          caught there; async-rethrown: another thrown from that catch),
//          hidden-after-incident (and not of a
//          thread's exception that was an incident)
// Heap: heap-fault ROUTINE [thread] (a fault while the crashed thread holds
//         the C runtime heap's lock, in free, realloc or operator delete of
//         a block that is none, or right after the lock was taken:
//         "locked"; "process": the process heap's lock; in the main thread
//         or a worker)
// Exit: fault-at-exit (a static destructor faults as the program exits),
//         exit-during-report (main returns while a worker's incident is
//         still being handled)
// Inside the report: plugin-faults (a section and a header plug-in of the
//         program fault; another section reads the crashed thread's call
//         stack and the checksums), pipeline-fault (the handling itself faults while
//         the other threads are paused)
// Busy: busy-threads COUNT (COUNT incidents of worker threads, one after the
//         other, while threads allocate, print, load libraries and hold a
//         lock of their own, and the main thread allocates), busy-freeze
//         SECONDS (with faxor_example_freeze: the main thread allocates
//         without serving its messages among the same threads)
// Others: freeze (with faxor_example_freeze), trace (the report of another
//         process, trace-target, whose named threads wait at known call
//         depths), fail-fast, dll-main,
//         info, patches, addresses (where the failing procedures begin),
//         hooks (the framework's inner connections that are missing),
//         startup-time (how long the framework's start-up took)
// Repeating faults: timer-faults, posted-faults (the main thread faults
//         in a window's timer or in a message it posts to itself, again
//         while the first fault is handled), hidden-timer-faults (the timer
//         first faults while a hidden exception's report is made)
// Main-thread handlers: sync-main (the main thread faults), sync-serving (a
//         worker faults while the main thread serves its messages, having
//         taken none yet), sync-sending (while it takes only the messages
//         sent to it, inside SendMessage, with a window of its own;
//         sync-sending-windowless: without one), sync-waiting (while it waits
//         without serving them): where a handler that asks for the main
//         thread runs
//
// Everything the framework needs comes from linking it (CMake:
// faxor_embed(faxor_example crash_example_settings.txt)); the program only
// includes faxor/faxor.h for the few things it asks the framework itself.
#include <windows.h>
#include <malloc.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash_example_c.h"
#include "faxor/faxor.h"
#include "faxor/report/report_plugins.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 128 ? char(c) : '?';
  return out;
}

// A static initialiser of the program: the framework must be up already.
const bool frameworkUpFirst = FaxorStarted();

// ---- Failures.

// (noipa: the compiler would take the read through null for a call that
// never returns.)
__attribute__((noipa)) void ReadNowhere() {
  volatile int* nowhere = nullptr;
  Say("value " + std::to_string(*nowhere));
}
__attribute__((noinline)) void WriteNowhere() {
  volatile int* nowhere = reinterpret_cast<volatile int*>(0x10);
  *nowhere = 1;
}
__attribute__((noinline)) void CallNowhere() {
  using TProc = void (*)();
  volatile TProc proc = nullptr;
  proc();
}
__attribute__((noinline)) void DivideByZero() {
  int result = 1, zero = 0;
  asm volatile("cltd\n\tidivl %1" : "+a"(result) : "r"(zero) : "edx");
  Say("quotient " + std::to_string(result));
}
__attribute__((noinline)) int Recurse(int depth) {
  volatile char room[1024];
  room[0] = char(depth);
  return Recurse(depth + 1) + room[0];
}

}  // namespace

// A pure virtual call (the classes have external linkage, so that the
// compiler cannot know every override).
struct Base;
void CallPure(Base* object);
struct Base {
  Base() { CallPure(this); }
  virtual ~Base() = default;
  virtual void Pure() = 0;
};
// Called while only Base is constructed: the pure function's slot.
__attribute__((noinline)) void CallPure(Base* object) {
  asm volatile("" : "+r"(object));
  object->Pure();
}
struct Derived : Base {
  void Pure() override { Say("Derived::Pure"); }
};

namespace {

DWORD WINAPI FaultingThread(void*) {
  ReadNowhere();
  return 0;
}
DWORD WINAPI OverflowingThread(void*) {
  return DWORD(Recurse(0));
}

// The uncaught throws happen five calls deep: ThrowStep1 calls ThrowStep2
// ... ThrowStep5 throws (each does something after its call, and the
// compiler cannot tell that ThrowStep5 never returns, so that every call
// is a call with its return address inside its caller). What is thrown
// depends on where.
enum class TThrowPlace { main, thread, stdThread };
volatile int stepsReturned = 0;
__attribute__((noinline)) void ThrowStep5(TThrowPlace place) {
  if (stepsReturned < 0) return;
  if (place == TThrowPlace::main) throw std::runtime_error("uncaught in main");
  if (place == TThrowPlace::thread) throw std::logic_error("thrown in a thread");
  throw std::out_of_range("thrown in a std::thread");
}
__attribute__((noinline)) void ThrowStep4(TThrowPlace place) {
  ThrowStep5(place);
  stepsReturned = stepsReturned + 1;
}
__attribute__((noinline)) void ThrowStep3(TThrowPlace place) {
  ThrowStep4(place);
  stepsReturned = stepsReturned + 1;
}
__attribute__((noinline)) void ThrowStep2(TThrowPlace place) {
  ThrowStep3(place);
  stepsReturned = stepsReturned + 1;
}
__attribute__((noinline)) void ThrowStep1(TThrowPlace place) {
  ThrowStep2(place);
  stepsReturned = stepsReturned + 1;
}

DWORD WINAPI ThrowingThread(void*) {
  ThrowStep1(TThrowPlace::thread);
  return 0;
}
__attribute__((noinline)) void ThrowingStdThread() {
  ThrowStep1(TThrowPlace::stdThread);
  stepsReturned = stepsReturned + 1;
}

// A throw inside a procedure that lets nothing escape ends in the terminate
// handler, before the thread frame could see it.
__attribute__((noinline)) void ThrowLogicError(const char* what) { throw std::logic_error(what); }
// A message as programs write them: several lines, some that begin with a
// full stop (a mail's end mark), and texts that look like placeholders.
constexpr char kLinesMessage[] =
    "Import failed at 50%date% in %userappdata%\r\n.\r\n.a line that begins with a dot\r\n..and one with "
    "two\r\n%LF%end";

// stripped-dll: the stripped library calls this back three frames deep.
__attribute__((noinline)) int FaultingCallback(int value) {
  ReadNowhere();
  return value;
}
__attribute__((noinline)) void StrippedDll() {
  HMODULE library = LoadLibraryW(L"faxor_example_stripped.dll");
  using TRun = int (*)(int (*)(int));
  using TInner = void* (*)();
  const auto run = library ? reinterpret_cast<TRun>(GetProcAddress(library, "StrippedRun")) : nullptr;
  const auto inner = library ? reinterpret_cast<TInner>(GetProcAddress(library, "StrippedInner")) : nullptr;
  if (!run || !inner) {
    Say("cannot load faxor_example_stripped.dll");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "stripped: base %08lx run %08lx inner %08lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(library)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(run)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inner())));
  Say(text);
  Say("result " + std::to_string(run(FaultingCallback)));
}

// throw-through-c: the C interpreter's "call" operation calls this back.
constexpr int kThrowThroughCLine = __LINE__ + 2;
__attribute__((noinline)) int ThrowingCallback(int value) {
  if (value > 0) throw std::runtime_error("thrown through C frames");
  return value;
}
__attribute__((noinline)) void ThrowThroughC() {
  Say("lines: throw " + std::to_string(kThrowThroughCLine) + ", callback " + std::to_string(ExampleCallLine(0)) +
      ", handler " + std::to_string(ExampleCallLine(1)) + ", nest " + std::to_string(ExampleCallLine(2)) +
      ", interpret " + std::to_string(ExampleCallLine(3)) + ", run " + std::to_string(__LINE__ + 1));
  Say("result " + std::to_string(ExampleInterpret(ThrowingCallback, 1)));
}

DWORD WINAPI NoexceptThread(void*) noexcept {
  ThrowLogicError("thrown through noexcept");
  return 0;
}

// Waits for a thread and tells its exit code.
void SayExitCode(HANDLE thread) {
  if (!thread || WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) {
    Say("thread did not end");
    return;
  }
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  Say("thread exit code: " + std::to_string(int32_t(code)));
  CloseHandle(thread);
}

// Runs procedures in threads of their own and tells each one's exit code.
void RunThreads(LPTHREAD_START_ROUTINE proc, int count, HANDLE go = nullptr) {
  std::vector<HANDLE> threads;
  for (int i = 0; i < count; ++i) threads.push_back(CreateThread(nullptr, 0, proc, go, 0, nullptr));
  if (go) SetEvent(go);
  for (HANDLE thread : threads) SayExitCode(thread);
}

// A thread that the system starts without CreateThread (so without the
// framework's thread frame): what escapes it reaches the unhandled-exception
// filter.
void RunNativeThread(LPTHREAD_START_ROUTINE proc) {
  using TRtlCreateUserThread = LONG(WINAPI*)(HANDLE, void*, BOOLEAN, ULONG, SIZE_T, SIZE_T, LPTHREAD_START_ROUTINE,
                                             void*, HANDLE*, void*);
  auto create = reinterpret_cast<TRtlCreateUserThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlCreateUserThread")));
  HANDLE thread = nullptr;
  struct {
    HANDLE process, thread;
  } client{};
  if (!create || create(GetCurrentProcess(), nullptr, FALSE, 0, 0, 0, proc, nullptr, &thread, &client) < 0) {
    Say("cannot create a native thread");
    return;
  }
  SayExitCode(thread);
}

DWORD WINAPI FaultWhenGo(void* go) {
  WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
  ReadNowhere();
  return 0;
}

// cpp-names: a fault whose call stack names C++ procedures with blanks in
// them: a class-specific operator new, a vector with an allocator of the
// program (a template of two arguments), a call operator of a class
// template, all in an anonymous namespace. "cpp-names plain" shows the
// stack without relative addresses and lines.
template <typename T>
struct TFaultingAllocator {
  using value_type = T;
  TFaultingAllocator() = default;
  template <typename U>
  TFaultingAllocator(const TFaultingAllocator<U>&) {}
  __attribute__((noinline)) T* allocate(size_t count) {
    if (count < 1000) WriteNowhere();
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  bool operator==(const TFaultingAllocator&) const { return true; }
  bool operator!=(const TFaultingAllocator&) const { return false; }
};
struct TNamedNode {
  __attribute__((noinline)) static void* operator new(size_t size) {
    std::vector<int, TFaultingAllocator<int>> sizes;
    sizes.push_back(int(size));
    stepsReturned = stepsReturned + sizes.back();
    return ::operator new(size);
  }
  static void operator delete(void* p) { ::operator delete(p); }
  int value = 0;
};
template <typename T, typename U>
struct TStepper {
  __attribute__((noinline)) int operator()(int count) {
    TNamedNode* node = new TNamedNode;
    const int value = node->value + count + int(sizeof(T) + sizeof(U));
    delete node;
    stepsReturned = stepsReturned + 1;
    return value;
  }
};
void PlainStackLines(IFaxorException* report, bool&) {
  report->SetShowRelativeAddrs(false);
  report->SetShowRelativeLines(false);
}
__attribute__((noinline)) void CppNames(bool plain) {
  if (plain) AddExceptionHandler(PlainStackLines, stDontSync, epQuickFiltering);
  Say(std::to_string(TStepper<std::pair<int, char>, long>()(3)));
}

// inlined: a fault in an always-inline helper that a lambda calls, the
// lambda run through std::function: the compiler copies the helper into
// the lambda and the lambda into std::function's invoker, so the faulting
// instruction lies in the invoker. The case says the lines of the fault
// and of the helper's call first.
constexpr int kStoreLine = __LINE__ + 3;
__attribute__((always_inline)) inline void StoreThrough(volatile int* where, int value) {
  // The fault.
  *where = value;
}
__attribute__((noinline)) void RunStored(const std::function<void(int)>& work, int value) { work(value); }
__attribute__((noinline)) void Inlined() {
  volatile int* nowhere = reinterpret_cast<volatile int*>(0x10);
  constexpr int callLine = __LINE__ + 2;
  const std::function<void(int)> work = [nowhere](int value) {
    StoreThrough(nowhere, value + 1);
  };
  Say("fault at line " + std::to_string(kStoreLine) + ", helper called at line " + std::to_string(callLine));
  RunStored(work, int(stepsReturned));
}

// deep-threads: threads waiting at a chosen call depth in mixed code
// (direct and pointer calls, a callback through msvcrt's qsort every tenth
// level), then a fault of the main thread; it says the performance
// counter's value just before the fault (the report benchmark's start).
struct TDeep {
  int depth = 0;
  HANDLE ready = nullptr, never = nullptr;
};
int DeepLevel(TDeep& deep, int level);
int (*volatile deepNext)(TDeep&, int) = DeepLevel;
thread_local TDeep* sortDeep = nullptr;
thread_local int sortLevel = 0;
int CompareThenGoDeeper(const void* a, const void* b) {
  static_cast<void>(DeepLevel(*sortDeep, sortLevel + 1));
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}
__attribute__((noinline)) int DeepLevel(TDeep& deep, int level) {
  volatile char locals[64];
  locals[0] = char(level);
  if (level >= deep.depth) {
    SetEvent(deep.ready);
    WaitForSingleObject(deep.never, INFINITE);
    return locals[0];
  }
  if (level % 10 == 5) {
    int two[2] = {2, 1};
    sortDeep = &deep;
    sortLevel = level;
    std::qsort(two, 1 + 1, sizeof(int), CompareThenGoDeeper);  // one comparison, one deeper level
    return locals[0];
  }
  return (level % 2 ? deepNext(deep, level + 1) : DeepLevel(deep, level + 1)) + locals[0];
}
DWORD WINAPI DeepThread(void* parameter) { return DWORD(DeepLevel(*static_cast<TDeep*>(parameter), 0)); }

void DeepThreads(int count, int minDepth, int maxDepth) {
  static TDeep deeps[256];
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> ready;
  for (int i = 0; i < count && i < 256; ++i) {
    TDeep& d = deeps[i];
    d.depth = minDepth + (maxDepth > minDepth ? i * 7919 % (maxDepth - minDepth + 1) : 0);
    d.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d.never = never;
    ready.push_back(d.ready);
    const SIZE_T stack = SIZE_T(d.depth) * 256 + 256 * 1024;
    CreateThread(nullptr, stack, DeepThread, &d, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  }
  for (HANDLE h : ready) WaitForSingleObject(h, 60000);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  Say("fault at " + std::to_string(now.QuadPart));
  ReadNowhere();
}

// exit-while-naming: threads that keep naming themselves (the platform's
// naming notification) and reading their names, and a worker that faults;
// the program ends right after the worker's incident, while the others are
// inside the framework's thread bookkeeping.
LONG CALLBACK SwallowNaming(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                                 : EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI NamingThread(void*) {
  const char* name = "busy naming";
  const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), ULONG_PTR(-1), 0};
  for (;;) {
    RaiseException(0x406D1388, 0, 4, info);
    static_cast<void>(FaxorThreadName(GetCurrentThreadId()));
  }
}

void ExitWhileNaming() {
  // After the framework's own handler, which names the thread while it is up.
  AddVectoredExceptionHandler(0, SwallowNaming);
  for (int i = 0; i < 4; ++i) CloseHandle(CreateThread(nullptr, 0, NamingThread, nullptr, 0, nullptr));
  RunThreads(FaultingThread, 1);
}

HANDLE workItemStarted = nullptr;
DWORD WINAPI FaultingWorkItem(void*) {
  SetEvent(workItemStarted);
  WriteNowhere();
  return 0;
}

// An exception thrown while handling another, itself thrown while handling
// a first one: the report shows both as inner exceptions.
__attribute__((noinline)) void ThrowFirst() { throw std::runtime_error("first"); }
__attribute__((noinline)) void ThrowSecond() { throw std::logic_error("second"); }
__attribute__((noinline)) void ThrowThird() { throw std::out_of_range("third"); }

void ThrowNested() {
  try {
    ThrowFirst();
  } catch (...) {
    try {
      ThrowSecond();
    } catch (...) {
      ThrowThird();
    }
  }
}

// ---- Handlers of the program: two fail, the third still runs.

void FaultingHandler(IFaxorException*, bool&) {
  Say("handler 1 faults");
  *static_cast<volatile int*>(nullptr) = 1;
}

void ThrowingHandler(IFaxorException*, bool&) {
  Say("handler 2 throws");
  throw std::runtime_error("thrown by a handler");
}

void PlainHandler(IFaxorException* report, bool&) {
  Say("handler 3 sees " + Narrow(report->GetExceptClass()));
}

// ---- A handler that asks for the main thread.

DWORD mainThreadId = 0;

void MainThreadHandler(IFaxorException*, bool&) {
  Say(GetCurrentThreadId() == mainThreadId ? "main-thread handler ran in the main thread"
                                           : "main-thread handler ran in another thread");
}

BOOL CALLBACK CountWindow(HWND, LPARAM count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

DWORD WINAPI LateFaultingThread(void*) {
  Sleep(200);
  ReadNowhere();
  return 0;
}

// A window whose thread answers nothing until the faulting worker has ended.
struct THungWindow {
  HANDLE made, worker;
  HWND window;
};
DWORD WINAPI HungWindowThread(void* parameter) {
  auto* hung = static_cast<THungWindow*>(parameter);
  hung->window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  SetEvent(hung->made);
  WaitForSingleObject(hung->worker, 60000);
  DestroyWindow(hung->window);
  return 0;
}

void SyncHandlers(const std::string& how) {
  mainThreadId = GetCurrentThreadId();
  // A console program gets no window of the framework at start-up, but
  // when it registers a handler that wants the main thread.
  int windows = 0;
  EnumThreadWindows(mainThreadId, CountWindow, reinterpret_cast<LPARAM>(&windows));
  Say("main thread windows: " + std::to_string(windows));
  AddExceptionHandler(MainThreadHandler, stTrySyncCallAlways, epMainPhase);
  if (how == "main") ReadNowhere();
  HANDLE worker = CreateThread(nullptr, 0, LateFaultingThread, nullptr, CREATE_SUSPENDED, nullptr);
  if (how == "serving") {
    ResumeThread(worker);
    MSG msg;
    while (MsgWaitForMultipleObjects(1, &worker, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  } else if (how == "sending" || how == "sending-windowless") {
    // The main thread (with a window of its own, or none) takes only the
    // messages sent to it while it waits inside SendMessage for a thread
    // that does not answer until the worker's incident is over.
    HWND own = how == "sending" ? CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                                  nullptr, nullptr)
                                : nullptr;
    THungWindow hung{CreateEventW(nullptr, TRUE, FALSE, nullptr), worker, nullptr};
    HANDLE hungThread = CreateThread(nullptr, 0, HungWindowThread, &hung, 0, nullptr);
    WaitForSingleObject(hung.made, 10000);
    ResumeThread(worker);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(hung.window, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
    WaitForSingleObject(hungThread, 60000);
    CloseHandle(hungThread);
    CloseHandle(hung.made);
    if (own) DestroyWindow(own);
  } else {
    ResumeThread(worker);
  }
  SayExitCode(worker);
}

void CrashInHandler() {
  AddExceptionHandler(FaultingHandler);
  AddExceptionHandler(ThrowingHandler);
  AddExceptionHandler(PlainHandler);
  ReadNowhere();
}

// A handler of the program that never returns (it waits for something
// that never comes): the handling of a worker's incident stalls in it; a
// second worker's incident comes while it is still stuck.
void StuckHandler(IFaxorException*, bool&) {
  Say("handler waits for ever");
  Sleep(INFINITE);
}
void StuckHandlerInThread() {
  AddExceptionHandler(StuckHandler);
  RunThreads(FaultingThread, 1);
  RunThreads(FaultingThread, 1);
}

// ---- Faults inside the report.

__attribute__((noinline)) std::u16string FaultingSection(IFaxorException*) {
  *static_cast<volatile int*>(nullptr) = 1;
  return u"never";
}
__attribute__((noinline)) std::u16string FaultingLine(IFaxorException*) {
  *static_cast<volatile int*>(reinterpret_cast<int*>(0x20)) = 1;
  return u"never";
}
std::u16string FineLine(IFaxorException*) { return u"fine"; }

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A section of the program's own that reads the crashed thread's call stack
// and the checksums from the report it is written for.
std::u16string StackSection(IFaxorException* report) {
  const TStackTrace stack = report->GetCallstack(0);
  char crcs[64];
  std::snprintf(crcs, sizeof crcs, "$%08x, $%08x", static_cast<unsigned>(report->GetCallstackCrc(0)),
                static_cast<unsigned>(report->GetCallstackCrc(1)));
  std::u16string text = u"frames: " + Wide(std::to_string(stack.size()));
  if (!stack.empty()) text += u"\r\nfirst frame: " + stack[0].FunctionName;
  return text + u"\r\ncrc: " + Wide(crcs);
}

void PluginFaults() {
  // The example's settings name these after the built-in lists.
  RegisterBugReportPlugin(u"example stack", u"what the report tells a plug-in", StackSection, true);
  RegisterBugReportPlugin(u"example section", u"a section that faults", FaultingSection, true);
  RegisterBugReportPlugin(u"example line", u"a header line that faults", FaultingLine, false);
  RegisterBugReportPlugin(u"example fine line", u"a header line", FineLine, false);
  ReadNowhere();
}

// The handling itself faults right after it has paused the other threads
// (a fault of the framework's own: the completion's start is made to fault
// once). A ticker thread that serves its messages is paused meanwhile; it
// must run again afterwards, and a second incident must be handled as usual.
std::atomic<int> ticks{0};
std::atomic<bool> tickerStop{false};
DWORD WINAPI Ticker(void*) {
  while (!tickerStop) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);  // where a paused thread waits
    ++ticks;
    Sleep(5);
  }
  return 0;
}
void (*realStartCompletion)(TIFaxorException&) = nullptr;
std::atomic<bool> faultOnce{true};
void FaultingStartCompletion(TIFaxorException& report) {
  if (realStartCompletion) realStartCompletion(report);
  if (faultOnce.exchange(false)) *static_cast<volatile int*>(nullptr) = 1;
}
void PauseForThisIncident(IFaxorException* report, bool&) { report->SetSuspendThreads(true); }

void PipelineFault() {
  AddExceptionHandler(PauseForThisIncident, stDontSync, epQuickFiltering);
  realStartCompletion = PipelineHooks().startCompletion;
  PipelineHooks().startCompletion = FaultingStartCompletion;
  HANDLE ticker = CreateThread(nullptr, 0, Ticker, nullptr, 0, nullptr);
  Sleep(100);
  RunThreads(FaultingThread, 1);  // the handling faults
  const int before = ticks;
  Sleep(500);
  Say(ticks > before ? "ticker runs again" : "ticker still paused");
  RunThreads(FaultingThread, 1);  // handled as usual
  tickerStop = true;
  WaitForSingleObject(ticker, 5000);
  CloseHandle(ticker);
}

// ---- Busy threads while incidents are reported.

std::atomic<bool> busyStop{false};

void NameThisThread(const char* name) {
  const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), ULONG_PTR(-1), 0};
  RaiseException(0x406D1388, 0, 4, info);
}

// Allocates and frees blocks of changing sizes (the heap's lock is taken
// all the time).
__attribute__((noinline)) unsigned AllocateSome(unsigned seed, std::vector<std::unique_ptr<char[]>>& keep) {
  for (int i = 0; i < 64; ++i) {
    seed = seed * 1103515245u + 12345u;
    keep[seed % keep.size()].reset(new char[16 + (seed >> 8) % 4096]);
    std::string grown;
    for (int j = 0; j < 8; ++j) grown += std::to_string(seed + j);
  }
  return seed;
}
DWORD WINAPI Allocator(void* name) {
  NameThisThread(static_cast<const char*>(name));
  std::vector<std::unique_ptr<char[]>> keep(64);
  unsigned seed = GetCurrentThreadId();
  while (!busyStop) seed = AllocateSome(seed, keep);
  return 0;
}
DWORD WINAPI Printer(void*) {
  NameThisThread("example printer");
  FILE* nowhere = std::fopen("NUL", "w");
  for (unsigned i = 0; !busyStop; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%u %.3f %s", i, i * 0.5, "printed");
    if (nowhere) std::fprintf(nowhere, "%s\n", line);
  }
  if (nowhere) std::fclose(nowhere);
  return 0;
}
DWORD WINAPI Loader(void*) {
  NameThisThread("example loader");
  while (!busyStop) {
    if (HMODULE library = LoadLibraryW(L"msimg32.dll")) FreeLibrary(library);
    Sleep(1);
  }
  return 0;
}
CRITICAL_SECTION ownLock;
DWORD WINAPI Locker(void*) {
  NameThisThread("example locker");
  while (!busyStop) {
    EnterCriticalSection(&ownLock);
    volatile unsigned spin = 0;
    for (int i = 0; i < 1000; ++i) spin = spin + i;
    LeaveCriticalSection(&ownLock);
  }
  return 0;
}

std::vector<HANDLE> StartBusyThreads() {
  InitializeCriticalSection(&ownLock);
  std::vector<HANDLE> busy = {
      CreateThread(nullptr, 0, Allocator, const_cast<char*>("example allocator 1"), 0, nullptr),
      CreateThread(nullptr, 0, Allocator, const_cast<char*>("example allocator 2"), 0, nullptr),
      CreateThread(nullptr, 0, Printer, nullptr, 0, nullptr),
      CreateThread(nullptr, 0, Loader, nullptr, 0, nullptr),
      CreateThread(nullptr, 0, Locker, nullptr, 0, nullptr),
  };
  Sleep(200);
  return busy;
}

void StopBusyThreads(std::vector<HANDLE>& busy) {
  busyStop = true;
  WaitForMultipleObjects(DWORD(busy.size()), busy.data(), TRUE, 10000);
  for (HANDLE h : busy) CloseHandle(h);
  busy.clear();
}

void BusyThreads(int count) {
  std::vector<HANDLE> busy = StartBusyThreads();
  std::vector<std::unique_ptr<char[]>> keep(64);
  unsigned seed = 1;
  int ended = 0;
  for (int i = 0; i < count; ++i) {
    HANDLE worker = CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
    // The main thread allocates while the incident is handled: the report
    // reads it in the middle of that.
    const DWORD start = GetTickCount();
    while (worker && WaitForSingleObject(worker, 0) == WAIT_TIMEOUT && GetTickCount() - start < 120000)
      seed = AllocateSome(seed, keep);
    DWORD code = 0;
    if (worker && GetExitCodeThread(worker, &code) && code != STILL_ACTIVE) ++ended;
    if (worker) CloseHandle(worker);
  }
  StopBusyThreads(busy);
  Say("busy incidents: " + std::to_string(ended) + " of " + std::to_string(count));
}

// busy-freeze: the main thread allocates without serving its messages for
// the given seconds while the busy threads run; the freeze watch (the
// freeze example's, 2 s) reports it again and again meanwhile.
std::atomic<int> freezeReportsBegun{0}, freezeReportsComplete{0};
void CountFreezeReportBegun(IFaxorException*, bool&) { ++freezeReportsBegun; }
void CountFreezeReportComplete(IFaxorException*, bool&) { ++freezeReportsComplete; }

void BusyFreeze(int seconds) {
  AddExceptionHandler(CountFreezeReportBegun, stDontSync, epQuickFiltering);
  AddExceptionHandler(CountFreezeReportComplete, stDontSync, epCompleteReport);
  std::vector<HANDLE> busy = StartBusyThreads();
  std::vector<std::unique_ptr<char[]>> keep(64);
  unsigned seed = 1;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < DWORD(seconds) * 1000) seed = AllocateSome(seed, keep);
  // Awake again: the main thread answers the freeze watch, and a report
  // still in progress completes while the busy threads still run (and
  // before the program ends under it), however long it takes on a loaded
  // machine.
  for (const DWORD awake = GetTickCount(); GetTickCount() - awake < 150000;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetTickCount() - awake >= 5000 && freezeReportsComplete.load() >= freezeReportsBegun.load()) break;
    Sleep(20);
  }
  StopBusyThreads(busy);
  Say("woke up");
}

// ---- The trace case: this program as the other process.

// trace-target: threads named "waiter at depth N" that wait N calls deep,
// each level a procedure of its own (WaitAtLevel<0> calls WaitAtLevel<1>
// and so on), while the main thread waits in TraceTarget.
constexpr int kDeepestWait = 14;
const int kWaiterDepths[] = {3, 8, kDeepestWait};

template <int Level>
__attribute__((noinline)) int WaitAtLevel(TDeep& deep) {
  volatile char locals[32];
  locals[0] = char(Level);
  if constexpr (Level < kDeepestWait) {
    if (Level < deep.depth) return WaitAtLevel<Level + 1>(deep) + locals[0];
  }
  SetEvent(deep.ready);
  WaitForSingleObject(deep.never, INFINITE);
  return locals[0];
}

DWORD WINAPI NamedWaiter(void* parameter) {
  auto& deep = *static_cast<TDeep*>(parameter);
  const std::string name = "waiter at depth " + std::to_string(deep.depth);
  NameThisThread(name.c_str());
  return DWORD(WaitAtLevel<0>(deep));
}

__attribute__((noinline)) void TraceTarget() {
  static TDeep waiters[std::size(kWaiterDepths)];
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (size_t i = 0; i < std::size(kWaiterDepths); ++i) {
    waiters[i].depth = kWaiterDepths[i];
    waiters[i].ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    waiters[i].never = never;
    CloseHandle(CreateThread(nullptr, 0, NamedWaiter, &waiters[i], 0, nullptr));
  }
  for (const TDeep& waiter : waiters) WaitForSingleObject(waiter.ready, 10000);
  WaitForSingleObject(never, 60000);
}

using TTrace = DWORD(WINAPI*)(DWORD);

std::string TraceThrough(HANDLE process, uintptr_t entry, DWORD claimedSize, DWORD mappingSize) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, mappingSize,
                                      L"zelTraceProcessMap");
  if (!mapping) return "no mapping";
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::memset(view, 'x', mappingSize);
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(entry),
                                     reinterpret_cast<void*>(uintptr_t(claimedSize)), 0, nullptr);
  std::string text;
  if (thread && WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0)
    text.assign(view, strnlen(view, mappingSize));
  else
    text = "no answer";
  if (thread) CloseHandle(thread);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return text;
}

int Trace() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" trace-target";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    Say("cannot start the traced process");
    return 3;
  }
  WaitForInputIdle(child.hProcess, 2000);
  Sleep(500);  // the target's start-up
  // The entry in the other process: its executable's base plus the RVA.
  HMODULE modules[1];
  DWORD needed = 0;
  uintptr_t entry = 0;
  for (int i = 0; i < 50 && !entry; ++i) {
    if (EnumProcessModules(child.hProcess, modules, sizeof modules, &needed) && needed >= sizeof modules[0]) {
      const auto own = reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandleW(nullptr), "zelTraceProcess"));
      entry = own - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)) + reinterpret_cast<uintptr_t>(modules[0]);
    } else {
      Sleep(100);
    }
  }
  if (!entry) {
    Say("no entry");
  } else {
    const std::string small = TraceThrough(child.hProcess, entry, 64, 4096);
    Say("trace 64: " + std::to_string(small.size()) + " bytes: " + small.substr(0, small.find('\r')));
    // The other side claims more room than its mapping has.
    const std::string claimed = TraceThrough(child.hProcess, entry, 1000000, 4096);
    Say("trace claimed 1000000 of 4096: " + std::to_string(claimed.size()) + " bytes");
    // With room enough: the whole report.
    const DWORD room = 4 << 20;
    const std::string full = TraceThrough(child.hProcess, entry, room, room);
    Say("full trace: " + std::to_string(full.size()) + " bytes");
    std::string lines;  // (the console adds its own CR to each line end)
    for (char c : full)
      if (c != '\r') lines += c;
    Say(lines);
    Say("end of the full trace");
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    Say(code == STILL_ACTIVE ? "traced process alive" : "traced process ended");
  }
  TerminateProcess(child.hProcess, 0);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return 0;
}

// ---- Hidden exceptions: exceptions the program catches itself.

}  // namespace

// An exception class of the program's own, not derived from std::exception.
struct ParseError {
  int line;
};

namespace {

void OnHiddenException(IFaxorException* report, bool& handled) {
  Say("hidden: " + Narrow(report->GetExceptClass()) + ": " + Narrow(report->GetExceptMessage()) +
      (handled ? "" : " (not handled)"));
}

__attribute__((noinline)) void ThrowParseError(int line) { throw ParseError{line}; }

// Three exceptions of different classes, each caught by the program: the
// handler hears of each once, when its handling ends (the third only in
// the outer block, after a rethrow). Once the handler is removed, a caught
// exception is heard of no more.
void Hidden() {
  AddHiddenExceptionHandler(OnHiddenException);
  try {
    throw std::runtime_error("first of three");
  } catch (const std::exception& e) {
    Say(std::string("caught: ") + e.what());
  }
  try {
    ThrowLogicError("second of three");
  } catch (const std::logic_error& e) {
    Say(std::string("caught: ") + e.what());
  }
  try {
    try {
      ThrowParseError(3);
    } catch (...) {
      Say("rethrowing");
      throw;
    }
  } catch (const ParseError& e) {
    Say("caught: parse error in line " + std::to_string(e.line));
  }
  RemoveHiddenExceptionHandler(OnHiddenException);
  try {
    throw std::out_of_range("after the handler went");
  } catch (const std::exception& e) {
    Say(std::string("caught: ") + e.what());
  }
}

// ---- Faults that repeat while the first is handled: the main thread's
// timer or a message it posts to itself faults every time it comes, and
// the main thread serves its messages while it waits for the report of the
// first fault. The first report comes out whole and is saved.

constexpr UINT kFaultMessage = WM_APP + 7;

LRESULT CALLBACK FaultingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) ReadNowhere();
  if (message == kFaultMessage) {
    PostMessageW(window, kFaultMessage, 0, 0);  // again, whatever happens to this one
    ReadNowhere();
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeFaultingWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = FaultingWindow;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"FaxorExampleFaulting";
  RegisterClassW(&windowClass);
  return CreateWindowW(L"FaxorExampleFaulting", L"", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                       nullptr);
}

void ServeMessages() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void SlowHiddenHandler(IFaxorException* report, bool&) {
  Say("hidden: " + Narrow(report->GetExceptClass()));
  Sleep(1500);  // the main thread serves its messages meanwhile
}

// how: "timer" (a window timer every 30 ms), "posted" (a message posted
// again by its own handler), "hidden" (the timer, first met while a hidden
// exception's report is made).
void RepeatingFaults(const std::string& how) {
  HWND window = MakeFaultingWindow();
  if (how == "posted") {
    PostMessageW(window, kFaultMessage, 0, 0);
  } else if (how == "hidden") {
    AddHiddenExceptionHandler(SlowHiddenHandler);
    SetTimer(window, 1, 30, nullptr);
    try {
      throw std::runtime_error("caught while the timer runs");
    } catch (const std::exception& e) {
      Say(std::string("caught: ") + e.what());
    }
  } else {
    SetTimer(window, 1, 30, nullptr);
  }
  ServeMessages();
}

// ---- Faults inside the heap: the crashed thread holds the heap's lock (as
// a fault part way through malloc or free of a corrupted heap leaves it),
// and the routine faults on a block that is none (its header unreadable).

std::string gHeapRoutine;

// The block freed is none on purpose: the compiler's warning about it is
// this case's point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
__attribute__((noinline)) void HeapFault(const std::string& routine) {
  void* bad = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS)) + 64;
  HANDLE heap = routine == "process" ? GetProcessHeap() : reinterpret_cast<HANDLE>(_get_heap_handle());
  HeapLock(heap);
  if (routine == "free") {
    free(bad);
  } else if (routine == "realloc") {
    bad = realloc(bad, 100);
  } else if (routine == "delete") {
    operator delete(bad);
  } else {  // "locked", "process": a fault of the program's own with the lock held
    ReadNowhere();
  }
  HeapUnlock(heap);
  Say("no fault in " + routine);
}
#pragma GCC diagnostic pop

DWORD WINAPI HeapFaultThread(void*) {
  HeapFault(gHeapRoutine);
  return 0;
}

// ---- Reports while the program exits.

// A static object whose destructor faults: the incident comes while the
// program's exit runs the static destructors (holding the runtime's exit
// lock).
struct TFaultsAtExit {
  ~TFaultsAtExit() {
    Say("static destructor runs");
    ReadNowhere();
  }
};
void FaultAtExit() {
  static TFaultsAtExit object;
  (void)object;
}

// A worker's incident whose handling outlasts main: a post-processing
// handler of the program takes eleven seconds, and main returns meanwhile.
void SlowPostProcessing(IFaxorException*, bool&) {
  Sleep(11000);
  Say("post-processing handler done");
}
void ExitDuringReport() {
  AddExceptionHandler(SlowPostProcessing, stDontSync, epPostProcessing);
  CloseHandle(CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr));
  Sleep(1000);  // the worker's incident is in hand now
}

// An exception of a std::async task, caught where the result is taken: the
// handler hears of it once, at the program's own catch (not at the end of
// the runtime's catch that carries it over to the waiting thread).
void HiddenAsync() {
  AddHiddenExceptionHandler(OnHiddenException);
  std::future<int> result = std::async(std::launch::async, [] {
    ThrowLogicError("thrown in an async task");
    return 0;
  });
  try {
    Say("result " + std::to_string(result.get()));
  } catch (const std::exception& e) {
    Say(std::string("caught: ") + e.what());
  }
  RemoveHiddenExceptionHandler(OnHiddenException);
}

// A std::async task's exception that the main thread does not catch at
// the task's result: the main thread met it in AsyncUncaught, the task
// raised it in AsyncTask on a stack of its own.
__attribute__((noinline)) int AsyncTask() {
  ThrowLogicError("thrown in an async task, not caught");
  return 0;
}
__attribute__((noinline)) void AsyncUncaught() {
  std::future<int> result = std::async(std::launch::async, AsyncTask);
  Say("result " + std::to_string(result.get()));
}
// async-rethrown: the main thread catches the task's exception and throws
// one of its own from the catch block, which nobody catches.
__attribute__((noinline)) void AsyncRethrown() {
  std::future<int> result = std::async(std::launch::async, AsyncTask);
  try {
    Say("result " + std::to_string(result.get()));
  } catch (const std::exception&) {
    throw std::runtime_error("the task failed");
  }
}

// A thread's exception that nobody catches is an incident: the thread frame
// catches it and reports it, and the end of that catch is not a hidden
// exception as well. What the program catches afterwards still is.
void HiddenAfterIncident() {
  AddHiddenExceptionHandler(OnHiddenException);
  RunThreads(ThrowingThread, 1);
  try {
    throw std::runtime_error("after the incident");
  } catch (const std::exception& e) {
    Say(std::string("caught: ") + e.what());
  }
  RemoveHiddenExceptionHandler(OnHiddenException);
}

// ---- Information about the framework in this process.

// The emergency reserve: 4 MB reservations without access.
void SayReserve() {
  int reserved = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (const char* at = nullptr; VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi;
       at = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_RESERVE && mbi.AllocationProtect == PAGE_NOACCESS && mbi.BaseAddress == mbi.AllocationBase &&
        mbi.RegionSize == 4 * 1024 * 1024)
      ++reserved;
    if (static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize < at) break;
  }
  Say("reserved 4 MB regions: " + std::to_string(reserved));
}

void Info() {
  // The handling thread names itself when it starts: give it the moment.
  std::u16string handlingName;
  for (int i = 0; i < 100; ++i) {
    handlingName = FaxorThreadName(FaxorHandlingThreadId());
    if (handlingName.rfind(u"Faxor", 0) == 0) break;
    Sleep(50);
  }
  Say(std::string("framework up before static initialisers: ") + (frameworkUpFirst ? "yes" : "no"));
  Say(std::string("hooks installed: ") + (FaxorHooksInstalled() ? "yes" : "no"));
  Say("handling thread: " + Narrow(handlingName));
  Say(std::string("heap locks known: ") + (HeapLocksKnown() ? "yes" : "no"));
  SayReserve();

  // A thread that cannot be created: the system's error stays.
  SetLastError(0);
  HANDLE none = CreateThread(nullptr, 0x7FF00000, FaultingThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  const DWORD error = GetLastError();
  Say(none ? "impossible thread created" : "failed thread creation keeps its error: " + std::to_string(error));
  if (none) CloseHandle(none);

  // The thread-naming notification names a thread.
  const char* name = "example main";
  const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), ULONG_PTR(-1), 0};
  RaiseException(0x406D1388, 0, 4, info);
  Say("main thread: " + Narrow(FaxorThreadName(GetCurrentThreadId())));
}

// Every patch holds its new bytes now and its old bytes after the shutdown.
void Patches() {
  const std::vector<FaxorPatch> patches = FaxorPatches();
  int applied = 0, restored = 0;
  for (const auto& patch : patches)
    if (std::memcmp(patch.address, patch.current.data(), patch.current.size()) == 0) ++applied;
  FaxorShutdown();
  for (const auto& patch : patches)
    if (std::memcmp(patch.address, patch.previous.data(), patch.previous.size()) == 0) ++restored;
  Say("patches: " + std::to_string(patches.size()) + ", applied " + std::to_string(applied) + ", restored " +
      std::to_string(restored));
  Say(std::string("hooks installed after shutdown: ") + (FaxorHooksInstalled() ? "yes" : "no"));
}

}  // namespace

// The framework's own messages (such as the corrupt-file text) come here
// from the very start instead of a message box.
FAXOR_MESSAGE_SINK void FaxorMessageSink(const char* caption, const char* text) {
  Say(std::string("Faxor message [") + caption + "]: " + text);
}

int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  // Tests shorten the time after which a handling that shows no sign of
  // life ends a program whose incident cannot continue.
  if (const char* limit = std::getenv("FAXOR_EXAMPLE_STALL_LIMIT")) SetHandlingStallLimit(DWORD(std::atoi(limit)));
  Say("case " + word);
  // (The line after the call keeps the compiler from sharing this call with
  // the other cases that end in one: the line tables would give the shared
  // call to one of them.)
  if (word == "av-read") {
    ReadNowhere();
    Say("no fault in av-read");
  }
  else if (word == "av-write") WriteNowhere();
  else if (word == "av-exec") CallNowhere();
  else if (word == "div0") DivideByZero();
  else if (word == "int3") asm volatile("int3");
  else if (word == "raise") RaiseException(0xE0001234, 0, 0, nullptr);
  else if (word == "stack-overflow") Say(std::to_string(Recurse(0)));
  else if (word == "stack-overflow-in-thread") RunThreads(OverflowingThread, 1);
  else if (word == "cpp-names") CppNames(argc > 2 && std::string(argv[2]) == "plain");
  else if (word == "inlined") Inlined();
  else if (word == "throw") ThrowStep1(TThrowPlace::main);
  else if (word == "throw-lines") ThrowLogicError(kLinesMessage);
  else if (word == "throw-through-c") ThrowThroughC();
  else if (word == "stripped-dll") StrippedDll();
  else if (word == "throw-in-thread") RunThreads(ThrowingThread, 1);
  else if (word == "throw-in-std-thread") {
    std::thread thread(ThrowingStdThread);
    thread.join();
    Say("std::thread joined");
  } else if (word == "av-in-thread") RunThreads(FaultingThread, 1);
  else if (word == "throw-in-noexcept-thread") RunThreads(NoexceptThread, 1);
  else if (word == "av-in-native-thread") RunNativeThread(FaultingThread);
  else if (word == "exit-while-naming") ExitWhileNaming();
  else if (word == "av-in-work-item") {
    workItemStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!QueueUserWorkItem(FaultingWorkItem, nullptr, WT_EXECUTEDEFAULT)) Say("cannot queue");
    WaitForSingleObject(workItemStarted, 10000);
    Sleep(3000);  // the incident is handled in the meantime
    Say("work item done");
  } else if (word == "terminate") std::terminate();
  else if (word == "abort") std::abort();
  else if (word == "pure-virtual") Derived derived;
  else if (word == "eabort") throw EAbort(u"silently ended");
  else if (word == "caught") {
    try {
      throw std::runtime_error("caught by the program");
    } catch (const std::exception& e) {
      Say(std::string("caught: ") + e.what());
    }
  } else if (word == "twice") {
    RunThreads(FaultingThread, 1);
    SayReserve();  // taken again after the incident
    RunThreads(FaultingThread, 1);
    SayReserve();
  } else if (word == "eight-threads") {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RunThreads(FaultWhenGo, 8, go);
  } else if (word == "throw-nested") {
    ThrowNested();
  } else if (word == "hidden") {
    Hidden();
  } else if (word == "heap-fault") {
    // heap-fault ROUTINE [thread]
    gHeapRoutine = argc > 2 ? argv[2] : "locked";
    // (The program has run a moment: the framework's own threads are made.
    // A thread that is being made takes the loader lock and then wants the
    // process heap; with that heap held by the crashed thread, whose report
    // needs the loader lock, neither goes on, and the stall watch ends the
    // program without its report.)
    Sleep(300);
    if (argc > 3 && std::string(argv[3]) == "thread") {
      RunThreads(HeapFaultThread, 1);
    } else {
      HeapFault(gHeapRoutine);
    }
  } else if (word == "fault-at-exit") {
    FaultAtExit();
  } else if (word == "exit-during-report") {
    ExitDuringReport();
  } else if (word == "hidden-async") {
    HiddenAsync();
  } else if (word == "async-uncaught") {
    AsyncUncaught();
  } else if (word == "async-rethrown") {
    AsyncRethrown();
  } else if (word == "hidden-after-incident") {
    HiddenAfterIncident();
  } else if (word == "crash-in-handler") {
    CrashInHandler();
  } else if (word == "stuck-handler-in-thread") {
    StuckHandlerInThread();
  } else if (word == "plugin-faults") {
    PluginFaults();
  } else if (word == "pipeline-fault") {
    PipelineFault();
  } else if (word == "busy-threads") {
    BusyThreads(argc > 2 ? std::atoi(argv[2]) : 10);
  } else if (word == "busy-freeze") {
    BusyFreeze(argc > 2 ? std::atoi(argv[2]) : 10);
  } else if (word == "freeze") {
    Sleep(7000);  // the main thread answers no messages meanwhile
    Say("woke up");
  } else if (word == "trace") return Trace();
  else if (word == "trace-target") TraceTarget();
  else if (word == "fail-fast") RaiseFailFastException(nullptr, nullptr, 0);
  else if (word == "dll-main") {
    HMODULE library = LoadLibraryW(L"faxor_example_dll.dll");
    Say(library ? "library loaded" : "library not loaded: error " + std::to_string(GetLastError()));
  } else if (word == "hooks") {
    // The framework's self-test: every inner connection is made at start-up.
    const std::vector<std::string> missing = FaxorUnconnectedHooks();
    for (const std::string& name : missing) Say("unconnected: " + name);
    if (missing.empty()) Say("all hooks connected");
  } else if (word == "startup-time") {
    char line[64];
    std::snprintf(line, sizeof line, "framework start-up: %.3f ms", FaxorStartupMs());
    Say(line);
  } else if (word == "sync-main" || word == "sync-serving" || word == "sync-sending" ||
             word == "sync-sending-windowless" || word == "sync-waiting") {
    SyncHandlers(word.substr(5));
  } else if (word == "timer-faults" || word == "posted-faults" || word == "hidden-timer-faults") {
    RepeatingFaults(word.substr(0, word.find('-')));
  } else if (word == "addresses") {
    char line[64];
    std::snprintf(line, sizeof line, "ReadNowhere %08x", unsigned(reinterpret_cast<uintptr_t>(&ReadNowhere)));
    Say(line);
  } else if (word == "deep-threads") {
    // deep-threads COUNT MINDEPTH [MAXDEPTH]
    const int count = argc > 2 ? std::atoi(argv[2]) : 10;
    const int minDepth = argc > 3 ? std::atoi(argv[3]) : 20;
    DeepThreads(count, minDepth, argc > 4 ? std::atoi(argv[4]) : minDepth);
  } else if (word == "info") Info();
  else if (word == "patches") Patches();
  else {
    Say("unknown case");
    return 3;
  }
  Say("end of case " + word);
  return 0;
}
