/*
 * Keeps a module's debug tables as three arrays: segments sorted code first and then by start, and
 * publics and lines sorted by address. Builders append entries, then sort or merge them;
 * `SetValid(true)` rebuilds the search keys that lookups use while they are current. Lookups fall
 * back to plain binary searches while the keys are stale. Most public lookups answer nothing until
 * the table is valid. Inlined-code information is packed into one checked, deflated block, and
 * `TInlineTable` decodes its parts on demand under a lock, with small caches. The free functions
 * at the end describe an address through a table.
 */
#include "faxor/debuginfo/map_file.h"


#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "support/compression.h"
#include "support/paths.h"
#include "support/symbol_names.h"
#include "support/text.h"

namespace {

// The end is computed in 64 bits so that a segment reaching the top of the address space does not
// wrap: 0xFFFFFF00 + 0x200 gives 0x100000100, not 0x100.
uint64_t EndOf(const TMfSegment& s) { return uint64_t{s.StartAddress} + s.Length; }

// Segment order: code before data, then by start, equal starts the longer first.
bool SegmentBefore(const TMfSegment& a, const TMfSegment& b) {
  // When the kinds differ, the code segment (Code true) sorts first.
  if (a.Code != b.Code) return a.Code;
  if (a.StartAddress != b.StartAddress) return a.StartAddress < b.StartAddress;
  // With equal starts the longer sorts first. The backward walk in `FindSegmentIndex` meets the
  // segments that share a start in that order.
  return a.Length > b.Length;
}

// Strips a ".pas" or ".dpr" extension as `TextEquals` compares it, so "Main.pas" becomes "Main".
// Any other extension, such as ".cpp", stays.
std::u16string CleanUnitName(std::u16string unit) {
  if (unit.size() >= 4 && unit[unit.size() - 4] == u'.') {
    const std::u16string_view ext(unit.data() + unit.size() - 3, 3);
    if (TextEquals(ext, u"pas") || TextEquals(ext, u"dpr")) unit.resize(unit.size() - 4);
  }
  return unit;
}

// Buckets over an array sorted by address (publics, lines).
template <typename TItem, typename TBuckets>
void BuildBuckets(const std::vector<TItem>& items, TBuckets& buckets) {
  // `items` records the array size the buckets were built for.
  buckets.first.clear();
  buckets.items = items.size();
  // Small arrays are searched whole.
  if (items.size() < 64 || items.back().Address < items.front().Address) return;
  buckets.base = items.front().Address;
  // The span is inclusive of both ends: entries at 0x1000 and 0x13E7 give a span of 1000.
  const uint64_t span = uint64_t{items.back().Address} - buckets.base + 1;
  // About one stretch per two entries.
  buckets.shift = 0;
  while ((span >> buckets.shift) > items.size() / 2) ++buckets.shift;
  // Two extra slots: one past the last entry's stretch, and one for the slot after that. Searches
  // read both `first[i]` and `first[i + 1]`.
  buckets.first.resize(static_cast<size_t>(span >> buckets.shift) + 2);
  // A stretch begins at the first entry in it or beyond it. (Entries out of
  // order give wrong answers, as any search of them does, but every range
  // stays inside the array.)
  size_t i = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    const size_t stretch = (items[k].Address - buckets.base) >> buckets.shift;
    // Sets every stretch up to this entry's stretch that is not yet set to k. So `first[i]`
    // becomes the lowest index whose stretch is at or beyond i. Empty stretches point at the next
    // entry.
    for (; i <= stretch && i < buckets.first.size(); ++i) buckets.first[i] = static_cast<uint32_t>(k);
  }
  // Stretches after the last entry point past the array, so a search there sees every entry as not
  // above.
  for (; i < buckets.first.size(); ++i) buckets.first[i] = static_cast<uint32_t>(items.size());
}

// The number of entries not above address (std::upper_bound's place).
template <typename TItem, typename TBuckets>
size_t EntriesUpTo(const std::vector<TItem>& items, const TBuckets& buckets, uint32_t address) {
  const auto above = [](uint32_t a, const TItem& item) { return a < item.Address; };
  // This is the no-buckets case: a plain search over the whole array.
  if (buckets.first.empty())
    return static_cast<size_t>(std::upper_bound(items.begin(), items.end(), address, above) - items.begin());
  // Below the first entry no entry can be at or under the address.
  if (address < buckets.base) return 0;
  // The stretch's entries lie from its first entry to the next stretch's.
  const uint64_t i = (uint64_t{address} - buckets.base) >> buckets.shift;
  // An address beyond the span is clamped to the last slot, which holds `items.size()`. The search
  // then covers an empty range and answers the array size: every entry lies below.
  const auto from = items.begin() + buckets.first[std::min<uint64_t>(i, buckets.first.size() - 1)];
  // Entries before `first[i]` lie in lower stretches, so they are all at or below the address.
  // Entries from `first[i + 1]` on lie in higher stretches, so they are above it. Only the stretch
  // itself needs searching.
  const auto to = i + 1 < buckets.first.size() ? items.begin() + buckets.first[i + 1] : items.end();
  return static_cast<size_t>(std::upper_bound(from, to, address, above) - items.begin());
}

// The first index of data segments (segments are sorted code first).
size_t FirstDataIndex(const std::vector<TMfSegment>& items) {
  // This relies on the code-first order of `SegmentBefore`. Unsorted segments give a wrong split.
  return static_cast<size_t>(
      std::partition_point(items.begin(), items.end(), [](const TMfSegment& s) { return s.Code; }) -
      items.begin());
}

}  // namespace

// The map file name starts out as the module's own name.
TMapFile::TMapFile(const std::u16string& moduleFileName, uint32_t hInstance, bool codeOnly)
    : FCodeOnly(codeOnly),
      FHInstance(hInstance),
      FModuleFileName(moduleFileName),
      FMapFileName(moduleFileName) {}

void TMapFile::SetRanges(const TImageRanges& ranges) {
  FBaseOfCode = ranges.baseOfCode;
  FTopOfCode = ranges.topOfCode;
  FBaseOfData = ranges.baseOfData;
  FTopOfData = ranges.topOfData;
}

// The search keys are dropped along with the arrays they index, and the inline table is released.
void TMapFile::ClearTables() {
  FSItems.clear();
  FPItems.clear();
  FLItems.clear();
  FInlines.reset();
  ResetLastAdded();
  FKeys = TSearchKeys{};
}

// A site's parent must be -1 or an earlier site, so every parent chain ends. `PartBytes` also
// relies on this to write a parent as a positive distance back. A piece's unit is checked only
// when the piece has a site.
bool TMfInlines::Consistent() const {
  const size_t texts = Texts.size();
  for (size_t i = 0; i < Sites.size(); ++i) {
    const TMfInlineSite& s = Sites[i];
    if (s.Name >= texts || s.CallUnit >= texts || s.Parent < -1 || s.Parent >= static_cast<int64_t>(i))
      return false;
  }
  for (const TMfInlinePiece& p : Pieces) {
    if (p.Site < -1 || p.Site >= static_cast<int64_t>(Sites.size())) return false;
    if (p.Site >= 0 && p.Unit >= texts) return false;
  }
  return true;
}

