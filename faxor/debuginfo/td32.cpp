// TD32 debug data: the names list, the modules with their segments, the
// source lines and the publics. Every read is bounded by the data given
// (the loaded image's or the file's), so damaged data ends a walk instead
// of reading beyond it; and so is the work: the blocks of the source-line
// subsections are each read once, and everything the reader walks, makes
// or moves (segments made out of order by publics) is charged to a budget proportional to the data's size, so that blocks
// that point at each other many times over cannot make more entries than
// the data could hold. Data that uses up its budget is refused.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "faxor/debuginfo/debug_sources.h"
#include "support/text.h"

namespace {

class TBytes {
 public:
  explicit TBytes(std::string_view data) : data_(data) {}
  bool Has(uint64_t at, uint64_t count) const { return at <= data_.size() && count <= data_.size() - at; }
  uint16_t U16(uint64_t at) const {
    if (!Has(at, 2)) return 0;
    return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8);
  }
  uint32_t U32(uint64_t at) const {
    if (!Has(at, 4)) return 0;
    return Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16 | static_cast<uint32_t>(Byte(at + 3)) << 24;
  }
  std::string_view Text(uint64_t at, uint64_t count) const {
    return Has(at, count) ? data_.substr(at, count) : std::string_view();
  }

 private:
  uint32_t Byte(uint64_t at) const { return static_cast<uint8_t>(data_[at]); }
  std::string_view data_;
};

std::u16string WithoutFolder(std::u16string name) {
  const size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

struct TEntry {
  uint16_t type = 0;
  uint32_t offset = 0, size = 0;
};

}  // namespace

