// The decoder, the listing and the function analysis against peer decoders
// on real code: the code sections of 32-bit DLLs that wine and the mingw
// runtime ship, and a synthetic corpus of the rarer opcode rows (x87, MMX,
// SSE, SSE2, SSE3, 3DNow!, the newer system rows) assembled with the mingw
// assembler. Lengths, branch targets and the listing's mnemonics are
// compared. Every disagreement must be one of the explained deliberate
// limits below, and every difference in name an alias or a peer's known
// error of the tables below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "faxor/analysis/disassembly.h"
#include "faxor/analysis/function_analysis.h"
#include "faxor/analysis/pe_image_buffer.h"
#include "faxor/analysis/x86_decoder.h"
#include "tests/differential/x86_peers.h"

namespace {

const char* const kWineDir = "/usr/lib/i386-linux-gnu/wine/i386-windows/";
const char* const kCorpus[] = {"msvcrt.dll", "kernelbase.dll", "ntdll.dll", "gdi32.dll", "user32.dll",
                               "advapi32.dll", "setupapi.dll", "wininet.dll"};

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}

// Why our answer may differ from a peer's; null when nothing explains it.
// This is the whole allow-list: every entry is a deliberate limit of the
// decoder or a known gap of the peer.
const char* Explain(bool capstone, const uint8_t* p, size_t size, const TInstrInfo& ours,
                    const TPeerInstr& peer) {
  size_t i = 0;
  bool lock = false;
  while (i + 1 < size && (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0xF0 || p[i] == 0xF2 || p[i] == 0xF3 ||
                          p[i] == 0x26 || p[i] == 0x2E || p[i] == 0x36 || p[i] == 0x3E || p[i] == 0x64 ||
                          p[i] == 0x65)) {
    lock |= p[i] == 0xF0;
    ++i;
  }
  const uint8_t op = p[i], op2 = i + 1 < size ? p[i + 1] : 0;
  const uint32_t len = ours.NextInstr - ours.Start;
  if (op == 0x0F && (op2 == 0x38 || op2 == 0x3A)) return "three-byte opcode maps are not decoded";
  if (lock && ours.IsValid && !peer.Valid)
    return "LOCK on an instruction that cannot be locked (the CPU faults): the decoder does not check "
           "LOCK use; met only where data was decoded as code";
  if (ours.IsValid && peer.Valid && len == peer.Len && peer.Relative && peer.Target == ours.NextInstr &&
      !ours.Call && !ours.Jump)
    return "a branch to the next instruction is no branch for the analysis";
  if (capstone && op == 0x0F && ours.IsValid && !peer.Valid && (op2 == 0x0D || op2 == 0x1F))
    return "Capstone 4.0 does not know 0F 0D (AMD prefetch) or 0F 1F with a register operand "
           "(Zydis agrees with the decoder)";
  const uint8_t modRm = i + 1 < size ? p[i + 1] : 0;
  if ((op == 0xC4 || op == 0xC5) && modRm >= 0xC0 && !ours.IsValid && peer.Valid)
    return "VEX-encoded (AVX) instructions are not decoded";
  if (op == 0x62 && modRm >= 0xC0 && !ours.IsValid && peer.Valid)
    return "EVEX-encoded (AVX-512) instructions are not decoded";
  if ((op == 0xC6 || op == 0xC7) && modRm == 0xF8 && !ours.IsValid && peer.Valid)
    return "xabort/xbegin (C6 F8, C7 F8) fault wherever transactional memory is off, as on most "
           "processors: the decoder takes them as invalid";
  if (!capstone) return nullptr;
  // Where Capstone 4.0 departs from the processor's manual and Zydis agrees
  // with the decoder.
  if (op == 0x8E && ((modRm >> 3) & 7) == 1 && !ours.IsValid && peer.Valid)
    return "Capstone 4.0 accepts mov cs (8E /1), which the processor refuses";
  if (op == 0x0F && op2 == 0x01 && i + 2 < size && p[i + 2] == 0xF8 && !ours.IsValid && peer.Valid)
    return "Capstone 4.0 accepts swapgs (0F 01 F8), which exists in 64-bit code only";
  if (op == 0x0F && op2 == 0x01 && i + 2 < size && p[i + 2] > 0xF8 && ours.IsValid && !peer.Valid)
    return "Capstone 4.0 does not know the newer rows of 0F 01 F9 .. 0F 01 FF (monitorx, clzero, "
           "invlpgb, ...)";
  if (op == 0x0F && (op2 == 0xB9 || op2 == 0xFF) && ours.IsValid && peer.Valid && peer.Len == i + 2u)
    return "Capstone 4.0 decodes UD1/UD0 (0F B9, 0F FF) without their ModR/M byte";
  if (op == 0x0F && op2 >= 0x19 && op2 <= 0x1E && ours.IsValid && !peer.Valid)
    return "Capstone 4.0 does not know all hint NOPs 0F 19 .. 0F 1E";
  if (op == 0x0F && op2 == 0xAE && i + 2 < size && p[i + 2] >= 0xE8 && p[i + 2] < 0xF8 && i > 0 &&
      ours.IsValid && !peer.Valid)
    return "Capstone 4.0 does not know incsspd, umonitor, umwait and tpause (F3, F2, 66 0F AE /5, /6 on a "
           "register)";
  if (ours.IsValid && peer.Valid && len == peer.Len && peer.Relative && (ours.Call || ours.Jump) &&
      ((p[0] == 0x66 && ours.Target == (peer.Target & 0xFFFF)) || p[0] == 0x67))
    return "Capstone 4.0 neither cuts a branch target to 16 bits under an operand-size prefix nor "
           "keeps the 32-bit displacement under an address-size prefix";
  return nullptr;
}

