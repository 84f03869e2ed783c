// The table stream inside a container: forged counts, cut sections and
// odd texts must never allocate beyond the bytes given or read past them;
// nor must the inlined code's block behind the payload (the input's tail
// from a place the second byte picks), whose parts and texts decode on
// lookup and whose chains of sites must always end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "faxor/debuginfo/packed_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool minimal = data[0] & 1;
  const bool olderInlines = data[0] & 2;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = input.size() * data[1] / 256;
  TMapFile table(u"C:\\m\\app.exe", 0x400000, true);
  table.SetRanges({0x401000, 0, 0, 0});
  ReadTableStream(table, data[0] & 4 ? input.substr(0, split) : input, minimal, olderInlines);
  // Every entry needs at least one byte of the stream.
  if (table.Segments().size() + table.Publics().size() + table.Lines().size() > size) std::abort();
  if (data[0] & 4) table.SetInlineBlock(std::string(input.substr(split)), table.BaseOfCode());
  table.SetValid(true);
  for (size_t i = 1; i < table.Lines().size(); ++i)
    if (table.Lines()[i - 1].Address > table.Lines()[i].Address) std::abort();
  for (const TMfSegment& s : table.Segments()) table.FindLine(s.StartAddress);
  if (!table.HasInlines()) return 0;
  const TMfInlines in = table.Inlines();
  if (!in.Consistent()) std::abort();
  // A part inflates to at most 1 MB, each piece and site of it a byte.
  if (in.Pieces.size() + in.Sites.size() > (size_t{1} << 20) * (input.size() - split)) std::abort();
  for (const TMfInlinePiece& p : in.Pieces)
    if (table.InlineFrames(p.Address).size() > kMaxInlineFrames) std::abort();
  for (uint32_t a = 0x401000; a < 0x401100; ++a) table.InlineFrames(a);
  return 0;
}
