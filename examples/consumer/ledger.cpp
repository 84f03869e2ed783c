/*
 * Books entries into per-account balances; operator[] opens an unknown account at zero. Reading a
 * balance back gives zero for an account never booked.
 */
#include "ledger.h"

void Ledger::Book(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) balances_[entry.account] += entry.cents;
}

__attribute__((noinline)) long Ledger::SumColumn(const long* column, int rows) {
  volatile const long* cell = column;
  long sum = 0;
  for (int row = 0; row < rows; ++row) sum += cell[row];
  return sum;
}

long Ledger::Balance(const std::string& account) const {
  const auto found = balances_.find(account);
  return found == balances_.end() ? 0 : found->second;
}