// ---- Inlined code, packed ---------------------------------------------------------
//
// The packed form, as a table keeps it and the container carries it (all
// numbers little-endian; offsets from the block's start):
//
//   u32 block size, u32 texts, u32 parts
//   per group of kTextGroup texts: u32 end of its deflated bytes, u32 size
//     inflated, u32 CRC-32 inflated
//   per part: u32 first address, u32 end of its deflated bytes, u32 size
//     inflated, u32 CRC-32 inflated
//   u32 CRC-32 of the bytes before it (the index)
//   the deflated groups and parts
//
// Every byte that a lookup relies on is checked: the index once, when the
// block is taken, each group and part when it is inflated.
//
// The texts are sorted (a text's index is its place) and each group keeps
// its texts as the bytes shared with the text before (a number) and the
// rest (a number and UTF-8 bytes). A part holds kPartPieces pieces from its
// first address on and the sites they lie in (and the sites around those),
// in their order, with indexes of their own: its piece's last stretch of
// code reaches the next part's first address. A part inflated is: the
// number of sites and of pieces, the byte size of each column but the last,
// then the columns: the sites' names, call units, call lines, first lines
// and parents, the pieces' addresses (after the first), sites, units and
// lines. Numbers are unsigned LEB128; a value is written as its difference
// (zigzag) to what the values before it in the part lead one to expect
// (TPartModel), so that most take one byte and repeat for deflate.
namespace {

constexpr size_t kTextGroup = 64;
constexpr size_t kPartPieces = 2048;
// No part or group inflates to more than this (a forged size allocates
// nothing huge).
constexpr uint32_t kMaxInflated = 1u << 20;
// Columns 0 to 4 belong to the sites and columns 5 to 8 to the pieces, in the order the packed
// form lists them.
constexpr size_t kSiteColumns = 5, kPieceColumns = 4;

uint32_t LoadU32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
void StoreU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Unsigned LEB128, seven bits per byte with the low group first. For example, 300 is written as
// 0xAC 0x02.
void PutNumber(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The difference wraps mod 2^32 and is then zigzagged so that small values of either sign are
// small: -1 becomes 1, 1 becomes 2, -2 becomes 3. Any int32 value survives the round trip through
// `TColumn::Value`.
void PutDifference(std::string& out, int64_t value, int64_t expected) {
  const auto d = static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(expected));
  PutNumber(out, (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31));
}

// Reads numbers of one column; false once it runs out or meets a number
// of more than 32 bits.
struct TColumn {
  const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  bool Number(uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at == end) return false;
      const uint8_t b = *at++;
      // At shift 28 only four of the 32 bits are left. A fifth byte above 0x0F would carry more
      // bits or ask for a sixth byte, so it is refused.
      if (shift == 28 && b > 0x0F) return false;
      v |= uint32_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Value(int64_t expected, int64_t& value) {
    uint32_t z;
    if (!Number(z)) return false;
    // Undoes the zigzag: z = 1 gives 0xFFFFFFFF (-1), and z = 2 gives 1.
    const uint32_t d = (z >> 1) ^ (0u - (z & 1));
    // The addition wraps mod 2^32 and is read back as int32, which mirrors the casts in
    // `PutDifference`.
    value = static_cast<int32_t>(static_cast<uint32_t>(expected) + d);
    return true;
  }
};

int32_t Int(int64_t v) { return static_cast<int32_t>(v); }

// What both sides expect of the next value in a part.
class TPartModel {
 public:
  // One slot per site of the part holds the unit and line of the last piece seen in that site;
  // `kNone` and -1 mean none yet. Writer and reader must make the same calls in the same order:
  // for each site, the four predictions and then `Site`; for each piece, the site symbol, `Unit`
  // and `Line`, and then `Piece`. Otherwise the predictions drift apart and every later value
  // decodes wrongly.
  explicit TPartModel(size_t sites) : siteUnit_(sites, -1), siteLine_(sites, kNone) {}

  int64_t Name() const { return lastName_; }
  // Expects the call unit of the last site with the same parent, or else the last site's call
  // unit.
  int64_t CallUnit(int32_t parent) const {
    const auto it = childUnit_.find(parent);
    return it != childUnit_.end() ? it->second : lastCallUnit_;
  }
  // Expects the call line of the last sibling. Failing that, it expects the parent's first line
  // when that is positive, or else the last call line.
  int64_t CallLine(const std::vector<TMfInlineSite>& sites, int32_t parent) const {
    const auto it = childLine_.find(parent);
    if (it != childLine_.end()) return it->second;
    if (parent >= 0 && sites[static_cast<size_t>(parent)].DeclLine > 0) return sites[static_cast<size_t>(parent)].DeclLine;
    return lastCallLine_;
  }
  // A name seen before is expected to repeat its first line.
  int64_t DeclLine(uint32_t name) const {
    const auto it = nameDecl_.find(name);
    return it != nameDecl_.end() ? it->second : lastDecl_;
  }
  void Site(const TMfInlineSite& s) {
    lastName_ = s.Name;
    childUnit_[s.Parent] = lastCallUnit_ = s.CallUnit;
    childLine_[s.Parent] = lastCallLine_ = s.CallLine;
    nameDecl_[s.Name] = lastDecl_ = s.DeclLine;
  }

