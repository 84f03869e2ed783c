// Shared by the generated units of the stack-walk accuracy program and its
// DLL (and, the part outside __cplusplus, by its C unit).
#pragma once

#define NOINLINE __attribute__((noinline, noclone))
#define INLINE_ALWAYS __attribute__((always_inline)) inline

// How the walk's last function waits.
enum {
  kWaitEvent,    // through Ctx::Wait (WaitForSingleObject in the main unit)
  kWaitSleep,    // Sleep(INFINITE) in the function itself
  kWaitSingle,   // WaitForSingleObject in the function itself
  kWaitMessage,  // GetMessage in the function itself (the thread has a message queue)
  kWaitSection,  // EnterCriticalSection on a section that the main thread holds
  kWaitThrow,    // no wait: a C++ throw that nobody catches (C suite, the run "throw ID")
};

#ifdef __cplusplus
struct Ctx;
struct Base {
  virtual ~Base() = default;
  virtual int Run(Ctx& c) = 0;
};

// One walk: the edge to take at each level (-1: stop here and wait). A walk
// that takes a timer edge goes on in a thread of the system's pool (its
// second stack) while its own thread waits in Timed.
struct Ctx {
  const int* path = nullptr;
  int level = 0;
  int (*const* fn)(Ctx&) = nullptr;
  Base* const* obj = nullptr;
  int wait = kWaitEvent;
  int stack = 0;                    // the stack the walk is on now
  void* ready[2] = {};              // events: the walk waits on that stack
  unsigned long tid[2] = {};        // the stacks' threads
  void* thread[2] = {};
  void* never = nullptr;            // an event nobody sets
  void* section = nullptr;          // CRITICAL_SECTION held by the main thread
  int timerTarget = 0;
  int Next() { return path[level++]; }
  void Wait();
};

// What the C suite's throws throw.
struct Thrown {
  int level;
};

int Sorted(Ctx& c, int target);
int Enumerated(Ctx& c, int target);
int Timed(Ctx& c, int target);

extern "C" {
#endif

// The C suite: the C code sees a walk's Ctx through these (main unit), and
// calls the suite's C++ functions (G) and C functions (C) through tables.
struct Ctx;
int CtxNext(struct Ctx* c);
int CtxWaitKind(struct Ctx* c);
void CtxReady(struct Ctx* c);         // sets the walk's event: it waits now
void* CtxNever(struct Ctx* c);
void* CtxSection(struct Ctx* c);
void CtxWait(struct Ctx* c);          // Ctx::Wait
__attribute__((cold)) void CtxNote(struct Ctx* c);  // makes a path unlikely: its code goes to the split part
extern int (*const kGFunctions[])(struct Ctx*);
extern int (*const kCFunctions[])(struct Ctx*);

#ifdef __cplusplus
}
#endif