// The image, counting every read that asks for memory outside it.
struct TWatchedImage : IAddressSpace {
  explicit TWatchedImage(const TPeImageBuffer& image) : Image(image) {}
  bool Read(TAddr addr, void* dest, uint32_t len) const override {
    if (!Image.View(addr, len)) {
      ++Outside;
      return false;
    }
    return Image.Read(addr, dest, len);
  }
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override { return Image.QueryRegion(addr, info); }
  const TPeImageBuffer& Image;
  mutable size_t Outside = 0;
};

// The return instructions Capstone reaches from entry when it follows
// conditional and direct jumps inside [low, high] (calls are other functions,
// UD2 traps).
std::vector<TAddr> PeerReturns(TCapstonePeer& peer, const TPeImageBuffer& image, TAddr entry, TAddr low,
                               TAddr high) {
  std::vector<TAddr> returns, work{entry};
  std::unordered_set<TAddr> visited;
  size_t budget = 200000;
  while (!work.empty() && budget) {
    TAddr at = work.back();
    work.pop_back();
    while (budget-- && visited.insert(at).second) {
      const size_t avail = std::min<size_t>(15, image.Base + image.Data.size() - at);
      const uint8_t* p = image.View(at, uint32_t(avail));
      if (!p) break;
      const TPeerInstr i = peer.Decode(p, avail, at);
      if (!i.Valid) break;
      if (i.Return) {
        returns.push_back(at);
        break;
      }
      if (i.Relative && i.Kind != TPeerInstr::kCall && i.Target >= low && i.Target <= high)
        work.push_back(i.Target);
      if (i.Kind == TPeerInstr::kJump) break;
      if (i.Len == 2 && p[0] == 0x0F && p[1] == 0x0B) break;  // ud2 traps
      at += i.Len;
    }
  }
  return returns;
}

struct TTally {
  size_t Compared = 0, Agreed = 0, Explained = 0;
  std::map<std::string, size_t> Reasons;
  std::vector<std::string> Unexplained;
  // Names: encodings both accept with the same length, those named alike
  // (after the aliases), those whose difference an alias entry explains,
  // and the rest.
  size_t NamesCompared = 0, NamesAgreed = 0, NamesExplained = 0, NamesDiffering = 0;
  std::map<std::string, size_t> NameReasons;
  std::map<std::string, size_t> NameDifferences;  // "ours / peer" -> count
  std::map<std::string, std::string> NameExamples;  // "ours / peer" -> bytes and listing
};

// The bytes of one instruction at its address, for the listing: the
// instruction's bytes, nothing readable after them up to the longest
// instruction (so the listing decodes what the buffer form decodes), and
// zeros everywhere else (a branch through a memory slot reads one).
// Nothing is known about the region, so the listing names no module and
// reads no export table.
struct TCodeAt : IAddressSpace {
  TCodeAt(const uint8_t* p, size_t size, TAddr at) : P(p), Size(size), At(at) {}
  bool Read(TAddr addr, void* dest, uint32_t len) const override {
    const uint64_t begin = addr, end = begin + len;
    if (begin >= At && end <= At + Size) {
      std::memcpy(dest, P + (addr - At), len);
      return true;
    }
    if (end <= At || begin >= uint64_t(At) + kMaxInstrLen) {
      std::memset(dest, 0, len);
      return true;
    }
    return false;
  }
  bool QueryRegion(TAddr, TRegionInfo&) const override { return false; }
  const uint8_t* P;
  size_t Size;
  TAddr At;
};

