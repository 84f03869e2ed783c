/*
 * Turns "account;cents" lines into entries in order, numbering lines from 1. The first broken line
 * throws, and no entries are returned.
 */
#include <stdexcept>

#include "ledger.h"

namespace {

__attribute__((noinline)) Entry ParseLine(const std::string& line, size_t number) {
  const size_t semicolon = line.find(';');
  // A line is broken with no semicolon or nothing after it; text after it that stol cannot read
  // throws std::invalid_argument instead.
  if (semicolon == std::string::npos || semicolon + 1 == line.size())
    // The message is UTF-8, as the framework reads what().
    throw std::runtime_error("Zeile " + std::to_string(number) + " ist unvollständig: «" + line + "»");
  return Entry{line.substr(0, semicolon), std::stol(line.substr(semicolon + 1))};
}

}  // namespace

std::vector<Entry> ImportEntries(const std::vector<std::string>& lines) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < lines.size(); ++i) entries.push_back(ParseLine(lines[i], i + 1));
  return entries;
}
