/* tally's columns of numbers. */
#ifndef TALLY_COLUMNS_H
#define TALLY_COLUMNS_H

/* The sum of `rows` numbers from `column` on. */
long SumColumn(const long* column, int rows);

#endif