// The mnemonic the listing writes for the instruction (its lock and repeat
// prefixes left out), and the whole line in text.
std::string ListedName(const uint8_t* p, size_t size, TAddr at, std::string& text) {
  const TCodeAt code(p, size, at);
  TInstrInfo info;
  DisassembleInstr(code, at, text, nullptr, false, info);
  std::istringstream words(text.size() > 11 ? text.substr(11) : std::string());
  std::string word;
  while (words >> word && (word == "lock" || word == "rep" || word == "repne")) {}
  return word;
}

// The one spelling of a condition code: the peers write the same
// condition as e/z, ae/nb/nc, nae/b/c, nbe/a, nge/l, nl/ge, ng/le, nle/g,
// pe/p and po/np (je and jz are one encoding).
std::string CanonicalCondition(const std::string& cc) {
  static const std::map<std::string, std::string> kSame = {
      {"e", "z"},   {"ne", "nz"}, {"ae", "nb"}, {"nc", "nb"}, {"nae", "b"}, {"c", "b"},  {"na", "be"},
      {"nbe", "a"}, {"nge", "l"}, {"nl", "ge"}, {"ng", "le"}, {"nle", "g"}, {"pe", "p"}, {"po", "np"}};
  static const std::set<std::string> kCodes = {"o", "no", "b", "nb", "z", "nz", "be", "a",
                                               "s", "ns", "p", "np", "l", "ge", "le", "g"};
  const auto same = kSame.find(cc);
  if (same != kSame.end()) return same->second;
  return kCodes.count(cc) ? cc : std::string();
}

// The alias table: names that differ only in how they are written. Each
// maps a spelling to the one the comparison uses.
struct TNameAlias {
  const char* Spelling;
  const char* Canonical;
  const char* Why;
};
const TNameAlias kNameAliases[] = {
    {"int3", "int", "CC: the peers write int3, the listing int 3 (as for CD 03)"},
    {"xlatb", "xlat", "D7: Capstone writes xlatb"},
    {"fwait", "wait", "9B: Zydis writes fwait"},
    {"pushal", "pushad", "60: Capstone writes the 32-bit form pushal"},
    {"popal", "popad", "61: Capstone writes the 32-bit form popal"},
    {"pushaw", "pusha", "66 60: Capstone writes the 16-bit form pushaw"},
    {"popaw", "popa", "66 61: Capstone writes the 16-bit form popaw"},
    {"ljmp", "jmp", "EA, FF /5: Capstone writes far jumps as ljmp"},
    {"lcall", "call", "9A, FF /3: Capstone writes far calls as lcall"},
    {"sal", "shl", "C0-D3 /6: sal and shl are one operation; the peers disagree on the name of /6"},
    {"feni8087_nop", "fneni", "DB E0: the peers add that the 8087's instruction does nothing later"},
    {"fdisi8087_nop", "fndisi", "DB E1: as DB E0"},
    {"fsetpm287_nop", "fnsetpm", "DB E4: Zydis adds that the 287's instruction does nothing later"},
    {"fsetpm", "fnsetpm", "DB E4: Capstone writes the waiting form's name"},
    {"xstorerng", "xstore", "0F A7 C0: Capstone writes xstore as xstorerng"},
    {"xcrypt_ecb", "xcryptecb", "0F A7 C8: Zydis writes the xcrypt rows with an underscore"},
    {"xcrypt_cbc", "xcryptcbc", "0F A7 D0: as 0F A7 C8"},
    {"xcrypt_ctr", "xcryptctr", "0F A7 D8: as 0F A7 C8"},
    {"xcrypt_cfb", "xcryptcfb", "0F A7 E0: as 0F A7 C8"},
    {"xcrypt_ofb", "xcryptofb", "0F A7 E8: as 0F A7 C8"},
};

