// The symbol table of one module: code and data ranges of its units
// ("segments"), its named procedures and variables ("publics") and its
// source lines. A table is filled once through the building operations by
// one of the debug-information readers, sorted and merged, and then only
// read; every lookup is one binary search. Addresses are 32-bit values of
// the running process (or code-relative for a table built from a file that
// is not loaded). Nothing here raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TMfSegment {
  bool IsValid = false;
  bool Code = false;
  uint32_t StartAddress = 0;
  uint32_t Length = 0;
  std::u16string Unit_;
  bool LineNumbers = false;  // kept only in minimal tables (lines not stored)
};

struct TMfPublic {
  bool IsValid = false;
  bool Code = false;
  std::u16string Name;
  uint32_t Address = 0;
};

struct TMfLine {
  int32_t Line = 0;
  uint32_t Address = 0;
};

// Code that the compiler copied into its callers ("inlined") keeps its own
// procedures: a site is one inlined call, with the procedure called, the
// source line of the call (in the procedure or site it was copied into)
// and the called procedure's first line; a piece is a stretch of code,
// from its address to the next piece's, that lies in one innermost site,
// with its source line inside that site's procedure. Names and units are
// indexes into the texts. The table's own lines and units are those of the
// outermost procedure: there code inlined into it has the line of its
// call.
struct TMfInlineSite {
  uint32_t Name = 0;
  uint32_t CallUnit = 0;
  int32_t CallLine = 0;
  int32_t DeclLine = 0;  // 0 when not known
  int32_t Parent = -1;   // the site this one was copied into (a lower index); -1: the procedure itself
};
struct TMfInlinePiece {
  uint32_t Address = 0;
  int32_t Site = -1;  // -1: no inlined code from here on
  uint32_t Unit = 0;
  int32_t Line = 0;
};
struct TMfInlines {
  std::vector<std::u16string> Texts;
  std::vector<TMfInlineSite> Sites;
  std::vector<TMfInlinePiece> Pieces;  // sorted by address
  bool Empty() const { return Pieces.empty(); }
  // Every index in range and every parent below its site: a chain always
  // ends.
  bool Consistent() const;
};

// One inlined procedure at an address: its name, and the unit and line
// that the address has inside it.
struct TInlineFrame {
  std::u16string Name, Unit;
  int32_t Line = 0;
  int32_t DeclLine = 0;  // the procedure's first line, 0 when not known
};
// More inlined levels than this at one address are not told.
inline constexpr size_t kMaxInlineFrames = 64;

// The inlined code's table as a table keeps it: packed, as the container
// carries it, and decoded a part at a time where a lookup needs it (see
// map_file.cpp for its form).
class TInlineTable;

// Facts of a loaded image that the table takes from its headers.
struct TImageRanges {
  uint32_t baseOfCode = 0, topOfCode = 0;  // absolute; topOfCode 0 = not known
  uint32_t baseOfData = 0, topOfData = 0;
};

class TMapFile {
 public:
  // An empty table; valid false is the "nothing found" answer, valid true
  // a table about to be filled (it becomes valid only when a source is read).
  TMapFile() = default;
  TMapFile(const std::u16string& moduleFileName, uint32_t hInstance, bool codeOnly);