  // A piece's site: 0 the next site not seen yet, 1 the previous piece's
  // site's parent, 2 none, else 3 + the difference to the previous site.
  uint32_t SiteSymbol(const std::vector<TMfInlineSite>& sites, int32_t site) const {
    // Symbol 0 is the site just past the highest one met so far.
    if (site == maxSeen_ + 1 && site >= 0) return 0;
    // Symbol 1 is a step out to the previous piece's site's parent.
    if (lastSite_ >= 0 && site == sites[static_cast<size_t>(lastSite_)].Parent) return 1;
    if (site < 0) return 2;
    // For example, with a previous site of 5 and a site of 3, d is -2, which zigzags to 3 and
    // gives symbol 6.
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(site) - static_cast<uint32_t>(lastSite_));
    return 3 + ((static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31));
  }
  int64_t SiteOf(const std::vector<TMfInlineSite>& sites, uint32_t symbol) const {
    if (symbol == 0) return int64_t{maxSeen_} + 1;
    // With no previous site this gives -2. `DecodePart` refuses that value as out of range.
    if (symbol == 1) return lastSite_ >= 0 ? sites[static_cast<size_t>(lastSite_)].Parent : -2;
    if (symbol == 2) return -1;
    const uint32_t z = symbol - 3;
    // This inverts the example above: symbol 6 gives z = 3, so d is -2 and the site is 5 - 2 = 3.
    return int64_t{lastSite_} + static_cast<int32_t>((z >> 1) ^ (0u - (z & 1)));
  }
  // Expects the site's last unit. Failing that, the last unit of any site with the same name, or
  // else the last unit overall.
  int64_t Unit(const std::vector<TMfInlineSite>& sites, int32_t site) const {
    if (siteUnit_[static_cast<size_t>(site)] >= 0) return siteUnit_[static_cast<size_t>(site)];
    const auto it = nameUnit_.find(sites[static_cast<size_t>(site)].Name);
    return it != nameUnit_.end() ? it->second : lastUnit_;
  }
  // Expects the site's last line. Failing that, the site's first line when positive, or else the
  // last line overall.
  int64_t Line(const std::vector<TMfInlineSite>& sites, int32_t site) const {
    if (siteLine_[static_cast<size_t>(site)] != kNone) return siteLine_[static_cast<size_t>(site)];
    const int32_t first = sites[static_cast<size_t>(site)].DeclLine;
    return first > 0 ? first : lastLine_;
  }
  void Piece(const std::vector<TMfInlineSite>& sites, const TMfInlinePiece& p) {
    lastSite_ = p.Site;
    maxSeen_ = std::max(maxSeen_, p.Site);
    // A piece without a site updates only `lastSite_` (to -1), so a following symbol 1 has no
    // parent to refer to.
    if (p.Site < 0) return;
    siteUnit_[static_cast<size_t>(p.Site)] = nameUnit_[sites[static_cast<size_t>(p.Site)].Name] = lastUnit_ = p.Unit;
    siteLine_[static_cast<size_t>(p.Site)] = lastLine_ = p.Line;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  int64_t lastName_ = 0, lastCallUnit_ = 0, lastCallLine_ = 0, lastDecl_ = 0;
  std::unordered_map<int32_t, int64_t> childUnit_, childLine_;  // by parent: its last child's call
  std::unordered_map<uint32_t, int64_t> nameDecl_, nameUnit_;
  std::vector<int64_t> siteUnit_, siteLine_;
  int32_t lastSite_ = -1, maxSeen_ = -1;
  int64_t lastUnit_ = 0, lastLine_ = 0;
};

// One part: its pieces' own sites (in their order), then the columns.
std::string PartBytes(const TMfInlines& in, const std::vector<uint32_t>& rank, size_t from, size_t to) {
  // `local` maps a site of the whole table to its index within the part; -1 means not yet taken.
  std::vector<int32_t> local(in.Sites.size(), -1);
  std::vector<int32_t> used;
  for (size_t i = from; i < to; ++i)
    for (int32_t s = in.Pieces[i].Site; s >= 0 && local[static_cast<size_t>(s)] < 0; s = in.Sites[static_cast<size_t>(s)].Parent) {
      local[static_cast<size_t>(s)] = 0;
      used.push_back(s);
    }
  // Ascending order keeps every parent before its children, because `Consistent` requires parent <
  // index. The parent distance in column 4 is then always at least 1.
  std::sort(used.begin(), used.end());
  std::vector<TMfInlineSite> sites;
  for (size_t k = 0; k < used.size(); ++k) local[static_cast<size_t>(used[k])] = static_cast<int32_t>(k);
  for (int32_t g : used) {
    TMfInlineSite s = in.Sites[static_cast<size_t>(g)];
    // `rank` turns a text index into its place among the sorted, de-duplicated texts.
    s.Name = rank[s.Name];
    s.CallUnit = rank[s.CallUnit];
    if (s.Parent >= 0) s.Parent = local[static_cast<size_t>(s.Parent)];
    sites.push_back(s);
  }
  std::string columns[kSiteColumns + kPieceColumns];
  TPartModel model(sites.size());
  for (size_t k = 0; k < sites.size(); ++k) {
    const TMfInlineSite& s = sites[k];
    PutDifference(columns[0], s.Name, model.Name());
    PutDifference(columns[1], s.CallUnit, model.CallUnit(s.Parent));
    PutDifference(columns[2], s.CallLine, model.CallLine(sites, s.Parent));
    PutDifference(columns[3], s.DeclLine, model.DeclLine(s.Name));
    // The parent is written as a distance back, so 0 can mean "no parent". A site at local index 7
    // whose parent is 4 writes 3.
    PutNumber(columns[4], s.Parent < 0 ? 0 : static_cast<uint32_t>(k - static_cast<size_t>(s.Parent)));
    model.Site(s);
  }
  for (size_t i = from; i < to; ++i) {
    TMfInlinePiece p = in.Pieces[i];
    // The pieces are sorted, so each step is non-negative. The first piece's address is not
    // written; it is the part's first address in the index.
    if (i > from) PutNumber(columns[5], p.Address - in.Pieces[i - 1].Address);
    p.Site = p.Site < 0 ? -1 : local[static_cast<size_t>(p.Site)];
    PutNumber(columns[6], model.SiteSymbol(sites, p.Site));
    // A piece outside any site carries no unit or line.
    if (p.Site >= 0) {
      p.Unit = rank[p.Unit];
      PutDifference(columns[7], p.Unit, model.Unit(sites, p.Site));
      PutDifference(columns[8], p.Line, model.Line(sites, p.Site));
    }
    model.Piece(sites, p);
  }
  std::string raw;
  PutNumber(raw, static_cast<uint32_t>(sites.size()));
  PutNumber(raw, static_cast<uint32_t>(to - from));
  // Every column size except the last is written; the last column runs to the end of the part.
  for (size_t c = 0; c + 1 < std::size(columns); ++c) PutNumber(raw, static_cast<uint32_t>(columns[c].size()));
  for (const std::string& c : columns) raw += c;
  return raw;
}

// The block of a consistent table with sorted pieces; empty when it has
// no pieces or cannot be deflated.
std::string PackInlines(const TMfInlines& in) {
  // A table without pieces produces no block, so `SetInlines` leaves the table without inline
  // data.
  if (in.Pieces.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(in.Texts.size());
  for (const std::u16string& t : in.Texts) texts.push_back(TextToUtf8(t));
  std::vector<uint32_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // Sorts text indexes by their UTF-8 bytes, which fixes each unique text's index in the block.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  // Equal texts become one.
  std::vector<uint32_t> rank(texts.size());
  std::vector<uint32_t> unique;
  // Equal neighbours in the sorted order share one rank. For the texts "b", "a", "b", the order is
  // 1, 0, 2 and the ranks are 1, 0, 1.
  for (uint32_t i : order) {
    if (unique.empty() || texts[unique.back()] != texts[i]) unique.push_back(i);
    rank[i] = static_cast<uint32_t>(unique.size() - 1);
  }
  struct TDeflated {
    std::string bytes;
    uint32_t raw = 0, crc = 0;
  };
  std::vector<TDeflated> groups, parts;
  for (size_t g = 0; g < unique.size(); g += kTextGroup) {
    std::string raw;
    std::string_view before;
    for (size_t i = g; i < std::min(unique.size(), g + kTextGroup); ++i) {
      const std::string& t = texts[unique[i]];
      size_t shared = 0;
      while (shared < before.size() && shared < t.size() && before[shared] == t[shared]) ++shared;
      PutNumber(raw, static_cast<uint32_t>(shared));
      PutNumber(raw, static_cast<uint32_t>(t.size() - shared));
      raw.append(t, shared);
      before = t;
    }
    groups.push_back({DeflateBest(raw), static_cast<uint32_t>(raw.size()), Crc32(raw)});
  }
  std::vector<uint32_t> firsts;
  // `firsts` records each part's first address for the index; `Frames` finds a part from these.
  for (size_t i = 0; i < in.Pieces.size(); i += kPartPieces) {
    const std::string raw = PartBytes(in, rank, i, std::min(in.Pieces.size(), i + kPartPieces));
    parts.push_back({DeflateBest(raw), static_cast<uint32_t>(raw.size()), Crc32(raw)});
    firsts.push_back(in.Pieces[i].Address);
  }
  // The index is 12 header bytes, 12 per group and 16 per part, followed by its 4-byte CRC.
  const size_t index = 12 + 12 * groups.size() + 16 * parts.size();
  size_t size = index + 4;
  for (const auto* list : {&groups, &parts})
    for (const TDeflated& d : *list) {
      // An empty deflate result, or a group or part larger than `kMaxInflated`, refuses the whole
      // block. `Open` would refuse the same sizes.
      if (d.bytes.empty() || d.raw > kMaxInflated) return {};
      size += d.bytes.size();
    }
  // The cap keeps every offset and the block size within 32 bits.
  if (size > 0x7FFF0000u) return {};
  std::string block;
  block.reserve(size);
  StoreU32(block, static_cast<uint32_t>(size));
  StoreU32(block, static_cast<uint32_t>(unique.size()));
  StoreU32(block, static_cast<uint32_t>(parts.size()));
  size_t end = index + 4;
  for (const TDeflated& g : groups) {
    // Ends are cumulative: the first group ends at index + 4 + its size, and each later range ends
    // where the one before ended plus its own size.
    StoreU32(block, static_cast<uint32_t>(end += g.bytes.size()));
    StoreU32(block, g.raw);
    StoreU32(block, g.crc);
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    StoreU32(block, firsts[k]);
    StoreU32(block, static_cast<uint32_t>(end += parts[k].bytes.size()));
    StoreU32(block, parts[k].raw);
    StoreU32(block, parts[k].crc);
  }
  // At this point the block holds exactly the index, so the CRC covers just that, as `Open` checks
  // it.
  StoreU32(block, Crc32(block));
  for (const TDeflated& g : groups) block += g.bytes;
  for (const TDeflated& p : parts) block += p.bytes;
  return block;
}

// A size of zero is refused. Inflating must yield exactly `size` bytes, and those bytes must match
// the CRC.
bool Inflated(std::string_view deflated, uint32_t size, uint32_t crc, std::string& raw) {
  raw.resize(size);
  return size > 0 && InflateBuffer(deflated.data(), raw.data(), deflated.size(), size) == static_cast<int>(size) &&
         Crc32(raw) == crc;
}

}  // namespace

// Owns a packed block, checks its index once in `Open`, and decodes groups and parts only when a
// lookup needs them. `Frames` and the caches are serialised by `lock_`. `DecodePart`,
// `DecodeGroup` and `All` read only the checked index and the block.
class TInlineTable {
 public:
  struct TPart {
    std::vector<TMfInlineSite> sites;
    std::vector<TMfInlinePiece> pieces;  // addresses as the block has them
  };