// The name as compared: aliases replaced, condition codes of j, set and
// cmov in one spelling.
std::string CanonicalName(std::string name) {
  for (const TNameAlias& a : kNameAliases)
    if (name == a.Spelling) return a.Canonical;
  // Capstone writes cmpps and its kin with predicates 0-7 under the
  // assembler's names: cmpltps is cmpps with predicate 1.
  for (const char* predicate : {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"}) {
    const std::string stem = std::string("cmp") + predicate;
    if (name.size() == stem.size() + 2 && name.compare(0, stem.size(), stem) == 0) {
      const std::string type = name.substr(stem.size());
      if (type == "ps" || type == "pd" || type == "ss" || type == "sd") return "cmp" + type;
    }
  }
  for (const char* stem : {"cmov", "set", "j"}) {
    const size_t n = std::strlen(stem);
    if (name.size() > n && name.compare(0, n, stem) == 0) {
      const std::string cc = CanonicalCondition(name.substr(n));
      if (!cc.empty()) return stem + cc;
    }
  }
  return name;
}

// Why a peer names an encoding otherwise than the listing, where the peer
// is the one that errs or names what few processors run; null when nothing
// explains it. Each reason names the peer; the other peer still checks the
// listing's name.
const char* ExplainName(bool capstone, const uint8_t* p, size_t size, const std::string& ours,
                        const std::string& peer) {
  size_t i = 0;
  bool prefixFollowed = false;  // a 66, 67, F2 or F3 prefix that another prefix follows
  for (; i + 1 < size; ++i) {
    const uint8_t b = p[i];
    if (b != 0x66 && b != 0x67 && b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x26 && b != 0x2E &&
        b != 0x36 && b != 0x3E && b != 0x64 && b != 0x65)
      break;
    if (i > 0 && (p[i - 1] == 0x66 || p[i - 1] == 0x67 || p[i - 1] == 0xF2 || p[i - 1] == 0xF3))
      prefixFollowed = true;
  }
  const uint8_t op = p[i], op2 = i + 1 < size ? p[i + 1] : 0;
  if (capstone) {
    if (prefixFollowed)
      return "Capstone 4.0 honours a 66, 67, F2 or F3 prefix only when no other prefix follows it "
             "(66 26 98 is cbw, F3 66 0F 58 addss; Zydis agrees with the listing)";
    static const std::set<std::string> kNewer = {"ptwrite", "clrssbsy", "incsspd", "umonitor", "umwait",
                                                 "tpause", "rdpid", "rdsspd", "cldemote"};
    if (kNewer.count(ours) && op == 0x0F)
      return "Capstone 4.0 does not know the newer rows ptwrite, clrssbsy, incsspd, rdsspd, umonitor, "
             "umwait, tpause, rdpid and cldemote: it names the row without the prefix or a nop";
    return nullptr;
  }
  if ((op == 0xCA || op == 0xCB) && ours == "retf" && peer == "ret")
    return "Zydis names the far return ret (its far attribute apart)";
  if (op == 0x0F && (op2 == 0x1A || op2 == 0x1B) && ours == "nop" && peer.compare(0, 3, "bnd") == 0)
    return "Zydis names 0F 1A and 0F 1B after MPX (bndldx ...), which processors no longer carry: "
           "they run the rows as the hint NOPs that the listing names";
  if (op == 0x0F && op2 == 0x0F &&
      ((ours == "pfrcpit1" && peer == "pfcpit1") || (ours == "pfrsqrt" && peer == "pfsqrt")))
    return "Zydis misspells the 3DNow! rows pfrcpit1 (A6) and pfrsqrt (97); Capstone agrees with the listing";
  return nullptr;
}

// The decoder's answer for one instruction, and the listing's name of it
// (made when first asked for).
struct TOurs {
  TInstrInfo Info;
  std::string Name, Text;
  bool Listed = false;
  TOurs(const uint8_t* p, size_t size, TAddr at) { DecodeInstr(p, size, at, Info); }
  const std::string& Listing(const uint8_t* p, size_t size, TAddr at) {
    if (!Listed) Name = ListedName(p, size, at, Text);
    Listed = true;
    return Name;
  }
};

// Compares the listing's name of an instruction that both decode alike.
void CompareName(bool capstone, const uint8_t* p, size_t size, TAddr at, TOurs& listed,
                 const TPeerInstr& theirs, TTally& tally) {
  const std::string& ours = listed.Listing(p, size, at);
  ++tally.NamesCompared;
  if (CanonicalName(ours) == CanonicalName(theirs.Name)) {
    ++tally.NamesAgreed;
    return;
  }
  if (const char* why = ExplainName(capstone, p, size, ours, theirs.Name)) {
    ++tally.NamesExplained;
    ++tally.NameReasons[why];
    return;
  }
  ++tally.NamesDiffering;
  const std::string key = ours + " / " + theirs.Name;
  if (++tally.NameDifferences[key] == 1) tally.NameExamples[key] = Hex(p, theirs.Len) + "| " + listed.Text;
}

// Compares one instruction with a peer; answers whether the lengths agree.
// Where both take the same bytes as one instruction, the names are compared
// too.
template <class TPeer>
bool Compare(bool capstone, TPeer& peer, const uint8_t* p, size_t size, TAddr at, TOurs& listed,
             TTally& tally) {
  const TInstrInfo& ours = listed.Info;
  const TPeerInstr theirs = peer.Decode(p, size, at);
  ++tally.Compared;
  const uint32_t len = ours.NextInstr - ours.Start;
  if (ours.IsValid && theirs.Valid && len == theirs.Len) CompareName(capstone, p, size, at, listed, theirs, tally);
  bool same = ours.IsValid == theirs.Valid && (!ours.IsValid || len == theirs.Len);
  if (same && ours.IsValid && theirs.Relative) same = (ours.Call || ours.Jump) && ours.Target == theirs.Target;
  if (same && ours.IsValid && ours.RelTarget && (ours.Call || ours.Jump)) same = theirs.Relative;
  if (same) {
    ++tally.Agreed;
    return true;
  }
  if (const char* why = Explain(capstone, p, size, ours, theirs)) {
    ++tally.Explained;
    ++tally.Reasons[why];
  } else if (tally.Unexplained.size() < 4000) {
    char line[160];
    std::snprintf(line, sizeof line, "%08x ours %s len %u tgt %08x / peer %s len %u tgt %08x: ", at,
                  ours.IsValid ? "valid" : "invalid", len, ours.Target, theirs.Valid ? "valid" : "invalid",
                  theirs.Len, theirs.Target);
    tally.Unexplained.push_back(line + Hex(p, std::min<size_t>(size, 12)));
  }
  return len == theirs.Len;
}

// Compares one instruction with both peers; answers the decoder's view.
TOurs CompareWithPeers(TCapstonePeer& capstone, TZydisPeer& zydis, const uint8_t* p, size_t size, TAddr at,
                       TTally& vsCapstone, TTally& vsZydis) {
  TOurs ours(p, size, at);
  Compare(true, capstone, p, size, at, ours, vsCapstone);
  Compare(false, zydis, p, size, at, ours, vsZydis);
  return ours;
}

void Print(const char* what, const TTally& t) {
  if (t.Compared)  // the opcode map compares names only
    std::printf("%s: %zu instructions compared, %zu agree (%.4f%%), %zu explained, %zu unexplained\n", what,
                t.Compared, t.Agreed, 100.0 * t.Agreed / t.Compared, t.Explained, t.Compared - t.Agreed - t.Explained);
  for (const auto& [why, n] : t.Reasons) std::printf("  %zu x %s\n", n, why.c_str());
  for (size_t i = 0; i < t.Unexplained.size() && i < 60; ++i) std::printf("  ! %s\n", t.Unexplained[i].c_str());
  std::printf("%s names: %zu compared, %zu alike, %zu explained, %zu differ\n", what, t.NamesCompared,
              t.NamesAgreed, t.NamesExplained, t.NamesDiffering);
  for (const auto& [why, n] : t.NameReasons) std::printf("  %zu x %s\n", n, why.c_str());
  for (const auto& [key, n] : t.NameDifferences)
    std::printf("  ! %zu x %s: %s\n", n, key.c_str(), t.NameExamples.at(key).c_str());
}

// Checks analysed functions of one image against the peers: every
// instruction of the code areas (each once) and the return instructions
// that Capstone reaches from the entry.
class TImageChecker {
 public:
  TImageChecker(TCapstonePeer& capstone, TZydisPeer& zydis, TTally& vsCapstone, TTally& vsZydis)
      : Capstone(capstone), Zydis(zydis), VsCapstone(vsCapstone), VsZydis(vsZydis) {}

  void Start(const TPeImageBuffer& image) {
    Image = &image;
    Seen.clear();
    Low = High = 0;
    for (const auto& section : image.Sections)
      if (section.Code && !Low) {
        Low = section.Begin;
        High = section.Begin + section.Size - 1;
      }
  }

  bool InCode(TAddr addr) const { return addr >= Low && addr <= High; }

  void CheckFunction(TAddr entry, const TFunctionInfo& info, const std::string& what) {
    if (info.IsValid) {
      for (TAddr ret : PeerReturns(Capstone, *Image, entry, Low, High)) {
        ++Returns;
        const bool inside = std::any_of(info.CodeAreas.begin(), info.CodeAreas.end(), [&](const TCodeArea& a) {
          return !a.CaseBlock && !a.OnExceptBlock && a.AreaBegin <= ret && ret <= a.AreaEnd;
        });
        EXPECT_TRUE(inside) << what << ": return at " << std::hex << ret;
      }
    }
    for (const TCodeArea& area : info.CodeAreas) {
      if (area.CaseBlock || area.OnExceptBlock || area.AreaEnd == 0) continue;
      for (TAddr at = area.AreaBegin; at <= area.AreaEnd;) {
        const size_t avail = std::min<size_t>(15, Image->Base + Image->Data.size() - at);
        const uint8_t* p = Image->View(at, uint32_t(avail));
        if (!p) break;
        TInstrInfo ours;
        DecodeInstr(p, avail, at, ours);
        if (Seen.insert(at).second) {
          CompareWithPeers(Capstone, Zydis, p, avail, at, VsCapstone, VsZydis);
        }
        if (ours.NextInstr <= at) break;
        at = ours.NextInstr;
      }
    }
  }

  size_t Returns = 0;

 private:
  TCapstonePeer& Capstone;
  TZydisPeer& Zydis;
  TTally& VsCapstone;
  TTally& VsZydis;
  const TPeImageBuffer* Image = nullptr;
  std::unordered_set<TAddr> Seen;
  TAddr Low = 0, High = 0;
};

// Every disagreement explained, at least perMille of the instructions
// agreeing outright (capstonePerMille for Capstone, when given), and every
// name alike or explained.
void ExpectAgreement(const TTally& vsCapstone, const TTally& vsZydis, size_t perMille,
                     size_t capstonePerMille = 0) {
  Print("Capstone", vsCapstone);
  Print("Zydis", vsZydis);
  for (const TTally* t : {&vsCapstone, &vsZydis}) {
    EXPECT_TRUE(t->Unexplained.empty());
    const size_t floor = t == &vsCapstone && capstonePerMille ? capstonePerMille : perMille;
    EXPECT_GT(t->Agreed, t->Compared * floor / 1000);
    EXPECT_EQ(t->NamesDiffering, 0u);
    EXPECT_GT(t->NamesCompared, 0u);
  }
}

TEST(WineCorpus, AnalysedFunctionsAgreeWithPeers) {
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  TImageChecker checker(capstone, zydis, vsCapstone, vsZydis);
  size_t functions = 0, invalid = 0, dataExports = 0, outside = 0;
  std::map<std::string, size_t> invalidAt;
  const TRuntimeRoutines none;
  for (const char* name : kCorpus) {
    TPeImageBuffer image;
    ASSERT_TRUE(image.LoadFile(std::string(kWineDir) + name)) << name;
    checker.Start(image);
    // Import slots of a file hold name offsets, not addresses: reads that
    // follow them land outside the image and must be answered "unreadable".
    TWatchedImage watched(image);
    for (const TExport& e : ExportList(image, image.Base)) {
      TFunctionInfo info;
      const bool valid = ParseFunction(watched, e.Address, info, &none);
      if (!checker.InCode(e.Address)) {
        // Exported variables: analysing data must end cleanly, nothing more.
        ++dataExports;
        continue;
      }
      ++functions;
      if (!valid) {
        ++invalid;
        if (const uint8_t* p = image.View(info.LastErrorAddr - 8, 12)) ++invalidAt[Hex(p, 12)];
      }
      checker.CheckFunction(e.Address, info, std::string(name) + " " + e.Name);
    }
    outside += watched.Outside;
  }
  std::printf("%zu exported functions, %zu invalid (and %zu exported variables); %zu returns found by "
              "Capstone, all inside the areas; %zu reads asked for memory outside the image (answered "
              "unreadable)\n",
              functions, invalid, dataExports, checker.Returns, outside);
  for (const auto& [bytes, n] : invalidAt) std::printf("  %zu x ... %s (bytes before the failure)\n", n, bytes.c_str());
  EXPECT_EQ(invalid, 0u);
  ExpectAgreement(vsCapstone, vsZydis, 999);
}

// The program's own executable: no exports, so the functions are found by
// following the calls from the entry point.
TEST(OwnExecutable, FunctionsReachedFromTheEntryAgreeWithPeers) {
  TPeImageBuffer image;
  if (!image.LoadFile(VONTRELL_EXE)) GTEST_SKIP() << "no " << VONTRELL_EXE << " (the Windows build makes it)";
  uint32_t ntOffset = 0, entryRva = 0;
  ASSERT_TRUE(ReadDword(image, image.Base + 60, ntOffset));
  ASSERT_TRUE(ReadDword(image, image.Base + ntOffset + 24 + 16, entryRva));
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  TImageChecker checker(capstone, zydis, vsCapstone, vsZydis);
  checker.Start(image);
  std::vector<TAddr> work{image.Base + entryRva};
  std::unordered_set<TAddr> queued{work[0]};
  size_t functions = 0, invalid = 0;
  const TRuntimeRoutines none;
  while (!work.empty() && functions < 3000) {
    const TAddr entry = work.back();
    work.pop_back();
    TFunctionInfo info;
    ++functions;
    if (!ParseFunction(image, entry, info, &none)) {
      ++invalid;
      ADD_FAILURE() << "function " << std::hex << entry << ": " << info.LastErrorStr << " at " << info.LastErrorAddr;
    }
    for (const TFarCall& call : info.FarCalls)
      if (checker.InCode(call.Target) && queued.insert(call.Target).second) work.push_back(call.Target);
    checker.CheckFunction(entry, info, "function " + std::to_string(entry));
  }
  std::printf("%zu functions of the executable, %zu invalid; %zu returns found by Capstone\n", functions, invalid,
              checker.Returns);
  EXPECT_GT(functions, 100u);
  ExpectAgreement(vsCapstone, vsZydis, 999);
}

TEST(SyntheticCorpus, SweepAgreesWithPeers) {
  std::ifstream in(X86_SYNTHETIC_CORPUS, std::ios::binary);
  ASSERT_TRUE(in) << X86_SYNTHETIC_CORPUS;
  const std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(code.size(), 10000u);
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  const TAddr base = 0x10000000;
  for (size_t at = 0; at < code.size();) {
    const size_t avail = std::min<size_t>(15, code.size() - at);
    const uint8_t* p = code.data() + at;
    CompareWithPeers(capstone, zydis, p, avail, TAddr(base + at), vsCapstone, vsZydis);
    // Stay in step with the assembler's instructions: Zydis knows them all.
    const TPeerInstr reference = zydis.Decode(p, avail, TAddr(base + at));
    at += reference.Valid ? reference.Len : 1;
  }
  // The corpus holds rows newer than Capstone 4.0 (rdpru, umwait, ...),
  // which it does not decode: those are explained, and count against it.
  ExpectAgreement(vsCapstone, vsZydis, 995, 990);
}

}  // namespace