  // ---- Queries ----
  TMfSegment FindSegment(bool code, uint32_t address) const;
  TMfSegment FindSegment(int32_t index) const;
  TMfPublic FindPublic(uint32_t address) const;
  TMfPublic FindPublic(int32_t index) const;
  // The address of a named procedure or variable of a unit; 0 when none.
  uint32_t FindPublic(bool code, std::u16string_view unit, std::u16string_view name,
                      bool caseSensitive) const;
  // The line of an address: > 0 the line, 0 not known, -1 a minimal table
  // whose full file has lines there. next receives the first address after
  // that line's code (address + 1 when the line's end is not known).
  int32_t FindLine(uint32_t address) const;
  int32_t FindLine(uint32_t address, uint32_t& next) const;
  // The same with the code segment that SegmentAt (true, address) gave.
  int32_t FindLine(uint32_t address, const TMfSegment* codeSegment) const;
  uint32_t FindAddress(std::u16string_view segment, std::u16string_view public_) const;
  // The same lookups without copies: the entry in the table, or null (also
  // for an invalid table).
  const TMfSegment* SegmentAt(bool code, uint32_t address) const;
  const TMfPublic* PublicAt(uint32_t address) const;
  // The segment of the kind that holds the address, also while the table
  // is being built and not yet valid (for readers that name publics after
  // the units already read); the segments must be sorted.
  const TMfSegment* BuildingSegmentAt(bool code, uint32_t address) const;
  // The inlined procedures at an address, innermost first; empty when the
  // address lies in no inlined code or the table is invalid. The procedure
  // that holds the address (FindPublic) follows the last of them, with the
  // line that FindLine gives: the last one's call. Safe from several
  // threads at once (the decoded parts are shared under a lock).
  std::vector<TInlineFrame> InlineFrames(uint32_t address) const;

  // ---- Building ----
  void AppendSegment(bool code, bool addBase, bool sorted, bool merge, std::u16string unit,
                     uint32_t length, uint32_t startAddress);
  void AppendPublic(bool code, std::u16string name, bool makeSegments, uint32_t address);
  void AppendLine(int32_t line, uint32_t address, bool mustBeHigherThanLast);
  void SortSegmentTable();
  void SortPublicTable();
  void SortLineTable();
  void MergeSegments(bool onlyTouching);
  // The last code segment reaches the end of code (when that is known and
  // lies above the segment's start): readers whose units give only starts.
  void StretchLastCodeSegment();
  // The inlined code's table (replacing any), packed here; its pieces are
  // sorted first. An inconsistent one is dropped.
  void SetInlines(TMfInlines inlines);
  // The packed form as the container carries it, its addresses moved by
  // base; false (and no inlined code) when its index does not hold
  // together. A part that turns out damaged when a lookup decodes it tells
  // nothing.
  bool SetInlineBlock(std::string block, uint32_t base);
  // Drops every entry (a reader that failed half-way leaves nothing behind).
  void ClearTables();

  // ---- State ----
  bool IsValid() const { return FValid; }
  void SetValid(bool valid);
  bool CodeOnly() const { return FCodeOnly; }
  const std::string& MinDebugInfo() const { return FMinDebugInfo; }
  void SetMinDebugInfo(std::string identity) { FMinDebugInfo = std::move(identity); }
  uint32_t EntryPoint() const { return FEntryPoint; }
  void SetEntryPoint(uint32_t address) { FEntryPoint = address; }
  uint32_t BaseOfCode() const { return FBaseOfCode; }
  uint32_t TopOfCode() const { return FTopOfCode; }
  uint32_t BaseOfData() const { return FBaseOfData; }
  uint32_t TopOfData() const { return FTopOfData; }
  uint32_t HInstance() const { return FHInstance; }
  uint32_t CorrectBase() const { return FCorrectBase; }
  void SetCorrectBase(uint32_t value) { FCorrectBase = value; }
  void SetRanges(const TImageRanges& ranges);
  void SetTopOfCode(uint32_t top) { FTopOfCode = top; }
  const std::u16string& ModuleFileName() const { return FModuleFileName; }
  const std::u16string& MapFileName() const { return FMapFileName; }
  void SetModuleFileName(const std::u16string& name) { FModuleFileName = name; }
  void SetMapFileName(const std::u16string& name) { FMapFileName = name; }
  void ResetLastAdded() { FSLastAdded[0] = FSLastAdded[1] = -1; }
  // The segment entries that sorted insertions moved and that stretching a
  // segment passed over, so far: readers of outside data charge this work
  // (each entry made out of order costs up to the table's size).
  uint64_t SegmentWork() const { return FSegmentWork; }

