// faxor-symbols: builds the framework's symbol table of a Windows executable
// or DLL from its DWARF debug information (and its COFF symbols) and writes
// the packed container that the framework loads from the module's ZEL/FAXOR
// resource or from a .zel file; on request also the linker-map text.
//
//   faxor-symbols MODULE -o CONTAINER [--map FILE] [--zel FILE] [--stats]
//   faxor-symbols --lookup CONTAINER|MODULE [--base HEX] [--inlining]   addresses (hex) on stdin
//   faxor-symbols --finish FIRST-LINK FINAL-LINK    the two-link check and checksum
//   faxor-symbols --map-round-trip MODULE           the map text reads back as the table
//
// A module whose DWARF was moved into a file of its own is read through the
// file its .gnu_debuglink names, beside it. --lookup of a module looks up
// the tables it carries (resource ZEL/FAXOR), by default from its start of
// code. --finish also serves between a linked image and its stripped form.
//
// Units are source files, procedures come from the DWARF subprograms first
// and the COFF symbols second, lines from the line table; code inlined into
// a procedure is told as the line of its call in the outermost procedure,
// so that unit, procedure and line of an address agree. The inlined code
// keeps its own procedures and lines besides, in the table of inlined
// calls (sites) and the stretches of code in each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/debuginfo/map_file.h"
#include "faxor/debuginfo/map_text.h"
#include "faxor/debuginfo/packed_table.h"
#include "support/compression.h"
#include "support/pe_image.h"
#include "support/text.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

namespace {

using namespace llvm;

struct TPiece {
  uint64_t lo = 0, hi = 0;  // [lo, hi)
  std::string file;
  uint32_t line = 0;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileOf(const DWARFDebugLine::LineTable* lt, DWARFUnit& cu, uint64_t index) {
  std::string name;
  if (lt && lt->getFileNameByIndex(index, cu.getCompilationDir(),
                                   DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name))
    return name;
  return {};
}

// A demangled name without the return type that template functions carry
// in front ("int f<int>" becomes "f<int>"; "operator new" stays whole).
std::string WithoutReturnType(const std::string& name) {
  int depth = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    else if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
    else if (c == ' ' && depth == 0 && !(i >= 8 && name.compare(i - 8, 8, "operator") == 0))
      cut = i;
  }
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// GCC's clones keep the name of their original: f.isra.0, f.part.1,
// f.constprop.0, f.cold.
std::string WithoutCloneSuffix(std::string name) {
  for (const char* suffix : {".isra.", ".part.", ".constprop.", ".cold"}) {
    const size_t at = name.find(suffix);
    if (at != std::string::npos && at > 0) name.resize(at);
  }
  return name;
}

// A procedure name as the table keeps it: the demangled linkage name without
// its parameter list and return type.
std::string StdcallPlain(std::string name);

std::string ProcedureName(StringRef raw) {
  std::string name = raw.str();
  if (name.empty()) return name;
  if (name.rfind("_Z", 0) != 0) return StdcallPlain(WithoutCloneSuffix(name));
  // A stdcall C++ name carries its @n after the mangled name too.
  return WithoutReturnType(WithoutParameterList(llvm::demangle(StdcallPlain(name))));
}

// No @n of stdcall names.
std::string StdcallPlain(std::string name) {
  const size_t at = name.rfind('@');
  if (at != std::string::npos && at > 0 && at + 1 < name.size() &&
      name.find_first_not_of("0123456789", at + 1) == std::string::npos)
    name.resize(at);
  return name;
}

// COFF symbol names: no leading underscore of 32-bit C names, no @n of
// stdcall names; C++ names demangled.
std::string CoffName(std::string name) {
  if (!name.empty() && name[0] == '_') name.erase(0, 1);
  name = WithoutCloneSuffix(StdcallPlain(name));
  if (name.rfind("_Z", 0) == 0) return ProcedureName(name);
  return name;
}

// The name of the procedure that an inlined call copied: its demangled
// linkage name, or, without one (lambdas, procedures of local classes), its
// name behind the names of the scopes that hold its declaration.
std::string InlinedProcedureName(DWARFDie call) {
  if (const char* linkage = call.getLinkageName()) return ProcedureName(linkage);
  DWARFDie origin = call.getAttributeValueAsReferencedDie(dwarf::DW_AT_abstract_origin);
  if (!origin) return {};
  if (DWARFDie declaration = origin.getAttributeValueAsReferencedDie(dwarf::DW_AT_specification))
    origin = declaration;
  std::string name = ProcedureName(origin.getShortName() ? origin.getShortName() : "");
  for (DWARFDie scope = origin.getParent(); scope && scope.getTag() != dwarf::DW_TAG_compile_unit;) {
    const dwarf::Tag tag = scope.getTag();
    const char* own = scope.getShortName();
    if (tag == dwarf::DW_TAG_namespace) {
      name = std::string(own ? own : "(anonymous namespace)") + "::" + name;
    } else if (tag == dwarf::DW_TAG_class_type || tag == dwarf::DW_TAG_structure_type ||
               tag == dwarf::DW_TAG_union_type) {
      name = std::string(own ? own : "{lambda}") + "::" + name;
    } else if (tag == dwarf::DW_TAG_subprogram) {
      // A procedure with a linkage name says its whole scope.
      if (const char* linkage = scope.getLinkageName()) return ProcedureName(linkage) + "::" + name;
      if (own) name = std::string(own) + "::" + name;
      if (DWARFDie declaration = scope.getAttributeValueAsReferencedDie(dwarf::DW_AT_specification)) {
        scope = declaration.getParent();
        continue;
      }
    }
    scope = scope.getParent();
  }
  return name;
}

// An inlined call's range of code at its depth (1: copied into the
// procedure itself).
struct TInlineRange {
  uint64_t lo = 0, hi = 0;
  int depth = 0;
  int32_t site = -1;
};

struct TBuilder {
  uint64_t codeLo = 0, codeHi = 0;  // absolute VAs of the code range
  std::vector<TPiece> rows;         // from the line tables
  std::vector<TInlineRange> inlined;
  std::map<uint64_t, std::string> procedures;  // start -> name
  std::set<uint64_t> shortNamed;  // DWARF gave no linkage name: a symbol's name is better
  std::vector<std::pair<uint64_t, uint64_t>> procedureRanges;
  // The inlined calls as the table keeps them: texts, sites (one per
  // distinct call and chain of calls around it), and the files of the
  // sites' calls (for the outermost procedure's lines).
  TMfInlines inlines;
  std::vector<std::string> siteCallFiles;
  std::map<std::string, uint32_t> textIndex;
  std::map<std::tuple<uint32_t, uint32_t, int32_t, int32_t, int32_t>, int32_t> siteIndex;

