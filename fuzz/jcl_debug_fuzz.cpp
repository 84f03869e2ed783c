// JCL debug data comes from .jdbg files beside a module: any bytes read
// without fault and without reading beyond them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "faxor/debuginfo/debug_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes in a buffer of their own size, so that any read past them is seen.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TMapFile table(u"C:\\m\\app.exe", 0x400000, false);
  table.SetRanges({0x401000, 0x420000, 0x430000, 0x440000});
  ReadJclDebugData(table, bytes);
  table.SortLineTable();
  table.SetValid(true);
  for (const TMfPublic& p : table.Publics()) table.FindLine(p.Address);
  return 0;
}
