// The table stream inside a container: forged counts, cut sections and
// odd texts must never allocate beyond the bytes given or read past them;
// nor must the inlined code's table behind it, whose chains of sites must
// always end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "faxor/debuginfo/packed_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool minimal = data[0] & 1;
  const bool inlines = data[0] & 2;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  TMapFile table(u"C:\\m\\app.exe", 0x400000, true);
  table.SetRanges({0x401000, 0, 0, 0});
  ReadTableStream(table, input, minimal, inlines);
  // Every entry needs at least one byte of the stream.
  const TMfInlines& in = table.Inlines();
  if (table.Segments().size() + table.Publics().size() + table.Lines().size() + in.Texts.size() +
          in.Sites.size() + in.Pieces.size() > size)
    std::abort();
  if (!in.Consistent()) std::abort();
  table.SetValid(true);
  for (size_t i = 1; i < table.Lines().size(); ++i)
    if (table.Lines()[i - 1].Address > table.Lines()[i].Address) std::abort();
  for (const TMfSegment& s : table.Segments()) table.FindLine(s.StartAddress);
  for (const TMfInlinePiece& p : in.Pieces)
    if (table.InlineFrames(p.Address).size() > kMaxInlineFrames) std::abort();
  return 0;
}