  bool InCode(uint64_t lo, uint64_t hi) const { return lo >= codeLo && hi <= codeHi && lo < hi; }

  uint32_t Text(const std::string& text) {
    auto [it, added] = textIndex.emplace(text, static_cast<uint32_t>(inlines.Texts.size()));
    if (added) inlines.Texts.push_back(Utf8ToText(text));
    return it->second;
  }

  int32_t Site(const std::string& name, const std::string& callFile, int32_t callLine, int32_t declLine,
               int32_t parent) {
    // Scopes joined by "." as in the procedures' names.
    std::string shown;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name.compare(i, 2, "::") == 0) shown += '.', ++i;
      else shown += name[i];
    }
    const uint32_t nameText = Text(shown), unitText = Text(BaseName(callFile));
    auto [it, added] = siteIndex.emplace(std::make_tuple(nameText, unitText, callLine, declLine, parent),
                                         static_cast<int32_t>(inlines.Sites.size()));
    if (added) {
      inlines.Sites.push_back({nameText, unitText, callLine, declLine, parent});
      siteCallFiles.push_back(callFile);
    }
    return it->second;
  }

  void WalkInlines(DWARFDie die, DWARFUnit& cu, const DWARFDebugLine::LineTable* lt, int depth = 1,
                   int32_t parent = -1) {
    for (DWARFDie child = die.getFirstChild(); child && !child.isNULL(); child = child.getSibling()) {
      const dwarf::Tag tag = child.getTag();
      if (tag == dwarf::DW_TAG_inlined_subroutine) {
        uint32_t callFile = 0, callLine = 0, declLine = 0;
        if (auto f = child.find(dwarf::DW_AT_call_file)) callFile = static_cast<uint32_t>(f->getAsUnsignedConstant().getValueOr(0));
        if (auto l = child.find(dwarf::DW_AT_call_line)) callLine = static_cast<uint32_t>(l->getAsUnsignedConstant().getValueOr(0));
        if (auto d = child.findRecursively(dwarf::DW_AT_decl_line)) declLine = static_cast<uint32_t>(d->getAsUnsignedConstant().getValueOr(0));
        const int32_t site = Site(InlinedProcedureName(child), FileOf(lt, cu, callFile), static_cast<int32_t>(callLine),
                                  static_cast<int32_t>(declLine), parent);
        if (auto ranges = child.getAddressRanges()) {
          for (const DWARFAddressRange& r : *ranges) {
            if (InCode(r.LowPC, r.HighPC)) inlined.push_back({r.LowPC, r.HighPC, depth, site});
          }
        } else {
          consumeError(ranges.takeError());
        }
        WalkInlines(child, cu, lt, depth + 1, site);
      } else if (tag == dwarf::DW_TAG_lexical_block) {
        WalkInlines(child, cu, lt, depth, parent);
      }
    }
  }

