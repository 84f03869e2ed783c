// The ledger: accounts and the booking of entries into them.
#pragma once

#include <map>
#include <string>
#include <vector>

struct Entry {
  std::string account;
  long cents;
};

class Ledger {
 public:
  // Books every entry; an entry for an account not opened yet opens it.
  void Book(const std::vector<Entry>& entries);
  // Sums a column of amounts, `rows` of them from `column` on.
  static long SumColumn(const long* column, int rows);
  long Balance(const std::string& account) const;

 private:
  std::map<std::string, long> balances_;
};

// Reads entries from the lines "account;cents"; throws std::runtime_error
// naming the line of a broken one.
std::vector<Entry> ImportEntries(const std::vector<std::string>& lines);
