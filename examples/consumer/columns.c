/*
 * Sums the longs starting at `column`, `rows` of them, reading each cell through a volatile
 * pointer.
 */
#include "columns.h"

__attribute__((noinline)) long SumColumn(const long* column, int rows) {
  const volatile long* cell = column;
  long sum = 0;
  int row;
  for (row = 0; row < rows; ++row) sum += cell[row];
  return sum;
}