  void WalkProcedures(DWARFDie die, DWARFUnit& cu, const DWARFDebugLine::LineTable* lt) {
    for (DWARFDie child = die.getFirstChild(); child && !child.isNULL(); child = child.getSibling()) {
      const dwarf::Tag tag = child.getTag();
      if (tag == dwarf::DW_TAG_subprogram) {
        auto ranges = child.getAddressRanges();
        if (!ranges) {
          consumeError(ranges.takeError());
        } else if (!ranges->empty()) {
          const char* linkage = child.getLinkageName();
          const char* shortName = child.getShortName();
          const std::string name = ProcedureName(linkage ? linkage : shortName ? shortName : "");
          for (const DWARFAddressRange& r : *ranges) {
            if (!InCode(r.LowPC, r.HighPC)) continue;
            if (procedures.emplace(r.LowPC, name).second && !linkage) shortNamed.insert(r.LowPC);
            procedureRanges.push_back({r.LowPC, r.HighPC});
          }
          WalkInlines(child, cu, lt);
        }
      }
      // Procedures of local classes (lambdas) may sit in a block of the
      // procedure that defines them.
      if (tag == dwarf::DW_TAG_namespace || tag == dwarf::DW_TAG_class_type ||
          tag == dwarf::DW_TAG_structure_type || tag == dwarf::DW_TAG_subprogram ||
          tag == dwarf::DW_TAG_lexical_block)
        WalkProcedures(child, cu, lt);
    }
  }

  void ReadUnit(DWARFContext& ctx, DWARFUnit& cu) {
    const DWARFDebugLine::LineTable* lt = ctx.getLineTableForUnit(&cu);
    if (lt) {
      const auto& r = lt->Rows;
      for (size_t i = 0; i + 1 < r.size(); ++i) {
        if (r[i].EndSequence) continue;
        const uint64_t lo = r[i].Address.Address, hi = r[i + 1].Address.Address;
        if (!InCode(lo, hi)) continue;
        rows.push_back({lo, hi, FileOf(lt, cu, r[i].File), r[i].Line});
      }
    }
    WalkProcedures(cu.getUnitDIE(false), cu, lt);
  }

  // The pieces of code with one file and line each: rows overlaid with the
  // outermost inlined ranges (which take the line of their call). Also the
  // pieces of the inlined code: the innermost site at each address, with
  // the row's line there.
  std::vector<TPiece> Pieces() {
    auto byLo = [](const TPiece& a, const TPiece& b) { return a.lo < b.lo || (a.lo == b.lo && a.hi > b.hi); };
    std::sort(rows.begin(), rows.end(), byLo);
    std::sort(inlined.begin(), inlined.end(),
              [](const TInlineRange& a, const TInlineRange& b) { return a.lo < b.lo; });
    std::set<uint64_t> cuts;
    for (const TPiece& p : rows) cuts.insert(p.lo), cuts.insert(p.hi);
    for (const TInlineRange& r : inlined) cuts.insert(r.lo), cuts.insert(r.hi);
    const auto covering = [](const std::vector<TPiece>& list, uint64_t a) -> const TPiece* {
      auto it = std::upper_bound(list.begin(), list.end(), a,
                                 [](uint64_t x, const TPiece& p) { return x < p.lo; });
      // Look back a little: ranges may nest or overlap across units.
      for (int n = 0; it != list.begin() && n < 8; ++n) {
        --it;
        if (a >= it->lo && a < it->hi) return &*it;
      }
      return nullptr;
    };
    // The inlined ranges that hold the address, deepest last (ranges of one
    // procedure nest; at equal depth the later start is the closer one).
    std::set<std::tuple<int, uint64_t, size_t>> active;
    std::multimap<uint64_t, std::tuple<int, uint64_t, size_t>> ends;
    size_t next = 0;
    std::vector<TPiece> out;
    auto& pieces = inlines.Pieces;
    for (auto it = cuts.begin(); it != cuts.end(); ++it) {
      const uint64_t a = *it;
      while (!ends.empty() && ends.begin()->first <= a) {
        active.erase(ends.begin()->second);
        ends.erase(ends.begin());
      }
      for (; next < inlined.size() && inlined[next].lo <= a; ++next) {
        const TInlineRange& r = inlined[next];
        if (r.hi <= a) continue;
        const auto key = std::make_tuple(r.depth, r.lo, next);
        active.insert(key);
        ends.emplace(r.hi, key);
      }
      auto after = std::next(it);
      if (after == cuts.end()) break;
      const TPiece* row = covering(rows, a);
      int32_t site = active.empty() ? -1 : inlined[std::get<2>(*active.rbegin())].site;
      TPiece piece{a, *after, row ? row->file : std::string(), row ? row->line : 0};
      // The inlined code's own line; the outermost procedure's is the call
      // of the outermost site.
      TMfInlinePiece inner{static_cast<uint32_t>(a - codeLo), site, 0, 0};
      if (site >= 0) {
        inner.Unit = Text(BaseName(piece.file));
        inner.Line = static_cast<int32_t>(piece.line);
        int32_t root = site;
        while (inlines.Sites[static_cast<size_t>(root)].Parent >= 0)
          root = inlines.Sites[static_cast<size_t>(root)].Parent;
        piece.file = siteCallFiles[static_cast<size_t>(root)];
        piece.line = static_cast<uint32_t>(inlines.Sites[static_cast<size_t>(root)].CallLine);
      }
      if (!out.empty() && out.back().hi == piece.lo && out.back().file == piece.file &&
          out.back().line == piece.line)
        out.back().hi = piece.hi;
      else
        out.push_back(piece);
      const bool same = !pieces.empty() && pieces.back().Site == inner.Site &&
                        pieces.back().Unit == inner.Unit && pieces.back().Line == inner.Line;
      if (!same && (site >= 0 || !pieces.empty())) pieces.push_back(inner);
    }
    // The pieces end with the last cut (no inlined code after it).
    if (!pieces.empty() && pieces.back().Site >= 0 && !cuts.empty())
      pieces.push_back({static_cast<uint32_t>(*cuts.rbegin() - codeLo), -1, 0, 0});
    return out;
  }
};

