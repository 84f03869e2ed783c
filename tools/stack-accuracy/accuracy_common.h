// Shared by the generated units of the stack-walk accuracy program and its
// DLL.
#pragma once

#define NOINLINE __attribute__((noinline, noclone))
#define INLINE_ALWAYS __attribute__((always_inline)) inline

struct Ctx;
struct Base {
  virtual ~Base() = default;
  virtual int Run(Ctx& c) = 0;
};

// How the walk's last function waits.
enum : int {
  kWaitEvent,    // through Ctx::Wait (WaitForSingleObject in the main unit)
  kWaitSleep,    // Sleep(INFINITE) in the function itself
  kWaitSingle,   // WaitForSingleObject in the function itself
  kWaitMessage,  // GetMessage in the function itself (the thread has a message queue)
  kWaitSection,  // EnterCriticalSection on a section that the main thread holds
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

int Sorted(Ctx& c, int target);
int Enumerated(Ctx& c, int target);
int Timed(Ctx& c, int target);