namespace {

// Every byte offset of real code: most positions lie inside instructions,
// so the bytes there are as good as random, and validity (what the stack
// tracer asks of the bytes before a return address) is compared for
// encodings that well-formed code never shows.
TEST(WineCorpus, EveryOffsetSweepAgreesWithPeers) {
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  for (const char* name : {"msvcrt.dll", "kernelbase.dll"}) {
    TPeImageBuffer image;
    ASSERT_TRUE(image.LoadFile(std::string(kWineDir) + name)) << name;
    for (const auto& section : image.Sections) {
      if (!section.Code) continue;
      for (TAddr at = section.Begin; at < section.Begin + section.Size; ++at) {
        const size_t avail = std::min<size_t>(15, section.Begin + section.Size - at);
        const uint8_t* p = image.View(at, uint32_t(avail));
        if (!p) break;
        CompareWithPeers(capstone, zydis, p, avail, at, vsCapstone, vsZydis);
      }
    }
  }
  ExpectAgreement(vsCapstone, vsZydis, 990);
}

}  // namespace

namespace {

// Real code read from start to end: the code sections of 32-bit DLLs,
// decoded one instruction after the other as a listing would, each
// instruction compared with the peers in length and name. The DLLs: wine's
// (built by a C compiler for wine), the mingw runtime's (GCC's libraries,
// with rdrand, rdseed and xgetbv) and, when the Windows build has run, the
// program's own executable.
std::vector<std::string> RealCodeFiles() {
  std::vector<std::string> files;
  for (const char* name : {"msvcrt.dll", "ntdll.dll", "kernelbase.dll", "user32.dll", "ucrtbase.dll",
                           "msvcp140.dll", "d2d1.dll"})
    files.push_back(std::string(kWineDir) + name);
  // The mingw runtime's DLLs lie in a folder named after the compiler's
  // version.
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> folders = {"/usr/i686-w64-mingw32/lib"};
  for (const auto& entry : fs::directory_iterator("/usr/lib/gcc/i686-w64-mingw32", error))
    folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  for (const char* name : {"libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libgomp-1.dll", "libquadmath-0.dll",
                           "libatomic-1.dll", "libwinpthread-1.dll", "zlib1.dll"})
    for (const fs::path& folder : folders)
      if (fs::exists(folder / name, error)) {
        files.push_back((folder / name).string());
        break;
      }
  if (fs::exists(VONTRELL_EXE, error)) files.push_back(VONTRELL_EXE);
  return files;
}

TEST(RealCode, ListingNamesAgreeWithPeers) {
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  size_t images = 0, instructions = 0;
  std::set<std::string> names;
  bool mingw = false, own = false;
  for (const std::string& file : RealCodeFiles()) {
    const bool ownBuild = file == VONTRELL_EXE;
    TPeImageBuffer image;
    if (!image.LoadFile(file)) {
      ASSERT_TRUE(ownBuild) << file;  // the Windows build may be writing it
      continue;
    }
    ++images;
    mingw |= file.find("mingw32") != std::string::npos;
    own |= ownBuild;
    for (const auto& section : image.Sections) {
      if (!section.Code) continue;
      const TAddr end = section.Begin + section.Size;
      for (TAddr at = section.Begin; at < end;) {
        const size_t avail = std::min<size_t>(15, end - at);
        const uint8_t* p = image.View(at, uint32_t(avail));
        if (!p) break;
        TOurs ours = CompareWithPeers(capstone, zydis, p, avail, at, vsCapstone, vsZydis);
        if (ours.Info.IsValid) {
          names.insert(ours.Listing(p, avail, at));
          ++instructions;
          at = ours.Info.NextInstr;
        } else {
          ++at;
        }
      }
    }
  }
  std::printf("%zu images, %zu instructions listed, %zu different names (mingw runtime: %s, own build: %s)\n",
              images, instructions, names.size(), mingw ? "yes" : "no", own ? "yes" : "no");
  EXPECT_TRUE(mingw);
  // GCC's runtime reads the random number generators and the extended
  // state's size.
  for (const char* name : {"rdrand", "rdseed", "xgetbv", "cpuid", "fnstcw", "movdqu", "pause"})
    EXPECT_TRUE(names.count(name)) << name;
  ExpectAgreement(vsCapstone, vsZydis, 999);
}

}  // namespace

