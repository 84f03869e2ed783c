/* A library as many are shipped: optimised C without frame pointers, with
   its unwind table but no symbols (stripped), one procedure exported.
   StrippedRun calls the library's own Descend, which calls itself and at
   the bottom calls the program back (the stripped-dll case). */
#include <windows.h>

typedef int (*TStrippedCallback)(int value);

static volatile int gDepth;

__attribute__((noinline)) static int Descend(int level, TStrippedCallback callback) {
  int result;
  if (level > 0)
    result = Descend(level - 1, callback);
  else
    result = callback(gDepth);
  gDepth = gDepth + result + level; /* something after each call */
  return result * 3 + level;
}

__declspec(dllexport) int StrippedRun(TStrippedCallback callback) {
  const int result = Descend(2, callback);
  gDepth = gDepth + 1;
  return result + 1;
}

/* Where Descend begins (the case prints it beside the report). */
__declspec(dllexport) void* StrippedInner(void) { return (void*)Descend; }
