/* A program built by clang and lld with a PDB of its own: the fixture of
   the debug-help reader. Twice's lines are checked by the test. */
#include <stdio.h>

int Twice(int x) {
  int doubled = x * 2;
  return doubled;
}

int main(void) {
  printf("%d\n", Twice(21));
  return 0;
}