// Only the sites that some piece of code lies in (and the sites around
// them) and the texts they use stay, in their order (the order of the
// debug information, which keeps the stream's differences small).
void CompactInlines(TMfInlines& in) {
  std::vector<int32_t> siteTo(in.Sites.size(), -1);
  for (const TMfInlinePiece& p : in.Pieces)
    for (int32_t s = p.Site; s >= 0 && siteTo[static_cast<size_t>(s)] < 0; s = in.Sites[static_cast<size_t>(s)].Parent)
      siteTo[static_cast<size_t>(s)] = 0;
  std::vector<int64_t> textTo(in.Texts.size(), -1);
  for (const TMfInlinePiece& p : in.Pieces)
    if (p.Site >= 0) textTo[p.Unit] = 0;
  TMfInlines out;
  for (size_t i = 0; i < in.Sites.size(); ++i) {
    if (siteTo[i] < 0) continue;
    TMfInlineSite site = in.Sites[i];
    textTo[site.Name] = textTo[site.CallUnit] = 0;
    if (site.Parent >= 0) site.Parent = siteTo[static_cast<size_t>(site.Parent)];
    siteTo[i] = static_cast<int32_t>(out.Sites.size());
    out.Sites.push_back(site);
  }
  for (size_t i = 0; i < in.Texts.size(); ++i) {
    if (textTo[i] < 0) continue;
    textTo[i] = static_cast<int64_t>(out.Texts.size());
    out.Texts.push_back(std::move(in.Texts[i]));
  }
  for (TMfInlineSite& site : out.Sites) {
    site.Name = static_cast<uint32_t>(textTo[site.Name]);
    site.CallUnit = static_cast<uint32_t>(textTo[site.CallUnit]);
  }
  for (TMfInlinePiece p : in.Pieces) {
    if (p.Site >= 0) {
      p.Site = siteTo[static_cast<size_t>(p.Site)];
      p.Unit = static_cast<uint32_t>(textTo[p.Unit]);
    } else {
      p.Unit = 0;
    }
    out.Pieces.push_back(p);
  }
  in = std::move(out);
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A module's table, code-relative, with what its map text tells besides.
struct TModuleTable {
  TMapFile table{u"", 0, true};
  TMapTextModule map;
  size_t coffAdded = 0;
  uint64_t dwarfBytes = 0;
  size_t inlineSites = 0, inlinePieces = 0;  // before packing
};

// The file a stripped module's .gnu_debuglink names, beside the module (the
// section holds the file's name, its zero byte and padding to four bytes,
// then the standard CRC-32 of the file). Empty when the module has DWARF of
// its own or no link; false when the named file is missing or is not the
// one linked.
bool LinkedDebugFile(const std::string& module, const object::COFFObjectFile& coff, std::string& path) {
  path.clear();
  std::string link;
  for (const object::SectionRef& s : coff.sections()) {
    auto name = s.getName();
    if (!name) {
      consumeError(name.takeError());
      continue;
    }
    if (name->startswith(".debug_info")) return true;
    if (*name != ".gnu_debuglink") continue;
    if (auto contents = s.getContents()) link = contents->str();
    else consumeError(contents.takeError());
  }
  if (link.empty()) return true;
  const size_t end = link.find('\0');
  const size_t crcAt = (end + 4) & ~size_t{3};
  if (end == std::string::npos || end == 0 || crcAt + 4 > link.size()) {
    std::cerr << "faxor-symbols: " << module << ": unreadable .gnu_debuglink\n";
    return false;
  }
  const size_t slash = module.find_last_of("/\\");
  path = (slash == std::string::npos ? std::string() : module.substr(0, slash + 1)) + link.substr(0, end);
  const auto* c = reinterpret_cast<const uint8_t*>(link.data() + crcAt);
  const uint32_t crc = c[0] | c[1] << 8 | c[2] << 16 | uint32_t{c[3]} << 24;
  std::string bytes;
  if (!ReadFile(path, bytes)) {
    std::cerr << "faxor-symbols: " << module << ": its debug information " << path << " is missing\n";
    return false;
  }
  if (Crc32(bytes) != crc) {
    std::cerr << "faxor-symbols: " << module << ": " << path << " is not its debug information (CRC-32)\n";
    return false;
  }
  return true;
}

bool MakeTable(const std::string& module, TModuleTable& out, bool followLink = true) {
  TMapFile& table = out.table;
  auto binary = object::ObjectFile::createObjectFile(module);
  if (!binary) {
    std::cerr << "faxor-symbols: " << module << ": " << toString(binary.takeError()) << "\n";
    return false;
  }
  auto* coff = dyn_cast<object::COFFObjectFile>(binary->getBinary());
  if (!coff || coff->is64()) {
    std::cerr << "faxor-symbols: " << module << ": not a 32-bit PE image\n";
    return false;
  }
  // A stripped module: its debug file has the same headers and sections
  // (without their bytes), the DWARF and the COFF symbols.
  std::string debugFile;
  if (followLink && !LinkedDebugFile(module, *coff, debugFile)) return false;
  if (!debugFile.empty()) return MakeTable(debugFile, out, false);
  const uint64_t imageBase = coff->getImageBase();
  // The code range as the framework computes it: the first section,
  // extended to the second when that is code too.
  const object::coff_section* first = nullptr;
  const object::coff_section* second = nullptr;
  if (auto s = coff->getSection(1)) first = *s; else consumeError(s.takeError());
  if (coff->getNumberOfSections() > 1) {
    if (auto s = coff->getSection(2)) second = *s; else consumeError(s.takeError());
  }
  if (!first || !(first->Characteristics & COFF::IMAGE_SCN_CNT_CODE)) {
    std::cerr << "faxor-symbols: " << module << ": the first section is not code\n";
    return false;
  }
  TBuilder b;
  b.codeLo = imageBase + first->VirtualAddress;
  b.codeHi = b.codeLo + first->VirtualSize;
  if (second && (second->Characteristics & COFF::IMAGE_SCN_CNT_CODE))
    b.codeHi = imageBase + second->VirtualAddress + second->VirtualSize;

  uint64_t& dwarfBytes = out.dwarfBytes;
  for (const object::SectionRef& s : coff->sections()) {
    if (auto name = s.getName(); name && name->startswith(".debug_")) dwarfBytes += s.getSize();
    else if (!name) consumeError(name.takeError());
  }

  std::unique_ptr<DWARFContext> ctx = DWARFContext::create(*coff);
  for (const auto& cu : ctx->compile_units()) b.ReadUnit(*ctx, *cu);

  // COFF symbols for code the DWARF does not describe.
  std::sort(b.procedureRanges.begin(), b.procedureRanges.end());
  const auto insideProcedure = [&](uint64_t a) {
    auto it = std::upper_bound(b.procedureRanges.begin(), b.procedureRanges.end(),
                               std::pair<uint64_t, uint64_t>{a, UINT64_MAX});
    return it != b.procedureRanges.begin() && a < std::prev(it)->second;
  };
  size_t& coffAdded = out.coffAdded;
  for (const object::SymbolRef& sym : coff->symbols()) {
    const object::COFFSymbolRef c = coff->getCOFFSymbol(sym);
    if (c.getSectionNumber() <= 0 || c.isSectionDefinition() || c.isFileRecord()) continue;
    if (!c.isFunctionDefinition() && !c.isExternal() && c.getComplexType() != COFF::IMAGE_SYM_DTYPE_FUNCTION)
      continue;
    auto name = sym.getName();
    auto address = sym.getAddress();
    if (!name || !address) {
      if (!name) consumeError(name.takeError());
      if (!address) consumeError(address.takeError());
      continue;
    }
    const uint64_t a = *address;
    if (a < b.codeLo || a >= b.codeHi || name->empty() || name->startswith(".")) continue;
    if (b.shortNamed.count(a)) {
      b.procedures[a] = CoffName(name->str());
      b.shortNamed.erase(a);
      continue;
    }
    if (b.procedures.count(a) || insideProcedure(a)) continue;
    b.procedures.emplace(a, CoffName(name->str()));
    ++coffAdded;
  }
  // Code after a procedure's end that starts no other one belongs to no
  // procedure: an empty name ends the one before.
  for (const auto& [lo, hi] : b.procedureRanges) {
    if (hi < b.codeHi && !b.procedures.count(hi) && !insideProcedure(hi)) b.procedures.emplace(hi, "");
  }
  // Nor does anything after the end of code (a lookup that does not know
  // the end would give the last label there).
  b.procedures.emplace(b.codeHi, "");

  // The table, code-relative, through the building operations.
  const uint64_t base = b.codeLo;
  const std::vector<TPiece> pieces = b.Pieces();
  for (const TPiece& p : pieces) {
    if (!p.file.empty())
      table.AppendSegment(true, false, true, true, Utf8ToText(BaseName(p.file)),
                          static_cast<uint32_t>(p.hi - p.lo), static_cast<uint32_t>(p.lo - base));
  }
  table.SortSegmentTable();
  table.MergeSegments(true);
  uint64_t lastEnd = 0;
  for (const TPiece& p : pieces) {
    // A gap between pieces gets a line 0 entry: its addresses have no line.
    if (lastEnd != 0 && p.lo > lastEnd) table.AppendLine(0, static_cast<uint32_t>(lastEnd - base), true);
    table.AppendLine(static_cast<int32_t>(p.file.empty() ? 0 : p.line), static_cast<uint32_t>(p.lo - base), true);
    lastEnd = p.hi;
  }
  if (lastEnd != 0) table.AppendLine(0, static_cast<uint32_t>(lastEnd - base), true);
  for (const auto& [address, name] : b.procedures)
    table.AppendPublic(true, Utf8ToText(name), false, static_cast<uint32_t>(address - base));
  table.SortPublicTable();
  table.SortLineTable();
  CompactInlines(b.inlines);
  out.inlineSites = b.inlines.Sites.size();
  out.inlinePieces = b.inlines.Pieces.size();
  table.SetInlines(std::move(b.inlines));
  const auto* pe = coff->getPE32Header();
  if (pe) table.SetEntryPoint(static_cast<uint32_t>(imageBase + pe->AddressOfEntryPoint - base));
  table.SetValid(true);
  // The map text describes the image: the code section is segment 1.
  out.map.codeStart = first->VirtualAddress;
  out.map.codeLength = static_cast<uint32_t>(b.codeHi - b.codeLo);
  out.map.entryPoint = table.EntryPoint();
  return true;
}

int Build(const std::string& module, const std::string& output, const std::string& mapOut,
          const std::string& zelOut, bool stats) {
  const auto started = std::chrono::steady_clock::now();
  TModuleTable made;
  if (!MakeTable(module, made)) return 1;
  const TMapFile& table = made.table;
  const size_t inlineSites = made.inlineSites, inlinePieces = made.inlinePieces;
  const std::string container = ExportTable(table, true, false, false);
  if (container.empty() || !WriteFile(output, container)) {
    std::cerr << "faxor-symbols: cannot write " << output << "\n";
    return 1;
  }
  if (!zelOut.empty() && !WriteFile(zelOut, container)) {
    std::cerr << "faxor-symbols: cannot write " << zelOut << "\n";
    return 1;
  }
  if (!mapOut.empty()) {
    if (!WriteFile(mapOut, MapTextOf(table, made.map))) {
      std::cerr << "faxor-symbols: cannot write " << mapOut << "\n";
      return 1;
    }
  }
  if (stats) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::cout << "units " << table.Segments().size() << ", procedures " << table.Publics().size()
              << " (" << made.coffAdded << " from COFF symbols), lines " << table.Lines().size()
              << ", inlined calls " << inlineSites << " in " << inlinePieces << " pieces ("
              << table.InlineBlock().size() << " bytes); DWARF " << made.dwarfBytes << " bytes, container " << container.size() << " bytes ("
              << (made.dwarfBytes ? 100.0 * static_cast<double>(container.size()) / static_cast<double>(made.dwarfBytes) : 0)
              << "%), " << ms << " ms\n";
  }
  return 0;
}

