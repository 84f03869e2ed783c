#include "faxor/debuginfo/map_file.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "support/paths.h"
#include "support/symbol_names.h"
#include "support/text.h"

namespace {

uint64_t EndOf(const TMfSegment& s) { return uint64_t{s.StartAddress} + s.Length; }

// Segment order: code before data, then by start, equal starts the longer first.
bool SegmentBefore(const TMfSegment& a, const TMfSegment& b) {
  if (a.Code != b.Code) return a.Code;
  if (a.StartAddress != b.StartAddress) return a.StartAddress < b.StartAddress;
  return a.Length > b.Length;
}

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
  buckets.first.clear();
  buckets.items = items.size();
  // Small arrays are searched whole.
  if (items.size() < 64 || items.back().Address < items.front().Address) return;
  buckets.base = items.front().Address;
  const uint64_t span = uint64_t{items.back().Address} - buckets.base + 1;
  // About one stretch per two entries.
  buckets.shift = 0;
  while ((span >> buckets.shift) > items.size() / 2) ++buckets.shift;
  buckets.first.resize(static_cast<size_t>(span >> buckets.shift) + 2);
  // A stretch begins at the first entry in it or beyond it. (Entries out of
  // order give wrong answers, as any search of them does, but every range
  // stays inside the array.)
  size_t i = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    const size_t stretch = (items[k].Address - buckets.base) >> buckets.shift;
    for (; i <= stretch && i < buckets.first.size(); ++i) buckets.first[i] = static_cast<uint32_t>(k);
  }
  for (; i < buckets.first.size(); ++i) buckets.first[i] = static_cast<uint32_t>(items.size());
}

// The number of entries not above address (std::upper_bound's place).
template <typename TItem, typename TBuckets>
size_t EntriesUpTo(const std::vector<TItem>& items, const TBuckets& buckets, uint32_t address) {
  const auto above = [](uint32_t a, const TItem& item) { return a < item.Address; };
  if (buckets.first.empty())
    return static_cast<size_t>(std::upper_bound(items.begin(), items.end(), address, above) - items.begin());
  if (address < buckets.base) return 0;
  // The stretch's entries lie from its first entry to the next stretch's.
  const uint64_t i = (uint64_t{address} - buckets.base) >> buckets.shift;
  const auto from = items.begin() + buckets.first[std::min<uint64_t>(i, buckets.first.size() - 1)];
  const auto to = i + 1 < buckets.first.size() ? items.begin() + buckets.first[i + 1] : items.end();
  return static_cast<size_t>(std::upper_bound(from, to, address, above) - items.begin());
}

// The first index of data segments (segments are sorted code first).
size_t FirstDataIndex(const std::vector<TMfSegment>& items) {
  return static_cast<size_t>(
      std::partition_point(items.begin(), items.end(), [](const TMfSegment& s) { return s.Code; }) -
      items.begin());
}

}  // namespace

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

void TMapFile::ClearTables() {
  FSItems.clear();
  FPItems.clear();
  FLItems.clear();
  FInlines = TMfInlines{};
  ResetLastAdded();
  FKeys = TSearchKeys{};
}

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

void TMapFile::SetInlines(TMfInlines inlines) {
  if (!inlines.Consistent()) inlines = TMfInlines{};
  const auto before = [](const TMfInlinePiece& a, const TMfInlinePiece& b) { return a.Address < b.Address; };
  if (!std::is_sorted(inlines.Pieces.begin(), inlines.Pieces.end(), before))
    std::stable_sort(inlines.Pieces.begin(), inlines.Pieces.end(), before);
  FInlines = std::move(inlines);
}

std::vector<TInlineFrame> TMapFile::InlineFrames(uint32_t address) const {
  std::vector<TInlineFrame> frames;
  const auto& pieces = FInlines.Pieces;
  if (!FValid || pieces.empty()) return frames;
  const auto above = [](uint32_t a, const TMfInlinePiece& p) { return a < p.Address; };
  const auto it = std::upper_bound(pieces.begin(), pieces.end(), address, above);
  if (it == pieces.begin()) return frames;
  const TMfInlinePiece& piece = *std::prev(it);
  const auto& texts = FInlines.Texts;
  // The innermost site with the piece's line, then each site it was
  // copied into with the line of the call inside it.
  std::u16string_view unit = piece.Site >= 0 ? std::u16string_view(texts[piece.Unit]) : std::u16string_view();
  int32_t line = piece.Line;
  for (int32_t s = piece.Site; s >= 0 && frames.size() < kMaxInlineFrames;) {
    const TMfInlineSite& site = FInlines.Sites[static_cast<size_t>(s)];
    frames.push_back({texts[site.Name], unit, line, site.DeclLine});
    unit = texts[site.CallUnit];
    line = site.CallLine;
    s = site.Parent;
  }
  return frames;
}