  // The index read and checked: its CRC-32, every deflated range inside
  // the block and after the index, in order, parts by ascending first
  // address.
  bool Open(std::string bytes, uint32_t base) {
    block_ = std::move(bytes);
    base_ = base;
    // The block's first word must equal its actual size.
    if (block_.size() < 12 || LoadU32(block_.data()) != block_.size()) return false;
    texts_ = LoadU32(block_.data() + 4);
    const uint32_t parts = LoadU32(block_.data() + 8);
    // The number of groups is derived from the text count, not stored: 130 texts make three
    // groups.
    const uint64_t groups = (uint64_t{texts_} + kTextGroup - 1) / kTextGroup;
    const uint64_t index = 12 + 12 * groups + 16 * uint64_t{parts};
    // Computed in 64 bits so that forged counts cannot wrap below the block size. A block with no
    // parts is refused.
    if (parts == 0 || index + 4 > block_.size()) return false;
    const std::string_view indexBytes(block_.data(), static_cast<size_t>(index));
    if (Crc32(indexBytes) != LoadU32(block_.data() + index)) return false;
    uint64_t at = index + 4;
    const auto range = [&](const char* entry, uint32_t& end, uint32_t& raw, uint32_t& crc) {
      end = LoadU32(entry);
      raw = LoadU32(entry + 4);
      crc = LoadU32(entry + 8);
      // Every range must end strictly past the previous one and inside the block. The ranges are
      // therefore non-empty, ascending and non-overlapping, and each starts where the previous one
      // ended.
      if (end <= at || end > block_.size() || raw == 0 || raw > kMaxInflated) return false;
      at = end;
      return true;
    };
    groups_.resize(static_cast<size_t>(groups));
    for (size_t g = 0; g < groups_.size(); ++g) {
      groups_[g].from = static_cast<uint32_t>(at);
      if (!range(block_.data() + 12 + 12 * g, groups_[g].end, groups_[g].raw, groups_[g].crc)) return false;
    }
    parts_.resize(parts);
    const char* entry = block_.data() + 12 + 12 * groups;
    for (size_t k = 0; k < parts; ++k, entry += 16) {
      parts_[k].first = LoadU32(entry);
      parts_[k].from = static_cast<uint32_t>(at);
      // First addresses must rise strictly, or the upper-bound search in `PartAt` would be
      // meaningless.
      if (k > 0 && parts_[k].first <= parts_[k - 1].first) return false;
      if (!range(entry + 4, parts_[k].end, parts_[k].raw, parts_[k].crc)) return false;
    }
    return true;
  }

  std::string_view Block() const { return block_; }
  uint32_t Base() const { return base_; }
  size_t Parts() const { return parts_.size(); }
  uint32_t Texts() const { return texts_; }

  // The part that holds a code-relative address; -1 when none.
  int64_t PartAt(uint32_t relative) const {
    // Picks the last part whose first address is at or below the relative address. With firsts
    // 0x100 and 0x5000, 0x80 gives -1 and 0x6000 gives 1, so the last part answers everything
    // beyond its start.
    const auto it = std::upper_bound(parts_.begin(), parts_.end(), relative,
                                     [](uint32_t a, const TPartEntry& p) { return a < p.first; });
    return it == parts_.begin() ? -1 : (it - parts_.begin()) - 1;
  }

  // A part decoded; false when it does not hold together. Under the lock.
  bool DecodePart(size_t k, TPart& out) const {
    const TPartEntry& e = parts_[k];
    std::string raw;
    if (!Inflated(std::string_view(block_).substr(e.from, e.end - e.from), e.raw, e.crc, raw)) return false;
    TColumn head{reinterpret_cast<const uint8_t*>(raw.data()), reinterpret_cast<const uint8_t*>(raw.data()) + raw.size()};
    uint32_t siteCount, pieceCount, sizes[kSiteColumns + kPieceColumns];
    // A part without pieces is refused.
    if (!head.Number(siteCount) || !head.Number(pieceCount) || pieceCount == 0) return false;
    // Every site and piece takes a byte at least.
    if (siteCount > raw.size() || pieceCount > raw.size()) return false;
    TColumn c[kSiteColumns + kPieceColumns];
    uint64_t used = 0;
    for (size_t i = 0; i + 1 < std::size(c); ++i) {
      if (!head.Number(sizes[i])) return false;
      used += sizes[i];
    }
    // The stated column sizes must fit in what follows the header. The last column takes whatever
    // remains.
    if (used > static_cast<uint64_t>(head.end - head.at)) return false;
    const uint8_t* at = head.at;
    for (size_t i = 0; i < std::size(c); ++i) {
      const uint8_t* end = i + 1 < std::size(c) ? at + sizes[i] : head.end;
      c[i] = {at, end};
      at = end;
    }
    out.sites.clear();
    out.pieces.clear();
    out.sites.reserve(siteCount);
    out.pieces.reserve(pieceCount);
    TPartModel model(siteCount);
    for (uint32_t k2 = 0; k2 < siteCount; ++k2) {
      TMfInlineSite s;
      uint32_t parent;
      int64_t name;
      // The name and parent are read first, because predicting the call unit and call line needs
      // the parent. A distance larger than the site's own index is refused.
      if (!c[0].Value(model.Name(), name) || !c[4].Number(parent) || parent > k2) return false;
      s.Parent = parent == 0 ? -1 : static_cast<int32_t>(k2 - parent);
      int64_t unit, callLine, declLine;
      if (!c[1].Value(model.CallUnit(s.Parent), unit) || !c[2].Value(model.CallLine(out.sites, s.Parent), callLine))
        return false;
      // Text indexes must fall within the block's text count, so `Text` can find their group.
      if (name < 0 || name >= texts_ || unit < 0 || unit >= texts_) return false;
      s.Name = static_cast<uint32_t>(name);
      s.CallUnit = static_cast<uint32_t>(unit);
      s.CallLine = Int(callLine);
      if (!c[3].Value(model.DeclLine(s.Name), declLine)) return false;
      s.DeclLine = Int(declLine);
      model.Site(s);
      out.sites.push_back(s);
    }
    // Addresses start at the part's first address and add each step, wrapping mod 2^32.
    uint32_t address = parts_[k].first;
    for (uint32_t i = 0; i < pieceCount; ++i) {
      TMfInlinePiece p;
      uint32_t step = 0, symbol;
      if (i > 0 && !c[5].Number(step)) return false;
      address += step;
      p.Address = address;
      if (!c[6].Number(symbol)) return false;
      const int64_t site = model.SiteOf(out.sites, symbol);
      // This rejects the -2 of symbol 1 with no previous site, as well as any site outside the
      // part.
      if (site < -1 || site >= static_cast<int64_t>(siteCount)) return false;
      p.Site = static_cast<int32_t>(site);
      if (p.Site >= 0) {
        int64_t unit, line;
        if (!c[7].Value(model.Unit(out.sites, p.Site), unit) || !c[8].Value(model.Line(out.sites, p.Site), line))
          return false;
        if (unit < 0 || unit >= texts_) return false;
        p.Unit = static_cast<uint32_t>(unit);
        p.Line = Int(line);
      }
      model.Piece(out.sites, p);
      out.pieces.push_back(p);
    }
    return true;
  }