// The module's table written as map text and read back by the framework's
// map reader: every unit, procedure (with the empty names that end one) and
// line must come back equal, and the entry point. Prints the counts and the
// first differences; 1 when there are any.
int MapRoundTrip(const std::string& module) {
  TModuleTable made;
  if (!MakeTable(module, made)) return 1;
  const TMapFile& s = made.table;
  TMapFile t(u"", 0, true);
  ParseMapText(t, MapTextOf(s, made.map));
  t.SortLineTable();
  size_t differences = 0;
  const auto report = [&](const std::string& what) {
    if (++differences <= 20) std::cout << module << ": " << what << "\n";
  };
  const auto hex = [](uint32_t v) { return HexTextAOf(v, 8, '0'); };
  if (t.Segments().size() != s.Segments().size())
    report("units " + std::to_string(s.Segments().size()) + " read back as " + std::to_string(t.Segments().size()));
  for (size_t i = 0; i < std::min(s.Segments().size(), t.Segments().size()); ++i) {
    const TMfSegment &a = s.Segments()[i], &b = t.Segments()[i];
    if (a.Unit_ != b.Unit_ || a.StartAddress != b.StartAddress || a.Length != b.Length)
      report("unit " + TextToUtf8(a.Unit_) + " at " + hex(a.StartAddress) + " read back as " +
             TextToUtf8(b.Unit_) + " at " + hex(b.StartAddress));
  }
  if (t.Publics().size() != s.Publics().size())
    report("procedures " + std::to_string(s.Publics().size()) + " read back as " + std::to_string(t.Publics().size()));
  size_t ends = 0;
  for (size_t i = 0; i < std::min(s.Publics().size(), t.Publics().size()); ++i) {
    const TMfPublic &a = s.Publics()[i], &b = t.Publics()[i];
    if (a.Name.empty()) ++ends;
    if (a.Name != b.Name || a.Address != b.Address)
      report("procedure '" + TextToUtf8(a.Name) + "' at " + hex(a.Address) + " read back as '" +
             TextToUtf8(b.Name) + "' at " + hex(b.Address));
  }
  if (t.Lines().size() != s.Lines().size())
    report("lines " + std::to_string(s.Lines().size()) + " read back as " + std::to_string(t.Lines().size()));
  for (size_t i = 0; i < std::min(s.Lines().size(), t.Lines().size()); ++i) {
    const TMfLine &a = s.Lines()[i], &b = t.Lines()[i];
    if (a.Line != b.Line || a.Address != b.Address)
      report("line " + std::to_string(a.Line) + " at " + hex(a.Address) + " read back as " +
             std::to_string(b.Line) + " at " + hex(b.Address));
  }
  if (t.EntryPoint() != s.EntryPoint()) report("entry point " + hex(s.EntryPoint()) + " read back as " + hex(t.EntryPoint()));
  std::cout << module << ": units " << s.Segments().size() << ", procedures " << s.Publics().size()
            << " (" << ends << " procedure ends), lines " << s.Lines().size() << "; " << differences
            << " differences after map text write and read\n";
  return differences == 0 ? 0 : 1;
}