void TMapFile::SetValid(bool valid) {
  FValid = valid;
  if (valid) UpdateSearchKeys();
}

// Rebuilds the keys of the arrays whose keys are out of date.
void TMapFile::UpdateSearchKeys() {
  if (!SegmentKeys()) {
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

int32_t TMapFile::FindSegmentIndex(bool code, uint32_t address) const {
  if (SegmentKeys()) {
    const uint32_t* keys = FKeys.segmentStarts.data();
    const uint32_t* begin = keys + (code ? 0 : FKeys.firstData);
    const uint32_t* end = keys + (code ? FKeys.firstData : FKeys.segmentStarts.size());
    const uint32_t* it = std::upper_bound(begin, end, address);
    while (it != begin) {
      --it;
      const size_t i = static_cast<size_t>(it - keys);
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

const TMfSegment* TMapFile::BuildingSegmentAt(bool code, uint32_t address) const {
  const int32_t i = FindSegmentIndex(code, address);
  return i < 0 ? nullptr : &FSItems[static_cast<size_t>(i)];
}

const TMfPublic* TMapFile::PublicAt(uint32_t address) const {
  if (!FValid || FPItems.empty()) return nullptr;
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
  if (unit.find(u'.') != std::u16string_view::npos) return 0;
  for (const char16_t* ext : {u".cpp", u".h", u".c"}) {
    if (const uint32_t a = search(std::u16string(unit) + ext)) return a;
  }
  return 0;
}

int32_t TMapFile::FindLineIndex(uint32_t address) const {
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

int32_t TMapFile::FindLine(uint32_t address, const TMfSegment* codeSegment) const {
  if (!FValid) return 0;
  uint32_t next = 0;
  if (!codeSegment) return LineIn(address, -1, next);
  return LineIn(address, static_cast<int32_t>(codeSegment - FSItems.data()), next);
}

int32_t TMapFile::LineIn(uint32_t address, int32_t s, uint32_t& next) const {
  if (FLItems.empty()) {
    return s >= 0 && FSItems[static_cast<size_t>(s)].LineNumbers ? -1 : 0;
  }
  next = address + 1;
  // Every table size resolves, a one-entry table included.
  const int32_t i = FindLineIndex(address);
  if (i < 0 || s < 0) return 0;
  const TMfSegment& seg = FSItems[static_cast<size_t>(s)];
  const TMfLine& entry = FLItems[static_cast<size_t>(i)];
  if (entry.Address < seg.StartAddress || entry.Address > EndOf(seg)) return 0;
  if (static_cast<size_t>(i) + 1 < FLItems.size()) {
    next = FLItems[static_cast<size_t>(i) + 1].Address;
  } else if (EndOf(seg) > address) {
    next = static_cast<uint32_t>(std::min<uint64_t>(EndOf(seg), 0xFFFFFFFFu));
  }
  return entry.Line;
}

uint32_t TMapFile::FindAddress(std::u16string_view segment, std::u16string_view public_) const {
  if (!FValid) return 0;
  for (const TMfSegment& s : FSItems) {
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
  if (FCodeOnly && !code) return;
  FKeys.segments = false;
  unit = CleanUnitName(std::move(unit));
  if (addBase) startAddress += code ? FBaseOfCode : FBaseOfData;
  int32_t& last = FSLastAdded[code ? 1 : 0];
  size_t place = FSItems.size();
  if (merge) {
    if (last >= 0 && static_cast<size_t>(last) < FSItems.size()) {
      TMfSegment& l = FSItems[static_cast<size_t>(last)];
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
    last = static_cast<int32_t>(place);
  }
  TMfSegment s;
  s.IsValid = true;
  s.Code = code;
  s.StartAddress = startAddress;
  s.Length = length;
  s.Unit_ = std::move(unit);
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
  if (name.size() >= 2 && name[0] == u'@' && name[1] == u'@') name.erase(0, 2);
  address += code ? FBaseOfCode : FBaseOfData;

  const int32_t g = FindSegmentIndex(code, address);
  if (g >= 0) {
    const std::u16string& gUnit = FSItems[static_cast<size_t>(g)].Unit_;
    const auto cutPrefix = [&](std::u16string& text) {
      if (!gUnit.empty() && text.size() > gUnit.size() + 1 && text[gUnit.size()] == u'.' &&
          TextEquals(std::u16string_view(text).substr(0, gUnit.size()), gUnit)) {
        text.erase(0, gUnit.size() + 1);
        return true;
      }
      return false;
    };
    if (unit.empty() && cutPrefix(name)) unit = gUnit;
    if (name == gUnit) name = u"initialization";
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
  FPItems.push_back(std::move(p));

  if (makeSegments) {
    const int32_t last = FSLastAdded[code ? 1 : 0];
    TMfSegment* l = last >= 0 && static_cast<size_t>(last) < FSItems.size()
                        ? &FSItems[static_cast<size_t>(last)]
                        : nullptr;
    const bool wanted = g < 0 && !(l && l->StartAddress == address);
    if (l && address > EndOf(*l)) {
      uint64_t end = address;
      for (size_t i = static_cast<size_t>(last) + 1; i < FSItems.size(); ++i) {
        ++FSegmentWork;
        if (FSItems[i].Code == code) {
          if (FSItems[i].StartAddress >= l->StartAddress) end = std::min<uint64_t>(end, FSItems[i].StartAddress);
          break;
        }
      }
      if (end > EndOf(*l)) l->Length = static_cast<uint32_t>(end - l->StartAddress);
    }
    if (wanted && (!l || !TextEquals(l->Unit_, unit)))
      AppendSegment(code, false, true, true, unit, 1, address);
  }
}

void TMapFile::AppendLine(int32_t line, uint32_t address, bool mustBeHigherThanLast) {
  if (mustBeHigherThanLast && !FLItems.empty() && address <= FLItems.back().Address) return;
  FKeys.lines = false;
  FLItems.push_back({line, address});
}

// Tables read from a stream come sorted already: the check costs less than a sort.
void TMapFile::SortSegmentTable() {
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
  if (FTopOfCode == 0) return;
  std::vector<TMfSegment>& segments = MutableSegments();
  for (size_t i = segments.size(); i-- > 0;) {
    if (!segments[i].Code) continue;
    if (FTopOfCode > segments[i].StartAddress) segments[i].Length = FTopOfCode - segments[i].StartAddress;
    return;
  }
}

void TMapFile::MergeSegments(bool onlyTouching) {
  if (FSItems.empty()) return;
  FKeys.segments = false;
  size_t w = 0;
  for (size_t r = 1; r < FSItems.size(); ++r) {
    TMfSegment& sw = FSItems[w];
    TMfSegment& sr = FSItems[r];
    if (sw.Length == 0 || sw.StartAddress == sr.StartAddress) {
      sw = std::move(sr);
      continue;
    }
    if (sw.Code == sr.Code && (!onlyTouching || EndOf(sw) >= sr.StartAddress)) {
      if (TextEquals(sw.Unit_, sr.Unit_)) {
        // Absorbed; the merged range keeps the larger end.
        const uint64_t end = std::max(EndOf(sw), EndOf(sr));
        sw.Length = static_cast<uint32_t>(std::min<uint64_t>(end - sw.StartAddress, 0xFFFFFFFFu));
        continue;
      }
      sw.Length = sr.StartAddress - sw.StartAddress;
    }
    ++w;
    if (w != r) FSItems[w] = std::move(sr);
  }
  FSItems.resize(w + 1);
  ResetLastAdded();
  UpdateSearchKeys();
}

// ---- Descriptions --------------------------------------------------------------

bool DescribeAddressIn(const TMapFile& table, uint32_t address, TAddressInfo& info) {
  info = TAddressInfo{};
  if (address == 0) return false;
  info.moduleName = table.ModuleFileName();
  if (!table.IsValid()) return false;
  const TMfSegment* s = table.SegmentAt(true, address);
  if (s) info.unitName = s->Unit_;
  if (const TMfPublic* p = table.PublicAt(address)) {
    info.publicAddr = p->Address;
    info.publicName = p->Name;
  }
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
  if (!p.IsValid || p.Address != address) return {};
  const std::u16string unit = table.FindSegment(true, address).Unit_;
  std::u16string text = unit.empty() ? p.Name : unit + u"." + p.Name;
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
  if (s.empty() || s.back() != ')') return std::string(name);
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) {
      if (i == 0) return std::string(name);
      return std::string(s.substr(0, i));
    }
  }
  return std::string(name);
}