  // The texts of a group; false when it does not hold together.
  bool DecodeGroup(size_t g, std::vector<std::u16string>& out) const {
    const TGroupEntry& e = groups_[g];
    std::string raw;
    if (!Inflated(std::string_view(block_).substr(e.from, e.end - e.from), e.raw, e.crc, raw)) return false;
    TColumn c{reinterpret_cast<const uint8_t*>(raw.data()), reinterpret_cast<const uint8_t*>(raw.data()) + raw.size()};
    // The last group holds the remainder: with 130 texts, group 2 holds 2.
    const size_t count = std::min<size_t>(kTextGroup, texts_ - g * kTextGroup);
    out.clear();
    std::string before;
    for (size_t i = 0; i < count; ++i) {
      uint32_t shared, rest;
      // A shared prefix longer than the previous text, or a rest longer than the remaining bytes,
      // means the group is damaged.
      if (!c.Number(shared) || !c.Number(rest) || shared > before.size() || rest > static_cast<size_t>(c.end - c.at))
        return false;
      before.resize(shared);
      before.append(reinterpret_cast<const char*>(c.at), rest);
      c.at += rest;
      out.push_back(Utf8ToText(before));
    }
    return true;
  }

  // The frames at an address (absolute).
  std::vector<TInlineFrame> Frames(uint32_t address) {
    std::vector<TInlineFrame> frames;
    // Addresses below the base come before every part.
    if (address < base_) return frames;
    const int64_t k = PartAt(address - base_);
    if (k < 0) return frames;
    // The lock covers the caches, which `CachedPart` and `Text` change.
    std::lock_guard<std::mutex> hold(lock_);
    const TPart* part = CachedPart(k);
    if (!part) return frames;
    const auto& pieces = part->pieces;
    const auto it = std::upper_bound(pieces.begin(), pieces.end(), address - base_,
                                     [](uint32_t a, const TMfInlinePiece& p) { return a < p.Address; });
    // The address lies before the first piece of its part, so no piece covers it.
    if (it == pieces.begin()) return frames;
    const TMfInlinePiece& piece = *std::prev(it);
    // The innermost site with the piece's line, then each site it was
    // copied into with the line of the call inside it.
    uint32_t unit = piece.Unit;
    int32_t line = piece.Line;
    for (int32_t s = piece.Site; s >= 0 && frames.size() < kMaxInlineFrames;) {
      const TMfInlineSite& site = part->sites[static_cast<size_t>(s)];
      TInlineFrame f{{}, {}, line, site.DeclLine};
      // If any text cannot be read, the whole answer is empty rather than partial.
      if (!Text(site.Name, f.Name) || !Text(unit, f.Unit)) return {};
      frames.push_back(std::move(f));
      unit = site.CallUnit;
      line = site.CallLine;
      s = site.Parent;
    }
    return frames;
  }

  // Everything decoded, the parts' sites one after the other; empty when
  // any part does not hold together.
  TMfInlines All() const {
    TMfInlines all;
    for (size_t g = 0; g < groups_.size(); ++g) {
      std::vector<std::u16string> texts;
      if (!DecodeGroup(g, texts)) return {};
      for (std::u16string& t : texts) all.Texts.push_back(std::move(t));
    }
    for (size_t k = 0; k < parts_.size(); ++k) {
      TPart part;
      if (!DecodePart(k, part)) return {};
      // Parts number their sites from 0, so each part's parents and sites are moved past the sites
      // already gathered. Its addresses are made absolute with the base.
      const auto offset = static_cast<int32_t>(all.Sites.size());
      for (TMfInlineSite s : part.sites) {
        if (s.Parent >= 0) s.Parent += offset;
        all.Sites.push_back(s);
      }
      for (TMfInlinePiece p : part.pieces) {
        if (p.Site >= 0) p.Site += offset;
        p.Address += base_;
        all.Pieces.push_back(p);
      }
    }
    return all;
  }

 private:
  struct TGroupEntry {
    uint32_t from = 0, end = 0, raw = 0, crc = 0;
  };
  struct TPartEntry {
    uint32_t first = 0, from = 0, end = 0, raw = 0, crc = 0;
  };

  // A part decoded, through the few used last (a report's addresses lie
  // mostly in a few parts, each looked up again for its frames and lines);
  // null when it does not decode. Under the lock.
  const TPart* CachedPart(int64_t k) {
    // Uses the slot holding part k if there is one, and otherwise the slot used least recently.
    // Free slots have `used` 0, so they are taken first.
    TCachedPart* slot = &partCache_[0];
    for (TCachedPart& c : partCache_) {
      if (c.part == k) {
        c.used = ++clock_;
        return &c.data;
      }
      if (c.used < slot->used) slot = &c;
    }
    // The slot is marked empty before decoding, so a failed decode leaves no stale part under the
    // old number. With `used` 0 it is reused first.
    slot->part = -1;
    slot->used = ++clock_;
    if (!DecodePart(static_cast<size_t>(k), slot->data)) {
      slot->data = TPart{};
      slot->used = 0;
      return nullptr;
    }
    slot->part = k;
    return &slot->data;
  }

  // A text by index, through the last few groups decoded; false when its
  // group does not decode. Under the lock.
  bool Text(uint32_t index, std::u16string& text) {
    const size_t g = index / kTextGroup;
    TCachedGroup* slot = nullptr;
    // Group slots are reused in rotation, not by last use.
    for (TCachedGroup& c : groupCache_)
      if (c.group == static_cast<int64_t>(g)) slot = &c;
    if (!slot) {
      slot = &groupCache_[nextSlot_++ % std::size(groupCache_)];
      slot->group = static_cast<int64_t>(g);
      // A group that fails to decode is cached as empty, so later texts from it fail without
      // another inflate.
      if (!DecodeGroup(g, slot->texts)) slot->texts.clear();
    }
    const size_t i = index % kTextGroup;
    if (i >= slot->texts.size()) return false;
    text = slot->texts[i];
    return true;
  }