// A 32-bit address in hexadecimal, with or without "0x" in front.
bool ParseHexAddress(const std::string& text, uint32_t& value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  return true;
}

// An image file's bytes read by RVA, through its section table, as the
// loaded image would answer them.
class TFileByRva : public IImageBytes {
 public:
  TFileByRva(const std::string& bytes, const TPeHeaders& headers) : file_(bytes.data(), bytes.size()), headers_(headers) {}
  bool Read(uint32_t rva, void* destination, uint32_t count) const override {
    return file_.Read(RvaToFileOffset(file_, headers_, rva), destination, count);
  }

 private:
  TBufferImageBytes file_;
  TPeHeaders headers_;
};

// The container a module carries as its resource ZEL/FAXOR, and the
// module's start of code; false when bytes are no image or carry none.
bool EmbeddedContainer(const std::string& bytes, std::string& container, uint32_t& baseOfCode) {
  const TBufferImageBytes file(bytes.data(), bytes.size());
  TPeHeaders headers;
  uint32_t imageBase = 0;
  if (!ReadPeHeaders(file, headers) || !file.ReadU32(headers.optionalHeader() + 28, imageBase)) return false;
  const TFileByRva image(bytes, headers);
  uint32_t rva = 0, size = 0;
  TImageRanges ranges;
  if (!FindImageResource(image, headers, {0, u"ZEL"}, {0, u"FAXOR"}, rva, size) ||
      !ImageRangesOf(image, imageBase, ranges))
    return false;
  container.assign(size, '\0');
  baseOfCode = ranges.baseOfCode;
  return image.Read(rva, container.data(), size);
}

