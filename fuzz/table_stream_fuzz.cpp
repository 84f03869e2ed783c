// The table stream inside a container: forged counts, cut sections and
// odd texts must never allocate beyond the bytes given or read past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "faxor/debuginfo/packed_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool minimal = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  TMapFile table(u"C:\\m\\app.exe", 0x400000, true);
  table.SetRanges({0x401000, 0, 0, 0});
  ReadTableStream(table, input, minimal);
  // Every entry needs at least one byte of the stream.
  if (table.Segments().size() + table.Publics().size() + table.Lines().size() > size) std::abort();
  table.SetValid(true);
  for (size_t i = 1; i < table.Lines().size(); ++i)
    if (table.Lines()[i - 1].Address > table.Lines()[i].Address) std::abort();
  for (const TMfSegment& s : table.Segments()) table.FindLine(s.StartAddress);
  return 0;
}