  std::string block_;
  // `base_` is added to the part-relative addresses; `texts_` is the number of unique texts in the
  // block.
  uint32_t base_ = 0, texts_ = 0;
  std::vector<TGroupEntry> groups_;
  std::vector<TPartEntry> parts_;
  std::mutex lock_;
  struct TCachedPart {
    int64_t part = -1;
    uint64_t used = 0;  // the clock's value when last used; 0: free
    TPart data;
  };
  TCachedPart partCache_[8];
  uint64_t clock_ = 0;
  struct TCachedGroup {
    int64_t group = -1;
    std::vector<std::u16string> texts;
  };
  TCachedGroup groupCache_[16];
  size_t nextSlot_ = 0;
};

// Any earlier inline data is dropped first, so inconsistent input leaves the table without any.
void TMapFile::SetInlines(TMfInlines inlines) {
  FInlines.reset();
  if (!inlines.Consistent()) return;
  const auto before = [](const TMfInlinePiece& a, const TMfInlinePiece& b) { return a.Address < b.Address; };
  // A stable sort keeps pieces with equal addresses in their given order.
  if (!std::is_sorted(inlines.Pieces.begin(), inlines.Pieces.end(), before))
    std::stable_sort(inlines.Pieces.begin(), inlines.Pieces.end(), before);
  std::string block = PackInlines(inlines);
  // With base 0, pieces keep their addresses as given. A block that could not be built leaves the
  // table without inline data.
  if (!block.empty()) SetInlineBlock(std::move(block), 0);
}

bool TMapFile::SetInlineBlock(std::string block, uint32_t base) {
  auto table = std::make_shared<TInlineTable>();
  // Reset before `Open`, so a refused block also leaves the table without inline data.
  FInlines.reset();
  if (!table->Open(std::move(block), base)) return false;
  FInlines = std::move(table);
  return true;
}

std::string_view TMapFile::InlineBlock() const { return FInlines ? FInlines->Block() : std::string_view(); }

TMfInlines TMapFile::Inlines() const { return FInlines ? FInlines->All() : TMfInlines{}; }

std::vector<TInlineFrame> TMapFile::InlineFrames(uint32_t address) const {
  // Inline frames, like the other address lookups, need a valid table.
  if (!FValid || !FInlines) return {};
  return FInlines->Frames(address);
}

void TMapFile::SetValid(bool valid) {
  FValid = valid;
  // Setting the flag to false leaves the keys as they are.
  if (valid) UpdateSearchKeys();
}

// Rebuilds the keys of the arrays whose keys are out of date.
void TMapFile::UpdateSearchKeys() {
  if (!SegmentKeys()) {
    // A compact copy of the starts lets the binary search touch only 32-bit keys. `firstData`
    // splits that array into its code and data halves.
    FKeys.segmentStarts.resize(FSItems.size());
    for (size_t i = 0; i < FSItems.size(); ++i) FKeys.segmentStarts[i] = FSItems[i].StartAddress;
    FKeys.firstData = FirstDataIndex(FSItems);
    FKeys.segments = true;
  }
  if (!PublicKeys()) {
    BuildBuckets(FPItems, FKeys.publicBuckets);
    FKeys.publics = true;
  }
  if (!LineKeys()) {
    BuildBuckets(FLItems, FKeys.lineBuckets);
    FKeys.lines = true;
  }
}

// Answers the index of a segment of the given kind that holds the address, or -1. Both branches
// run the same search; the second serves while the keys are stale, during building.
int32_t TMapFile::FindSegmentIndex(bool code, uint32_t address) const {
  if (SegmentKeys()) {
    const uint32_t* keys = FKeys.segmentStarts.data();
    const uint32_t* begin = keys + (code ? 0 : FKeys.firstData);
    const uint32_t* end = keys + (code ? FKeys.firstData : FKeys.segmentStarts.size());
    const uint32_t* it = std::upper_bound(begin, end, address);
    // Looks back from the last segment starting at or below the address. It goes on past a miss
    // only when the missed segment starts exactly at the address. For example, with (0x1000,
    // 0x100) then (0x1000, 0) and address 0x1000, the empty one misses and the longer one holds
    // it.
    while (it != begin) {
      --it;
      const size_t i = static_cast<size_t>(it - keys);
      // The end is exclusive: a segment (0x1000, 0x10) holds 0x100F but not 0x1010.
      if (address < EndOf(FSItems[i])) return static_cast<int32_t>(i);
      if (*it != address) break;
    }
    return -1;
  }
  const size_t firstData = FirstDataIndex(FSItems);
  const auto begin = FSItems.begin() + (code ? 0 : static_cast<std::ptrdiff_t>(firstData));
  const auto end = code ? FSItems.begin() + static_cast<std::ptrdiff_t>(firstData) : FSItems.end();
  auto it = std::upper_bound(begin, end, address,
                             [](uint32_t a, const TMfSegment& s) { return a < s.StartAddress; });
  // Equal starts sort the longer one first: look back over the run of
  // segments that start at or below the address for one that holds it.
  while (it != begin) {
    --it;
    if (address < EndOf(*it)) return static_cast<int32_t>(it - FSItems.begin());
    if (it->StartAddress != address) break;
  }
  return -1;
}

// An invalid table, or an address outside every segment, gives a default segment.
TMfSegment TMapFile::FindSegment(bool code, uint32_t address) const {
  if (!FValid) return {};
  const int32_t i = FindSegmentIndex(code, address);
  return i < 0 ? TMfSegment{} : FSItems[static_cast<size_t>(i)];
}

TMfSegment TMapFile::FindSegment(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= FSItems.size()) return {};
  return FSItems[static_cast<size_t>(index)];
}

const TMfSegment* TMapFile::SegmentAt(bool code, uint32_t address) const {
  if (!FValid) return nullptr;
  const int32_t i = FindSegmentIndex(code, address);
  return i < 0 ? nullptr : &FSItems[static_cast<size_t>(i)];
}

// The same search without the validity check, so readers can place entries while the table is
// still being built.
const TMfSegment* TMapFile::BuildingSegmentAt(bool code, uint32_t address) const {
  const int32_t i = FindSegmentIndex(code, address);
  return i < 0 ? nullptr : &FSItems[static_cast<size_t>(i)];
}

const TMfPublic* TMapFile::PublicAt(uint32_t address) const {
  if (!FValid || FPItems.empty()) return nullptr;
  // `above` counts the publics at or below the address, so `above - 1` is the nearest public at or
  // before it.
  size_t above;  // the first public above the address
  if (PublicKeys()) {
    above = EntriesUpTo(FPItems, FKeys.publicBuckets, address);
  } else {
    above = static_cast<size_t>(
        std::upper_bound(FPItems.begin(), FPItems.end(), address,
                         [](uint32_t a, const TMfPublic& p) { return a < p.Address; }) -
        FPItems.begin());
  }
  if (above == 0) return nullptr;
  // Past the last public, an address at or beyond the top of code is left unnamed rather than
  // charged to the last public.
  if (above == FPItems.size() && FTopOfCode != 0 && address >= FTopOfCode) return nullptr;
  return &FPItems[above - 1];
}

TMfPublic TMapFile::FindPublic(uint32_t address) const {
  const TMfPublic* p = PublicAt(address);
  return p ? *p : TMfPublic{};
}

TMfPublic TMapFile::FindPublic(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= FPItems.size()) return {};
  return FPItems[static_cast<size_t>(index)];
}

uint32_t TMapFile::FindPublic(bool code, std::u16string_view unit, std::u16string_view name,
                              bool caseSensitive) const {
  if (!FValid) return 0;
  // A linear scan over the segments of the kind whose unit matches, with the segment's end counted
  // as inside.
  const auto search = [&](std::u16string_view u) -> uint32_t {
    for (const TMfSegment& s : FSItems) {
      if (s.Code != code || !TextEquals(s.Unit_, u)) continue;
      for (const TMfPublic& p : FPItems) {
        if (p.Code != code || p.Address < s.StartAddress || p.Address > EndOf(s)) continue;
        if (caseSensitive ? p.Name == name : TextEquals(p.Name, name)) return p.Address;
      }
    }
    return 0;
  };
  if (const uint32_t a = search(unit)) return a;
  // A unit given with a dot is not retried. Without one, "Main" is tried as given, then as
  // "Main.cpp", "Main.h" and "Main.c".
  if (unit.find(u'.') != std::u16string_view::npos) return 0;
  for (const char16_t* ext : {u".cpp", u".h", u".c"}) {
    if (const uint32_t a = search(std::u16string(unit) + ext)) return a;
  }
  return 0;
}