  // The arrays, for the stream writer and reader and for tests. Changes
  // through the mutable ones count once the table is sorted or made valid.
  const std::vector<TMfSegment>& Segments() const { return FSItems; }
  const std::vector<TMfPublic>& Publics() const { return FPItems; }
  const std::vector<TMfLine>& Lines() const { return FLItems; }
  // The packed inlined code (its addresses as they were given) and the
  // whole of it decoded (for tools and tests: it costs what it holds).
  bool HasInlines() const { return FInlines != nullptr; }
  std::string_view InlineBlock() const;
  TMfInlines Inlines() const;
  std::vector<TMfSegment>& MutableSegments() {
    FKeys.segments = false;
    return FSItems;
  }
  std::vector<TMfPublic>& MutablePublics() {
    FKeys.publics = false;
    return FPItems;
  }
  std::vector<TMfLine>& MutableLines() {
    FKeys.lines = false;
    return FLItems;
  }

 private:
  int32_t FindSegmentIndex(bool code, uint32_t address) const;
  int32_t FindLineIndex(uint32_t address) const;
  int32_t LineIn(uint32_t address, int32_t segmentIndex, uint32_t& next) const;
  void UpdateSearchKeys();

  bool FCodeOnly = false;
  std::vector<TMfSegment> FSItems;
  std::vector<TMfPublic> FPItems;
  std::vector<TMfLine> FLItems;
  std::shared_ptr<TInlineTable> FInlines;  // null: none
  uint32_t FEntryPoint = 0;
  uint32_t FBaseOfData = 0, FTopOfData = 0;
  uint32_t FHInstance = 0;
  bool FValid = false;
  uint32_t FBaseOfCode = 0, FTopOfCode = 0;
  std::u16string FModuleFileName;
  std::u16string FMapFileName;
  std::string FMinDebugInfo;
  int32_t FSLastAdded[2] = {-1, -1};  // indexed by Code
  uint32_t FCorrectBase = 0;
  uint64_t FSegmentWork = 0;

  // Search aids, so that a lookup touches a few cache lines: the segment
  // starts side by side, and over the publics and lines buckets (for each
  // stretch of 2^shift bytes from the lowest address on, the index of its
  // first entry; a search looks at the few entries of one stretch). Built
  // when the table is sorted or made valid; any change through the building
  // operations or the mutable arrays sets them aside until then (the arrays
  // are searched whole meanwhile).
  struct TKeyBuckets {
    uint32_t base = 0;
    unsigned shift = 0;
    std::vector<uint32_t> first;  // one more than the stretches; empty: none
    size_t items = 0;             // the array's size when they were built
  };
  struct TSearchKeys {
    std::vector<uint32_t> segmentStarts;
    TKeyBuckets publicBuckets, lineBuckets;
    size_t firstData = 0;  // the first data segment
    bool segments = false, publics = false, lines = false;
  } FKeys;
  bool SegmentKeys() const { return FKeys.segments && FKeys.segmentStarts.size() == FSItems.size(); }
  bool PublicKeys() const { return FKeys.publics && FKeys.publicBuckets.items == FPItems.size(); }
  bool LineKeys() const { return FKeys.lines && FKeys.lineBuckets.items == FLItems.size(); }
};

// What DescribeAddress tells about an address.
struct TAddressInfo {
  std::u16string moduleName;  // full path of the module
  std::u16string unitName;
  int32_t line = 0;  // 0 when not known
  uint32_t publicAddr = 0;
  std::u16string publicName;
};

// The same without copies: views into the table, valid while it lives
// (cached tables live until finalisation).
struct TAddressRef {
  const TMfSegment* segment = nullptr;  // the code segment holding the address
  const TMfPublic* public_ = nullptr;
  int32_t line = 0;
};
bool DescribeAddressRef(const TMapFile& table, uint32_t address, TAddressRef& ref);

// Descriptions from one table (the module-level functions of the cache use
// these with the table of the address's module).
bool DescribeAddressIn(const TMapFile& table, uint32_t address, TAddressInfo& info);
std::u16string ProcNameIn(const TMapFile& table, uint32_t address);
void LineOfAddressIn(const TMapFile& table, uint32_t address, int32_t& line, uint32_t& rangeStart,
                     uint32_t& rangeEnd);

// A procedure name without its parameter list ("ns::f(int) const" becomes
// "ns::f"); names without one are kept.
std::string WithoutParameterList(std::string_view name);