// Answers "address unit procedure line" for each hexadecimal address on
// standard input through the framework's own reader ("address error: ..."
// for a word that is not one; the answer is then 1). The tables are the
// container's, or those a module carries (from its start of code unless
// base is given). With inlining each address gets a line per inlined
// procedure there first, innermost first, "address unit [inlined]
// procedure line", and an empty line after its outermost procedure's.
int Lookup(const std::string& path, uint32_t base, bool baseGiven, bool inlining) {
  std::string bytes;
  if (!ReadFile(path, bytes)) {
    std::cerr << "faxor-symbols: cannot read " << path << "\n";
    return 1;
  }
  std::string embedded;
  uint32_t baseOfCode = 0;
  if (EmbeddedContainer(bytes, embedded, baseOfCode)) {
    bytes = embedded;
    if (!baseGiven) base = baseOfCode;
  }
  TMapFile table(u"", 0, true);
  table.SetRanges({base, 0, 0, 0});
  if (!LoadPackedTable(table, bytes, nullptr)) {
    std::cerr << "faxor-symbols: " << path << " is neither a symbol container nor a module that carries one\n";
    return 1;
  }
  table.SetValid(true);
  std::string word;
  bool bad = false;
  while (std::cin >> word) {
    uint32_t a = 0;
    if (!ParseHexAddress(word, a)) {
      std::cout << word << " error: not a hexadecimal address\n";
      bad = true;
      continue;
    }
    if (inlining) {
      for (const TInlineFrame& f : table.InlineFrames(a))
        std::cout << word << " " << (f.Unit.empty() ? "??" : TextToUtf8(std::u16string(f.Unit))) << " [inlined] "
                  << (f.Name.empty() ? "??" : TextToUtf8(std::u16string(f.Name))) << " " << f.Line << "\n";
    }
    TAddressInfo info;
    DescribeAddressIn(table, a, info);
    std::cout << word << " " << (info.unitName.empty() ? "??" : TextToUtf8(info.unitName)) << " "
              << (info.publicName.empty() ? "??" : TextToUtf8(info.publicName)) << " " << info.line
              << "\n";
    if (inlining) std::cout << "\n";
  }
  return bad ? 1 : 0;
}

