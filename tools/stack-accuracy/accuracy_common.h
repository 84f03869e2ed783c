// Shared by the generated units of the stack-walk accuracy program.
#pragma once

#define NOINLINE __attribute__((noinline, noclone))

struct Ctx;
struct Base {
  virtual ~Base() = default;
  virtual int Run(Ctx& c) = 0;
};

// One thread's walk: the edge to take at each level (-1: stop here and wait).
struct Ctx {
  const int* path = nullptr;
  int level = 0;
  int (*const* fn)(Ctx&) = nullptr;
  Base* const* obj = nullptr;
  void* ready = nullptr;  // event: the thread waits at its depth
  void* never = nullptr;
  int Next() { return path[level++]; }
  void Wait();
};

int Sorted(Ctx& c, int target);