int32_t TMapFile::FindLineIndex(uint32_t address) const {
  // The result is the index of the last line entry at or below the address, or -1 when there is
  // none.
  if (LineKeys()) return static_cast<int32_t>(EntriesUpTo(FLItems, FKeys.lineBuckets, address)) - 1;
  const auto it = std::upper_bound(FLItems.begin(), FLItems.end(), address,
                                   [](uint32_t a, const TMfLine& l) { return a < l.Address; });
  return it == FLItems.begin() ? -1 : static_cast<int32_t>(it - FLItems.begin()) - 1;
}

int32_t TMapFile::FindLine(uint32_t address) const {
  uint32_t next = 0;
  return FindLine(address, next);
}

int32_t TMapFile::FindLine(uint32_t address, uint32_t& next) const {
  if (!FValid) return 0;
  return LineIn(address, FindSegmentIndex(true, address), next);
}

// A non-null `codeSegment` must point into this table's segments, because its index comes from
// pointer subtraction.
int32_t TMapFile::FindLine(uint32_t address, const TMfSegment* codeSegment) const {
  if (!FValid) return 0;
  uint32_t next = 0;
  if (!codeSegment) return LineIn(address, -1, next);
  return LineIn(address, static_cast<int32_t>(codeSegment - FSItems.data()), next);
}

int32_t TMapFile::LineIn(uint32_t address, int32_t s, uint32_t& next) const {
  if (FLItems.empty()) {
    // With no line entries, a segment flagged as having line numbers answers -1 and everything
    // else answers 0.
    return s >= 0 && FSItems[static_cast<size_t>(s)].LineNumbers ? -1 : 0;
  }
  // The default tells the caller that the answer holds for this address only.
  next = address + 1;
  // Every table size resolves, a one-entry table included.
  const int32_t i = FindLineIndex(address);
  if (i < 0 || s < 0) return 0;
  const TMfSegment& seg = FSItems[static_cast<size_t>(s)];
  const TMfLine& entry = FLItems[static_cast<size_t>(i)];
  // An entry outside the address's code segment belongs to other code, so no line is reported.
  if (entry.Address < seg.StartAddress || entry.Address > EndOf(seg)) return 0;
  if (static_cast<size_t>(i) + 1 < FLItems.size()) {
    next = FLItems[static_cast<size_t>(i) + 1].Address;
  } else if (EndOf(seg) > address) {
    // For the last entry, the line holds to the segment's end, clamped to 32 bits.
    next = static_cast<uint32_t>(std::min<uint64_t>(EndOf(seg), 0xFFFFFFFFu));
  }
  return entry.Line;
}

uint32_t TMapFile::FindAddress(std::u16string_view segment, std::u16string_view public_) const {
  if (!FValid) return 0;
  for (const TMfSegment& s : FSItems) {
    // Here a segment's end is exclusive, while `FindPublic` by name counts it as inside.
    if (!TextEquals(s.Unit_, segment)) continue;
    for (const TMfPublic& p : FPItems) {
      if (p.Address >= s.StartAddress && p.Address < EndOf(s) && TextEquals(p.Name, public_))
        return p.Address;
    }
  }
  return 0;
}

// ---- Building ------------------------------------------------------------------

void TMapFile::AppendSegment(bool code, bool addBase, bool sorted, bool merge, std::u16string unit,
                             uint32_t length, uint32_t startAddress) {
  // A code-only table drops data segments altogether.
  if (FCodeOnly && !code) return;
  FKeys.segments = false;
  unit = CleanUnitName(std::move(unit));
  // With `addBase`, the start is relative to the base of code or of data.
  if (addBase) startAddress += code ? FBaseOfCode : FBaseOfData;
  // Slot 1 remembers the last code segment added and slot 0 the last data segment, for merging and
  // for `AppendPublic`.
  int32_t& last = FSLastAdded[code ? 1 : 0];
  size_t place = FSItems.size();
  if (merge) {
    if (last >= 0 && static_cast<size_t>(last) < FSItems.size()) {
      TMfSegment& l = FSItems[static_cast<size_t>(last)];
      // Merges with the last segment of the same kind and unit when the new start lies from that
      // segment's start up to two bytes past its end. For example, (0x1000, 0x10) and a new
      // (0x1012, 4) become (0x1000, 0x16).
      if (l.Code == code && l.Unit_ == unit && startAddress >= l.StartAddress &&
          uint64_t{startAddress} <= EndOf(l) + 2) {
        // The merged range keeps the larger end.
        const uint64_t end = std::max(EndOf(l), uint64_t{startAddress} + length);
        l.Length = static_cast<uint32_t>(std::min<uint64_t>(end - l.StartAddress, 0xFFFFFFFFu));
        return;
      }
    }
    TMfSegment probe;
    probe.Code = code;
    probe.StartAddress = startAddress;
    probe.Length = length;
    if (sorted) {
      while (place > 0 && SegmentBefore(probe, FSItems[place - 1])) --place;
    }
    // The new segment's place becomes the one that the next merge compares with.
    last = static_cast<int32_t>(place);
  }
  TMfSegment s;
  s.IsValid = true;
  s.Code = code;
  s.StartAddress = startAddress;
  s.Length = length;
  s.Unit_ = std::move(unit);
  // Adds the number of entries that the insert shifts.
  FSegmentWork += FSItems.size() - place;
  FSItems.insert(FSItems.begin() + static_cast<std::ptrdiff_t>(place), std::move(s));
}

void TMapFile::AppendPublic(bool code, std::u16string name, bool makeSegments, uint32_t address) {
  if (FCodeOnly && !code) return;
  FKeys.publics = false;
  // Compiler-generated type-information symbols.
  if (name.size() >= 6 && name[0] == u'@' && name[1] == u'$' && name[2] == u'x' && name[4] == u'$')
    return;
  std::u16string unit;
  SplitSymbolName(name, unit);
  // A leading "@@" is dropped after the split.
  if (name.size() >= 2 && name[0] == u'@' && name[1] == u'@') name.erase(0, 2);
  // Public addresses arrive relative to the base of code or of data and are stored absolute.
  address += code ? FBaseOfCode : FBaseOfData;

  // At this point the keys may be stale, so the search may use the fallback path.
  const int32_t g = FindSegmentIndex(code, address);
  if (g >= 0) {
    const std::u16string& gUnit = FSItems[static_cast<size_t>(g)].Unit_;
    // Cuts a leading "Unit." that matches the segment's unit, and only when text follows the dot.
    // With a unit of "Forms", "Forms.TForm.Show" becomes "TForm.Show".
    const auto cutPrefix = [&](std::u16string& text) {
      if (!gUnit.empty() && text.size() > gUnit.size() + 1 && text[gUnit.size()] == u'.' &&
          TextEquals(std::u16string_view(text).substr(0, gUnit.size()), gUnit)) {
        text.erase(0, gUnit.size() + 1);
        return true;
      }
      return false;
    };
    if (unit.empty() && cutPrefix(name)) unit = gUnit;
    // A public named exactly after its unit is named "initialization".
    if (name == gUnit) name = u"initialization";
    // A unit other than the segment's is folded into the name, after which the segment's unit
    // prefix is cut again.
    if (!unit.empty() && !TextEquals(unit, gUnit)) {
      name = unit + u"." + name;
      unit = gUnit;
      cutPrefix(name);
    }
  }

  TMfPublic p;
  p.IsValid = true;
  p.Code = code;
  p.Name = std::move(name);
  p.Address = address;
  // Publics are appended in arrival order; `SortPublicTable` restores address order before keys
  // are built.
  FPItems.push_back(std::move(p));

  if (makeSegments) {
    const int32_t last = FSLastAdded[code ? 1 : 0];
    TMfSegment* l = last >= 0 && static_cast<size_t>(last) < FSItems.size()
                        ? &FSItems[static_cast<size_t>(last)]
                        : nullptr;
    // A new segment is wanted only when no segment holds the address and the last segment of the
    // kind does not start there.
    const bool wanted = g < 0 && !(l && l->StartAddress == address);
    // Stretches the last segment of the kind up to this public. The stretch stops at the start of
    // the next segment of the same kind after it in the array, when that segment starts at or past
    // the last one's start.
    if (l && address > EndOf(*l)) {
      uint64_t end = address;
      for (size_t i = static_cast<size_t>(last) + 1; i < FSItems.size(); ++i) {
        ++FSegmentWork;
        if (FSItems[i].Code == code) {
          if (FSItems[i].StartAddress >= l->StartAddress) end = std::min<uint64_t>(end, FSItems[i].StartAddress);
          break;
        }
      }
      // The segment only ever grows.
      if (end > EndOf(*l)) l->Length = static_cast<uint32_t>(end - l->StartAddress);
    }
    if (wanted && (!l || !TextEquals(l->Unit_, unit)))
      AppendSegment(code, false, true, true, unit, 1, address);
  }
}