namespace {

// Every row of the one-byte and 0x0F maps under the prefixes that pick
// forms (none, 66, F2, F3, and 66 with F2 or F3 in either order), with
// every ModR/M byte: wherever the decoder and a peer take the bytes as one
// instruction of the same length, the listing names it as the peer does.
// Validity and length are the other tests' business here: no well-formed
// code holds most of these rows.
TEST(OpcodeMap, EveryRowBothAcceptIsNamedAsThePeersNameIt) {
  TCapstonePeer capstone;
  TZydisPeer zydis;
  TTally vsCapstone, vsZydis;
  const std::vector<std::vector<uint8_t>> prefixes = {{}, {0x66}, {0xF2}, {0xF3}, {0xF3, 0x66}, {0x66, 0xF2}};
  // After the ModR/M byte: a SIB byte, displacement and immediate bytes.
  const uint8_t tail[] = {0x24, 0x9E, 0x0C, 0x1D, 0x8A, 0xB4, 0x00, 0x00};
  const TAddr at = 0x401000;
  for (const auto& prefix : prefixes)
    for (const bool twoByte : {false, true})
      for (unsigned op = 0; op < 256; ++op)
        for (unsigned modRm = 0; modRm < 256; ++modRm) {
          std::vector<uint8_t> bytes = prefix;
          if (twoByte) bytes.push_back(0x0F);
          bytes.push_back(uint8_t(op));
          bytes.push_back(uint8_t(modRm));
          bytes.insert(bytes.end(), std::begin(tail), std::end(tail));
          bytes.resize(kMaxInstrLen, 0x90);
          TOurs ours(bytes.data(), bytes.size(), at);
          if (!ours.Info.IsValid) continue;
          const uint32_t len = ours.Info.NextInstr - ours.Info.Start;
          for (const bool isCapstone : {true, false}) {
            const TPeerInstr theirs = isCapstone ? capstone.Decode(bytes.data(), bytes.size(), at)
                                                 : zydis.Decode(bytes.data(), bytes.size(), at);
            if (theirs.Valid && theirs.Len == len)
              CompareName(isCapstone, bytes.data(), bytes.size(), at, ours, theirs,
                          isCapstone ? vsCapstone : vsZydis);
          }
        }
  Print("Capstone", vsCapstone);
  Print("Zydis", vsZydis);
  for (const TTally* t : {&vsCapstone, &vsZydis}) {
    EXPECT_GT(t->NamesCompared, 500000u);
    EXPECT_EQ(t->NamesDiffering, 0u);
  }
}

}  // namespace