// The second link's output against the first: every section before the
// resources must be the same (code addresses must not move); then the
// image's checksum is set. A failing check removes the output so that the
// build stops and links again next time.
int Finish(const std::string& first, const std::string& final) {
  std::string a, b;
  if (!ReadFile(first, a) || !ReadFile(final, b)) {
    std::cerr << "faxor-symbols: cannot read " << first << " or " << final << "\n";
    return 1;
  }
  std::string difference;
  if (!SameSectionsBeforeResources(a, b, difference)) {
    std::cerr << "faxor-symbols: " << final << ": " << difference
              << " between the link without and the link with the symbol tables\n";
    std::remove(final.c_str());
    return 1;
  }
  if (!SetImageFileCheckSum(b) || !WriteFile(final, b)) {
    std::cerr << "faxor-symbols: cannot set the checksum of " << final << "\n";
    return 1;
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: faxor-symbols MODULE -o CONTAINER [--map FILE] [--zel FILE] [--stats]\n"
               "       faxor-symbols --finish FIRST-LINK FINAL-LINK\n"
               "       faxor-symbols --lookup CONTAINER|MODULE [--base HEX] [--inlining] < addresses\n"
               "       faxor-symbols --map-round-trip MODULE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string module, output, mapOut, zelOut, lookup;
  uint32_t base = 0;
  bool stats = false, inlining = false, baseGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "-o" && hasValue) output = args[++i];
    else if (a == "--map" && hasValue) mapOut = args[++i];
    else if (a == "--zel" && hasValue) zelOut = args[++i];
    else if (a == "--lookup" && hasValue) lookup = args[++i];
    else if (a == "--finish" && i + 2 < args.size()) return Finish(args[i + 1], args[i + 2]);
    else if (a == "--map-round-trip" && hasValue) return MapRoundTrip(args[i + 1]);
    else if (a == "--base" && hasValue) {
      if (!ParseHexAddress(args[++i], base)) return Usage();
      baseGiven = true;
    }
    else if (a == "--stats") stats = true;
    else if (a == "--inlining") inlining = true;
    else if (!a.empty() && a[0] != '-' && module.empty()) module = a;
    else return Usage();
  }
  if (!lookup.empty()) return Lookup(lookup, base, baseGiven, inlining);
  if (module.empty() || output.empty()) return Usage();
  return Build(module, output, mapOut, zelOut, stats);
}
