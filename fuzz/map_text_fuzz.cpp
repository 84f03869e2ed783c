// Map texts come from files beside a module: any text reads without fault,
// and what it yields can be looked up and packed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/debuginfo/packed_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMapFile table(u"C:\\m\\app.exe", 0x400000, false);
  table.SetRanges({0x401000, 0, 0x420000, 0});
  ParseMapText(table, std::string_view(reinterpret_cast<const char*>(data), size));
  table.SortLineTable();
  table.SetValid(true);
  for (const TMfPublic& p : table.Publics()) {
    TAddressInfo info;
    DescribeAddressIn(table, p.Address, info);
  }
  ExportTable(table, true, false, true);
  return 0;
}
