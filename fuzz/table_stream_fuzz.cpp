// The table stream inside a container: forged counts, cut sections and
// odd texts must never allocate beyond the bytes given or read past them;
// nor must the inlined code's block behind the payload (the input's tail
// from a place the second byte picks), whose parts and texts decode on
// lookup and whose chains of sites must always end. With the fourth bit
// (8) the tail is the inflated bytes of one group of texts and one part,
// made into a block with a true index and true checks, so that the
// decoders of groups and parts see any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "faxor/debuginfo/packed_table.h"
#include "support/compression.h"

namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// tail: the count of texts (1 to 64), where the group's bytes end (of
// 256), the part's first address (two bytes), then the group and the part.
std::string MadeBlock(std::string_view tail) {
  if (tail.size() < 6) return {};
  const uint32_t texts = static_cast<uint8_t>(tail[0]) % 64 + 1;
  const size_t cut = (tail.size() - 4) * static_cast<uint8_t>(tail[1]) / 256;
  const uint32_t first = static_cast<uint8_t>(tail[2]) | static_cast<uint8_t>(tail[3]) << 8;
  const std::string_view group = tail.substr(4, cut), part = tail.substr(4 + cut);
  if (group.empty() || part.empty()) return {};
  const std::string g = DeflateBest(group), p = DeflateBest(part);
  if (g.empty() || p.empty()) return {};
  const uint32_t index = 12 + 12 + 16;
  std::string block;
  PutU32(block, static_cast<uint32_t>(index + 4 + g.size() + p.size()));
  PutU32(block, texts);
  PutU32(block, 1);
  PutU32(block, static_cast<uint32_t>(index + 4 + g.size()));
  PutU32(block, static_cast<uint32_t>(group.size()));
  PutU32(block, Crc32(group));
  PutU32(block, first);
  PutU32(block, static_cast<uint32_t>(index + 4 + g.size() + p.size()));
  PutU32(block, static_cast<uint32_t>(part.size()));
  PutU32(block, Crc32(part));
  PutU32(block, Crc32(block));
  return block + g + p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool minimal = data[0] & 1;
  const bool olderInlines = data[0] & 2;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = input.size() * data[1] / 256;
  TMapFile table(u"C:\\m\\app.exe", 0x400000, true);
  table.SetRanges({0x401000, 0, 0, 0});
  ReadTableStream(table, data[0] & 12 ? input.substr(0, split) : input, minimal, olderInlines);
  // Every entry needs at least one byte of the stream.
  if (table.Segments().size() + table.Publics().size() + table.Lines().size() > size) std::abort();
  if (data[0] & 8) {
    // A block made right is always taken.
    const std::string block = MadeBlock(input.substr(split));
    if (!block.empty() && !table.SetInlineBlock(block, table.BaseOfCode())) std::abort();
  } else if (data[0] & 4) {
    table.SetInlineBlock(std::string(input.substr(split)), table.BaseOfCode());
  }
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
  for (uint32_t a = 0x401000; a < 0x411000; a += 0x101) table.InlineFrames(a);
  return 0;
}
