/* C code of the crash example, built as C programs are: optimised, without
   frame pointers (examples/CMakeLists.txt). A small interpreter runs a
   program of operations through a table of handlers; the "call" operation
   calls back into the program's C++ code through a function pointer, and
   the callback's throw (throw-through-c) crosses these frames. */
#include "crash_example_c.h"

typedef struct TMachine TMachine;
typedef int (*THandler)(TMachine* m, int argument);

struct TMachine {
  const int* code;
  int depth;
  int accumulator;
  TExampleCallback callback;
};

static int Run(TMachine* m, const int* code);

/* A sub-program: the same interpreter one level deeper. */
static const int kInner[] = {1, 3, 2, 0, 0, 0};
static const int kOuter[] = {1, 5, 3, 0, 2, 0, 0, 0};

__attribute__((noinline)) static int OpAdd(TMachine* m, int argument) {
  m->accumulator += argument;
  return 0;
}

enum { kCallbackLine = __LINE__ + 3 };
__attribute__((noinline)) static int OpCall(TMachine* m, int argument) {
  (void)argument;
  const int result = m->callback(m->accumulator + m->depth);
  m->accumulator ^= result;
  return result & 1;
}

enum { kNestLine = __LINE__ + 4 };
__attribute__((noinline)) static int OpNest(TMachine* m, int argument) {
  (void)argument;
  TMachine inner = {kInner, m->depth + 1, m->accumulator, m->callback};
  const int result = Run(&inner, kInner);
  m->accumulator += inner.accumulator;
  return result;
}

static const THandler kHandlers[] = {0, OpAdd, OpCall, OpNest};

/* The loop: operation, argument, ...; operation 0 ends the program. */
/* (Enough values live across the handler's call that the compiler keeps
   one in the frame-pointer register.) */
enum { kHandlerLine = __LINE__ + 5 };
__attribute__((noinline)) static int Run(TMachine* m, const int* code) {
  int status = 0, steps = 0, sum = 0, product = 1, last = 0, mix = 7;
  for (const int* pc = code; *pc != 0; pc += 2) {
    const THandler handler = kHandlers[*pc & 3];
    const int result = handler(m, pc[1]);
    status += result;
    steps += 1;
    sum += pc[1] * steps;
    product = product * 3 + result;
    last = result ^ sum;
    mix = (mix << 1) ^ product ^ steps;
    m->code = pc;
  }
  return status + m->accumulator + steps + sum + product + last + mix;
}

enum { kInterpretLine = __LINE__ + 3 };
int ExampleInterpret(TExampleCallback callback, int start) {
  TMachine m = {kOuter, 0, start, callback};
  return Run(&m, kOuter) - 1;
}

int ExampleCallLine(int which) {
  switch (which) {
    case 0: return kCallbackLine;
    case 1: return kHandlerLine;
    case 2: return kNestLine;
    default: return kInterpretLine;
  }
}
