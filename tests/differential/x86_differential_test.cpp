// The decoder and the function analysis against peer decoders on real code:
// the code sections of 32-bit DLLs that wine ships, and a synthetic corpus
// of the rarer opcode rows (x87, MMX, SSE, SSE2, SSE3, 3DNow!) assembled
// with the mingw assembler. Every disagreement must be one of the explained
// deliberate limits below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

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
};

// Compares one instruction with a peer; answers whether the lengths agree.
template <class TPeer>
bool Compare(bool capstone, TPeer& peer, const uint8_t* p, size_t size, TAddr at, TTally& tally) {
  TInstrInfo ours;
  DecodeInstr(p, size, at, ours);
  const TPeerInstr theirs = peer.Decode(p, size, at);
  ++tally.Compared;
  const uint32_t len = ours.NextInstr - ours.Start;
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

void Print(const char* what, const TTally& t) {
  std::printf("%s: %zu instructions compared, %zu agree (%.4f%%), %zu explained, %zu unexplained\n", what,
              t.Compared, t.Agreed, t.Compared ? 100.0 * t.Agreed / t.Compared : 0.0, t.Explained,
              t.Compared - t.Agreed - t.Explained);
  for (const auto& [why, n] : t.Reasons) std::printf("  %zu x %s\n", n, why.c_str());
  for (size_t i = 0; i < t.Unexplained.size() && i < 60; ++i) std::printf("  ! %s\n", t.Unexplained[i].c_str());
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
          Compare(true, Capstone, p, avail, at, VsCapstone);
          Compare(false, Zydis, p, avail, at, VsZydis);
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

void ExpectAgreement(const TTally& vsCapstone, const TTally& vsZydis, size_t perMille) {
  Print("Capstone", vsCapstone);
  Print("Zydis", vsZydis);
  for (const TTally* t : {&vsCapstone, &vsZydis}) {
    EXPECT_TRUE(t->Unexplained.empty());
    EXPECT_GT(t->Agreed, t->Compared * perMille / 1000);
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
    Compare(true, capstone, p, avail, TAddr(base + at), vsCapstone);
    Compare(false, zydis, p, avail, TAddr(base + at), vsZydis);
    // Stay in step with the assembler's instructions: Zydis knows them all.
    const TPeerInstr reference = zydis.Decode(p, avail, TAddr(base + at));
    at += reference.Valid ? reference.Len : 1;
  }
  ExpectAgreement(vsCapstone, vsZydis, 995);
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
        Compare(true, capstone, p, avail, at, vsCapstone);
        Compare(false, zydis, p, avail, at, vsZydis);
      }
    }
  }
  ExpectAgreement(vsCapstone, vsZydis, 990);
}

}  // namespace
