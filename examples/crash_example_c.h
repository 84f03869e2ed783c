/* The crash example's C interpreter (crash_example_c.c). */
#ifndef CRASH_EXAMPLE_C_H
#define CRASH_EXAMPLE_C_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*TExampleCallback)(int value);

/* Runs a small program that nests one interpreter in another and calls the
   callback from the inner one. */
int ExampleInterpret(TExampleCallback callback, int start);

/* The lines of the calls: 0 the callback's (through a pointer), 1 a
   handler's (through the table), 2 the nested interpreter's, 3 the outer
   interpreter's. */
int ExampleCallLine(int which);

#ifdef __cplusplus
}
#endif

#endif