void TMapFile::AppendLine(int32_t line, uint32_t address, bool mustBeHigherThanLast) {
  // With the flag set, an address at or below the last one is dropped, so the array stays strictly
  // ascending.
  if (mustBeHigherThanLast && !FLItems.empty() && address <= FLItems.back().Address) return;
  FKeys.lines = false;
  FLItems.push_back({line, address});
}

// Tables read from a stream come sorted already: the check costs less than a sort.
void TMapFile::SortSegmentTable() {
  // The sort is stable, so equal entries keep their append order. The keys are then rebuilt for
  // any array whose keys are stale, whether or not the table is valid.
  if (!std::is_sorted(FSItems.begin(), FSItems.end(), SegmentBefore)) {
    std::stable_sort(FSItems.begin(), FSItems.end(), SegmentBefore);
    FKeys.segments = false;
  }
  UpdateSearchKeys();
}

void TMapFile::SortPublicTable() {
  const auto before = [](const TMfPublic& a, const TMfPublic& b) { return a.Address < b.Address; };
  if (!std::is_sorted(FPItems.begin(), FPItems.end(), before)) {
    std::stable_sort(FPItems.begin(), FPItems.end(), before);
    FKeys.publics = false;
  }
  UpdateSearchKeys();
}

void TMapFile::SortLineTable() {
  const auto before = [](const TMfLine& a, const TMfLine& b) { return a.Address < b.Address; };
  if (!std::is_sorted(FLItems.begin(), FLItems.end(), before)) {
    std::stable_sort(FLItems.begin(), FLItems.end(), before);
    FKeys.lines = false;
  }
  UpdateSearchKeys();
}

void TMapFile::StretchLastCodeSegment() {
  // Without a known top of code there is nothing to stretch to.
  if (FTopOfCode == 0) return;
  std::vector<TMfSegment>& segments = MutableSegments();
  for (size_t i = segments.size(); i-- > 0;) {
    if (!segments[i].Code) continue;
    // The last code segment in the array is made to end at the top of code. If it starts at or
    // beyond the top, it is left as it is.
    if (FTopOfCode > segments[i].StartAddress) segments[i].Length = FTopOfCode - segments[i].StartAddress;
    return;
  }
}

void TMapFile::MergeSegments(bool onlyTouching) {
  if (FSItems.empty()) return;
  FKeys.segments = false;
  // Compacts in place: w is the segment being built and r the one read next. The input must be
  // sorted, so after the equal-start case r starts above w.
  size_t w = 0;
  for (size_t r = 1; r < FSItems.size(); ++r) {
    TMfSegment& sw = FSItems[w];
    TMfSegment& sr = FSItems[r];
    // An empty segment, or one sharing its start with the next, is replaced by the next.
    if (sw.Length == 0 || sw.StartAddress == sr.StartAddress) {
      sw = std::move(sr);
      continue;
    }
    // Segments of the same kind are compared. Without `onlyTouching`, any gap between them is
    // closed as well.
    if (sw.Code == sr.Code && (!onlyTouching || EndOf(sw) >= sr.StartAddress)) {
      if (TextEquals(sw.Unit_, sr.Unit_)) {
        // Absorbed; the merged range keeps the larger end.
        const uint64_t end = std::max(EndOf(sw), EndOf(sr));
        sw.Length = static_cast<uint32_t>(std::min<uint64_t>(end - sw.StartAddress, 0xFFFFFFFFu));
        continue;
      }
      // Different units: the earlier segment is cut to end where the later one starts.
      sw.Length = sr.StartAddress - sw.StartAddress;
    }
    ++w;
    if (w != r) FSItems[w] = std::move(sr);
  }
  FSItems.resize(w + 1);
  // Merging moves entries, so the last-added places are reset and the keys rebuilt.
  ResetLastAdded();
  UpdateSearchKeys();
}

// ---- Descriptions --------------------------------------------------------------

bool DescribeAddressIn(const TMapFile& table, uint32_t address, TAddressInfo& info) {
  info = TAddressInfo{};
  // Address 0 gives false with an empty info. For an invalid table, only the module name is filled
  // in.
  if (address == 0) return false;
  info.moduleName = table.ModuleFileName();
  if (!table.IsValid()) return false;
  const TMfSegment* s = table.SegmentAt(true, address);
  if (s) info.unitName = s->Unit_;
  if (const TMfPublic* p = table.PublicAt(address)) {
    info.publicAddr = p->Address;
    info.publicName = p->Name;
  }
  // The -1 of a segment with line numbers but no entries is reported as 0.
  info.line = std::max(0, table.FindLine(address, s));
  return true;
}

bool DescribeAddressRef(const TMapFile& table, uint32_t address, TAddressRef& ref) {
  ref = TAddressRef{};
  if (address == 0 || !table.IsValid()) return false;
  ref.segment = table.SegmentAt(true, address);
  ref.public_ = table.PublicAt(address);
  ref.line = std::max(0, table.FindLine(address, ref.segment));
  return true;
}

std::u16string ProcNameIn(const TMapFile& table, uint32_t address) {
  const TMfPublic p = table.FindPublic(address);
  // A name is given only for an address at the exact start of a public.
  if (!p.IsValid || p.Address != address) return {};
  const std::u16string unit = table.FindSegment(true, address).Unit_;
  std::u16string text = unit.empty() ? p.Name : unit + u"." + p.Name;
  // A name containing '%' gets the module's file name in parentheses after it.
  if (text.find(u'%') != std::u16string::npos)
    text += u" (" + FileNameOf(table.ModuleFileName()) + u")";
  return text;
}

void LineOfAddressIn(const TMapFile& table, uint32_t address, int32_t& line, uint32_t& rangeStart,
                     uint32_t& rangeEnd) {
  if (address == 0) return;
  if (line != 0 && address >= rangeStart && address < rangeEnd) return;
  rangeEnd = address + 1;
  line = std::max(0, table.FindLine(address, rangeEnd));
  rangeStart = address;
}

std::string WithoutParameterList(std::string_view name) {
  std::string_view s = name;
  // Trailing qualifiers of member functions.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.size() > q.size() && s.substr(s.size() - q.size()) == q) {
        s.remove_suffix(q.size());
        cut = true;
      }
    }
  }
  // A name not ending in ')' is returned whole, qualifiers included.
  if (s.empty() || s.back() != ')') return std::string(name);
  int depth = 0;
  // Scans back with a depth count to the '(' that opens the last list: "f(void (*)(int))" gives
  // "f".
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) {
      // A name that is only a parameter list, or one whose brackets do not balance, is returned
      // whole.
      if (i == 0) return std::string(name);
      return std::string(s.substr(0, i));
    }
  }
  return std::string(name);
}
