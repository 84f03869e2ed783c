// Packed symbol-table containers come from resources and files beside a
// module: any bytes either load as a table whose lookups work or are
// refused, and a loaded table survives another export and load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "faxor/debuginfo/packed_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TMapFile table(u"C:\\m\\app.exe", 0x400000, true);
  table.SetRanges({0x401000, 0, 0, 0});
  if (!LoadPackedTable(table, input, nullptr)) {
    if (!table.Publics().empty() || !table.Lines().empty()) std::abort();
    return 0;
  }
  table.SetValid(true);
  for (const TMfPublic& p : table.Publics()) {
    TAddressInfo info;
    DescribeAddressIn(table, p.Address, info);
    ProcNameIn(table, p.Address);
  }
  for (const TMfLine& l : table.Lines()) table.FindLine(l.Address);
  for (const TMfInlinePiece& p : table.Inlines().Pieces) table.InlineFrames(p.Address);
  TMapFile again(u"", 0, true);
  if (!LoadPackedTable(again, ExportTable(table, true, false, false), nullptr)) std::abort();
  if (again.Lines().size() != table.Lines().size()) std::abort();
  if (again.Inlines().Pieces.size() != table.Inlines().Pieces.size()) std::abort();
  return 0;
}