bool ReadTd32Data(TMapFile& table, std::string_view data, bool rejectOldFormat,
                  uint32_t codeSectionCount, uint32_t secondSectionDelta) {
  const TBytes d(data);
  const std::string_view signature = d.Text(0, 4);
  const bool oldFormat = signature == "FB09";
  if (!(oldFormat || signature == "FB0A") || (oldFormat && rejectOldFormat)) return false;
  table.ResetLastAdded();

  // The work budget: about what the table's entries take in memory, a
  // generous multiple of what real data of this size yields (a line entry
  // costs 8 units for 6 bytes of data, a name or a public some 40 units for
  // a name of a few characters).
  uint64_t budget = uint64_t{data.size()} * 32 + 4096;
  bool refused = false;
  const auto charge = [&](uint64_t units) {
    if (refused || units > budget) return !(refused = true);
    budget -= units;
    return true;
  };

  // The subsection directories (a chain; each visited once).
  std::vector<TEntry> entries;
  std::unordered_set<uint32_t> seen;
  for (uint32_t dir = d.U32(4); dir != 0 && d.Has(dir, 12) && seen.insert(dir).second;) {
    const uint16_t headerSize = d.U16(dir), entrySize = d.U16(dir + 2);
    const uint32_t count = d.U32(dir + 4);
    if (entrySize < 12) break;
    for (uint64_t i = 0, at = uint64_t{dir} + headerSize; i < count && d.Has(at, 12); ++i, at += entrySize) {
      if (!charge(16)) return false;
      entries.push_back({d.U16(at), d.U32(at + 4), d.U32(at + 8)});
    }
    dir = d.U32(dir + 8);
  }
  const auto each = [&](uint16_t type, auto&& visit) {
    for (const TEntry& e : entries) {
      if (e.type == type && d.Has(e.offset, e.size)) visit(TBytes(d.Text(e.offset, e.size)), e.size);
    }
  };

  std::vector<std::u16string> names;  // index i (1-based) is names[i - 1]
  each(0x130, [&](const TBytes s, uint32_t size) {
    // A length byte, the characters and a terminating zero; the length byte
    // holds only the low 8 bits of long names' lengths, so the zero ends
    // the name.
    const std::string_view all = s.Text(0, size);
    const uint32_t count = s.U32(0);
    uint64_t at = 4;
    for (uint32_t i = 0; i < count && at + 1 < size; ++i) {
      const size_t end = all.find('\0', static_cast<size_t>(at) + 1);
      if (end == std::string_view::npos) break;
      const std::string_view text = all.substr(static_cast<size_t>(at) + 1, end - static_cast<size_t>(at) - 1);
      if (!charge(32 + 2 * uint64_t{text.size()})) return;
      names.push_back(Utf8ToText(text));
      at = end + 1;
    }
  });
  const auto name = [&](uint32_t index) {
    return index >= 1 && index <= names.size() ? names[index - 1] : std::u16string();
  };
  const auto unitCost = [](const std::u16string& unit) { return 48 + 2 * uint64_t{unit.size()}; };

  each(0x120, [&](const TBytes s, uint32_t size) {
    const std::u16string unit = WithoutFolder(name(s.U32(8)));
    const uint16_t count = s.U16(4);
    bool dataUsed = false;
    for (uint64_t i = 0, at = 28; i < count && s.Has(at, 12); ++i, at += 12) {
      if (!charge(1)) return;
      const uint16_t seg = s.U16(at + 2);
      const uint32_t offset = s.U32(at + 4), length = s.U32(at + 8);
      if (length == 0) continue;
      const bool code = seg == 1;
      if (!code) {
        if (dataUsed) continue;
        dataUsed = true;
      }
      if (!charge(unitCost(unit))) return;
      table.AppendSegment(code, true, false, true, unit, length, offset);
    }
  });

  // Source lines. The subsection starts with the file count and the
  // segment count (16 bits each), then the files' block offsets; a file
  // block holds its range count, the file's name index and the offsets of
  // its line blocks. Each block (by its place in the data) is read once.
  std::unordered_set<uint64_t> blocksRead;
  const auto firstRead = [&](uint64_t place) { return blocksRead.insert(place).second; };
  for (const TEntry& e : entries) {
    if (e.type != 0x127 || !d.Has(e.offset, e.size)) continue;
    const TBytes s(d.Text(e.offset, e.size));
    const uint16_t files = s.U16(0);
    for (uint64_t f = 0; f < files && s.Has(4 + 4 * f, 4); ++f) {
      if (!charge(1)) break;
      const uint32_t block = s.U32(4 + 4 * f);
      if (!s.Has(block, 6) || !firstRead(uint64_t{e.offset} + block)) continue;
      const uint16_t ranges = s.U16(block);
      const std::u16string file = WithoutFolder(name(s.U32(block + 2)));
      for (uint64_t r = 0; r < ranges && s.Has(block + 6 + 4 * r, 4); ++r) {
        if (!charge(1)) break;
        const uint32_t lines = s.U32(block + 6 + 4 * r);
        if (!s.Has(lines, 4) || !firstRead(uint64_t{e.offset} + lines)) continue;
        const uint16_t seg = s.U16(lines), n = s.U16(lines + 2);
        if (seg == 0 || seg >= codeSectionCount) continue;
        if (!s.Has(lines + 4, uint64_t{n} * 6)) continue;
        if (!charge(8 * uint64_t{n} + unitCost(file))) break;
        uint32_t first = 0xFFFFFFFFu, last = 0;
        for (uint64_t k = 0; k < n; ++k) {
          uint32_t address = table.BaseOfCode() + s.U32(lines + 4 + 4 * k);
          if (seg >= 2) address += secondSectionDelta;
          const uint16_t line = s.U16(lines + 4 + 4 * uint64_t{n} + 2 * k);
          table.AppendLine(line, address, false);
          first = std::min(first, address);
          last = std::max(last, address);
        }
        if (n > 0) table.AppendSegment(true, false, false, true, file, last - first + 1, first);
      }
    }
  }
  if (refused) return false;
  table.SortSegmentTable();
  table.MergeSegments(true);

  each(oldFormat ? 0x125 : 0x129, [&](const TBytes s, uint32_t size) {
    for (uint64_t at = oldFormat ? 4 : 32; s.Has(at, 4);) {
      const uint16_t length = s.U16(at), type = s.U16(at + 2);
      if (length == 0 || !s.Has(at, uint64_t{length} + 2)) break;
      bool code = false, used = true;
      uint32_t address = 0, index = 0;
      if ((type == 0x204 || type == 0x205) && length >= 44) {
        code = true, address = s.U32(at + 28), index = s.U32(at + 40);
      } else if ((type == 0x201 || type == 0x202) && length >= 20) {
        address = s.U32(at + 4), index = s.U32(at + 16);
      } else if (type == 0x20 && length > 25) {
        code = true, address = s.U32(at + 20), index = s.U32(at + 12);
      } else if (type == 0x21 && length > 23) {
        address = s.U32(at + 20), index = s.U32(at + 12);
      } else {
        used = false;
      }
      if (!charge(1)) return;
      if (used) {
        std::u16string text = name(index);
        if (!charge(unitCost(text))) return;
        // A public may make a segment of its own, which costs the entries
        // moved to make room for it in order.
        const uint64_t work = table.SegmentWork();
        table.AppendPublic(code, std::move(text), true, address);
        if (!charge(table.SegmentWork() - work)) return;
      }
      at += uint64_t{length} + 2;
    }
  });
  if (refused) return false;
  table.SortPublicTable();
  table.MergeSegments(false);
  return true;
}
