#include "faxor/analysis/stack_tracer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/compression.h"
#include "support/symbol_names.h"
#include "support/text.h"
#include "support/held_locks.h"

namespace {

constexpr int64_t kChainBase = 0x1000000000000000LL;
constexpr int64_t kReachWithFunc = 0x7000000000000000LL;
constexpr int64_t kReachNoFunc = 0x5000000000000000LL;
constexpr uint64_t kBit61 = 1ULL << 61;
constexpr uint64_t kBit62 = 1ULL << 62;

// The exception dispatcher's frames: its return address lies within this
// many bytes of its entry; a walk goes through so many of them (exceptions
// raised while handling others) at most.
constexpr TAddr kDispatcherSpan = 0x80;
constexpr size_t kMaxDispatcherFrames = 8;
// How often a trace goes on with the tables above frames they do not cover.
constexpr size_t kMaxResumedWalks = 8;
// The x86 context record: its size, the flags that say it has the control
// registers, where the integer registers (from edi) and esp lie.
constexpr uint32_t kContextSize = 0x2cc, kContextControlInteger = 0x10003, kContextEdi = 0x9c, kContextEsp = 0xc4;

// Whether an exception of this code stops at the instruction that raised
// it (a processor's fault or trap); the others are raised by a call, and
// their context's instruction pointer is that call's return address.
bool RaisedByInstruction(uint32_t code) {
  switch (code) {
    case 0x80000001u:  // guard page
    case 0x80000002u:  // datatype misalignment
    case 0x80000003u:  // breakpoint
    case 0x80000004u:  // single step
    case 0xC0000005u:  // access violation
    case 0xC0000006u:  // in-page error
    case 0xC000001Du:  // illegal instruction
    case 0xC000008Cu:  // array bounds exceeded
    case 0xC000008Du: case 0xC000008Eu: case 0xC000008Fu: case 0xC0000090u:
    case 0xC0000091u: case 0xC0000092u: case 0xC0000093u:  // floating point
    case 0xC0000094u:  // integer division by zero
    case 0xC0000095u:  // integer overflow
    case 0xC0000096u:  // privileged instruction
    case 0xC00000FDu:  // stack overflow
      return true;
    default:
      return false;
  }
}

std::u16string Hex8(uint32_t v) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string s(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
  return s;
}
std::u16string HexBare(uint32_t v, int width = 1) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  while (int(s.size()) < width) s.insert(s.begin(), u'0');
  return s;
}
std::u16string Dec(int64_t v) { return DecText(v); }
std::u16string PadRight(std::u16string s, size_t w) {
  if (s.size() < w) s.append(w - s.size(), u' ');
  return s;
}
std::u16string PadLeft(std::u16string s, size_t w) {
  if (s.size() < w) s.insert(0, w - s.size(), u' ');
  return s;
}

struct TStackLink {
  int32_t Link = -1;
  TAddr CodeAddr = 0;
  bool HasTarget = false;
  TAddr Target = 0;
  int32_t Func = -1;
  int64_t Quality = 0;
};
struct TLinkList {
  std::vector<TStackLink> Links;
  int32_t Best = -1;
};
struct TFinalOutput {
  TAddr Addr = 0;
  std::u16string ModuleName, UnitName;
  int32_t Line = 0;
  std::u16string PublicName;
  TAddr PublicAddr = 0;
  int32_t PublicLine = 0;
  std::vector<TInlinedProcedure> Inlined;  // innermost first
  bool ColdPart = false;  // PublicAddr starts a split part (cold code) of the procedure so named
};
struct TInternalStackItem {
  TAddr AfterInstr = 0;
  bool DontKill = false;
  bool TopItem = false;
  bool AtInstr = false;  // AfterInstr follows the item's own instruction, not a call (an interrupted one)
  TAddr Slot = 0;        // the stack slot it was read from (0: none)
  int32_t Module = -1;
  TLinkList Links[2];  // 0: toward inner items (callees), 1: toward outer items and the own call
  bool Invalid = false;
  TFinalOutput FinalOutput;
};

struct TBudgetExceeded {};

// One trace.
class TTracer {
 public:
  TTracer(const TTraceEnvironment& env, const TTraceThread& thread, const std::atomic<bool>* abortFlag,
          TTraceWork& work)
      : Env(env), Mem(*env.memory), Caches(*env.caches), T(thread), AbortFlag(abortFlag), Work(work) {
    TRegionInfo stack;
    if (thread.stackTop > thread.stackBottom && Mem.QueryRegion(thread.stackBottom, stack) && stack.Committed)
      StackAllocation = stack.AllocationBase;
    FrameBase = thread.ebp;
  }

  bool Aborted() const { return AbortFlag && AbortFlag->load(std::memory_order_relaxed); }
  bool Spend(uint64_t n = 1) {
    Work.spent += n;
    if (Work.spent > kTraceWorkBudget) Work.budgetExhausted = true;
    return !Work.budgetExhausted;
  }

  // ---- caches ----
  int32_t ModuleOf(TAddr addr, bool add);
  int32_t ModuleByRange(TAddr addr) const;
  std::u16string ExportBelow(int32_t module, TAddr addr, TAddr& start) const;
  int32_t AnalyseFunction(TAddr entry, std::u16string name, bool acceptInvalid, bool approve);
  void Approve(int32_t f);

  // ---- helpers ----
  bool CouldFollow(TAddr a) { return CouldFollowCall(Mem, a); }
  TAddr FollowThunks(TAddr target);
  bool InSplitPartOf(TAddr entry, TAddr addr);
  bool InProcedureBySymbols(TAddr entry, TAddr addr);
  bool CallEndingAt(TAddr afterInstr, TAddr& codeAddr, TAddr& target, bool& hasTarget, bool onlyOne = false);
  bool LocateCall(int32_t f, TAddr before, TAddr& afterInstr, TAddr& target, TAddr& codeAddr,
                  bool& hasTarget, bool top);
  bool AddCandidate(bool hasSlot, TAddr slot, TAddr value, bool force, bool forceDontKill, bool& addedAnchor);
  void DropItem(int32_t i);
  void LinkInnerItems(int32_t k, bool hasTarget, TAddr codeAddr, TAddr target, bool approve, int depth = 0);
  int64_t ScoreChain(bool direct, int32_t first, int32_t last);
  void AddLink(int32_t item, int dir, const TStackLink& link) {
    Items[item].Links[dir].Links.push_back(link);
    ++Work.links;
  }

  // ---- frames from the call-frame tables ----
  bool PlausibleReturn(TAddr ra);
  TCallFrameRegisters ResumedRegisters(TAddr slot, TAddr ra);
  TTraceThread::TResume ResumeSlot();
  bool InExceptionDispatcher(TAddr ra);
  bool DispatcherContext(TAddr raSlot, TCallFrameRegisters& regs, bool& afterCall);
  void FollowDispatcherFrames(std::vector<TExactFrame>& frames);
  std::vector<TExactFrame> Walk(const TCallFrameRegisters& start, const std::function<bool(TAddr)>& judge,
                                size_t maxFrames, TCallFrameRegisters* last, bool afterCall);
  std::function<bool(TAddr)> EndingAtDispatcher(bool& dispatcher);
  static TExactFrame ResumedFrame(TAddr slot, TAddr ra);
  void FollowCallFrames();

  // ---- phases ----
  void BuildFramePointers();
  void CollectPossibleStackItems();
  void RemoveRecursiveAreas(bool full);
  void InDeepChecks(const TTraceProgress& progress);
  void RealizeOptimalLinkChains(const TTraceProgress& progress);
  void Realise(int32_t lo, int32_t hi);
  void NameWithoutSymbols(int32_t module, TAddr at, TFinalOutput& o);
  void FillFinalOutput(std::vector<std::u16string>* minDebugInfoList, TAddr& firstAddr);
  void ComposeResult(const TTraceOptions& o, TTraceResult& r);

  const TTraceEnvironment& Env;
  const IAddressSpace& Mem;
  TStackCaches& Caches;
  const TTraceThread& T;
  const std::atomic<bool>* AbortFlag;
  TTraceWork& Work;
  std::vector<TInternalStackItem> Items;
  std::vector<TAddr> FramePointers;
  int32_t Cursor = -1;
  bool FirstCreatorPending = false;
  TAddr StackAllocation = 0;  // allocation base of the thread's stack (0: unknown)
  TAddr FrameBase = 0;        // where the frame-pointer chain begins
  TExactStackSlots Exact;     // the slots the call-frame tables decided
  // Where the walk went on from an exception's context: the stack pointer
  // and the instruction of the code the exception interrupted (outermost
  // last).
  struct TInterrupted {
    TAddr esp = 0, eip = 0;
    bool afterCall = false;  // eip is a call's return address (an exception raised by a call)
  };
  std::vector<TInterrupted> Interrupted;
  bool AtInstrPending = false;  // the next candidate is an instruction's own address
};

// ---- caches --------------------------------------------------------------------------------------

int32_t TTracer::ModuleByRange(TAddr addr) const {
  for (size_t i = 0; i < Caches.modules.size(); ++i) {
    const TStackModuleEntry& m = Caches.modules[i];
    if ((m.codeBegin < addr && addr <= m.codeEnd) || (m.dataBegin < addr && addr <= m.dataEnd)) return int32_t(i);
  }
  return -1;
}

// The module entry of the allocation holding addr; -1 when it is no module.
int32_t TTracer::ModuleOf(TAddr addr, bool add) {
  TRegionInfo region;
  if (!Mem.QueryRegion(addr, region) || !region.Committed || region.AllocationBase == 0) return -1;
  const TAddr base = region.AllocationBase;
  for (size_t i = 0; i < Caches.modules.size(); ++i)
    if (Caches.modules[i].handle == base) return int32_t(i);
  for (const TStackModuleEntry& n : Caches.notModules)
    if (n.handle == base) return -1;
  if (!add) return -1;
  TModuleHeaders h;
  TStackModuleEntry e;
  e.handle = base;
  if (!ReadModuleHeaders(Mem, base, h)) {
    Caches.notModules.push_back(e);
    return -1;
  }
  if (Env.naming.moduleName) e.name = Env.naming.moduleName(base);
  if (e.name.empty()) e.name = WidenLatin1(ExportedModuleName(Mem, base));
  // Code: the first section, extended to the second when that is code too;
  // else BaseOfCode + SizeOfCode. Data: BaseOfData + the data sizes.
  const uint32_t kCode = 0x20, kExec = 0x20000000;
  const auto& s = h.Sections;
  if (h.NumberOfSections() >= 1 && (s[0].Characteristics & (kCode | kExec))) {
    e.codeBegin = base + s[0].VirtualAddress;
    e.codeEnd = e.codeBegin + s[0].VirtualSize;
    if (h.NumberOfSections() >= 2 && (s[1].Characteristics & (kCode | kExec)))
      e.codeEnd = base + s[1].VirtualAddress + s[1].VirtualSize;
  } else {
    e.codeBegin = base + h.BaseOfCode;
    e.codeEnd = e.codeBegin + h.SizeOfCode;
  }
  e.dataBegin = base + h.BaseOfData;
  e.dataEnd = e.dataBegin + h.SizeOfInitializedData + h.SizeOfUninitializedData;
  if (Env.naming.symbols) e.mapFile = Env.naming.symbols(base);
  for (TExport& x : ExportList(Mem, base)) e.exports.emplace_back(x.Address, std::move(x.Name));
  std::sort(e.exports.begin(), e.exports.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Caches.modules.push_back(std::move(e));
  return int32_t(Caches.modules.size() - 1);
}

std::u16string TTracer::ExportBelow(int32_t module, TAddr addr, TAddr& start) const {
  start = 0;
  if (module < 0) return {};
  const auto& ex = Caches.modules[module].exports;
  auto it = std::upper_bound(ex.begin(), ex.end(), addr,
                             [](TAddr a, const auto& e) { return a < e.first; });
  if (it == ex.begin()) return {};
  --it;
  start = it->first;
  return WidenLatin1(it->second);
}

void TTracer::Approve(int32_t f0) {
  std::vector<int32_t> work{f0};
  while (!work.empty()) {
    const int32_t f = work.back();
    work.pop_back();
    TStackFunctionEntry& fe = Caches.functions[f];
    if (fe.approved) continue;
    fe.approved = true;
    for (const TFarCall& c : fe.fi.FarCalls) {
      if (c.Call || !c.Target) continue;
      auto it = Caches.functionAt.find(c.Target);
      if (it != Caches.functionAt.end() && !Caches.functions[it->second].approved) work.push_back(it->second);
    }
  }
}

int32_t TTracer::AnalyseFunction(TAddr entry0, std::u16string name0, bool acceptInvalid0, bool approve) {
  // Jump targets among the far calls are analysed as well, through a work
  // list (a chain of tail jumps must not deepen the native stack).
  struct TJob {
    TAddr entry;
    std::u16string name;
    bool acceptInvalid;
  };
  std::vector<TJob> jobs{{entry0, std::move(name0), acceptInvalid0}};
  int32_t first = -1;
  bool isFirst = true;
  while (!jobs.empty()) {
    TJob job = std::move(jobs.back());
    jobs.pop_back();
    int32_t result = -1;
    auto cached = Caches.functionAt.find(job.entry);
    if (cached != Caches.functionAt.end()) {
      result = cached->second;
      if (approve && !Caches.functions[result].approved) Approve(result);
    } else if ((job.entry != 0 || job.acceptInvalid) && Caches.functions.size() < kMaxCachedFunctions) {
      ++Work.analyses;
      Spend(64);
      TStackFunctionEntry fe;
      fe.module = ModuleByRange(job.entry);
      if (fe.module < 0) fe.module = ModuleOf(job.entry, true);
      // This runtime's exception frames are table driven: no named frame
      // helpers to look up in the symbol tables; the defaults hold the
      // routines that never return.
      const bool ok = ParseFunction(Mem, job.entry, fe.fi, Env.routines);
      if (!ok && job.acceptInvalid) {
        fe.fi = TFunctionInfo();
        fe.fi.IsValid = true;
        fe.fi.EntryPoint = fe.fi.CodeBegin = job.entry;
        fe.fi.CodeLen = 0;
      }
      fe.name = job.name;
      if (fe.name.empty() && fe.module >= 0) {
        const TStackModuleEntry& m = Caches.modules[fe.module];
        std::u16string pn;
        TAddr ps = 0;
        if (m.mapFile && m.mapFile->FindPublic(job.entry, pn, ps) && ps == job.entry) fe.name = pn;
        if (fe.name.empty()) {
          TAddr es = 0;
          std::u16string en = ExportBelow(fe.module, job.entry, es);
          if (es == job.entry) fe.name = en;
        }
      }
      fe.approved = approve;
      for (size_t i = 0; i < fe.fi.FarCalls.size(); ++i) fe.farCallAt.emplace(fe.fi.FarCalls[i].CodeAddr2, uint32_t(i + 1));
      for (size_t i = 0; i < fe.fi.UnknownTargets.size(); ++i)
        fe.unknownAt.emplace(fe.fi.UnknownTargets[i].CodeAddr2, uint32_t(i + 1));
      Caches.functions.push_back(std::move(fe));
      result = int32_t(Caches.functions.size() - 1);
      Caches.functionAt.emplace(job.entry, result);
      for (const TFarCall& c : Caches.functions[result].fi.FarCalls)
        if (!c.Call && c.Target && !Caches.functionAt.count(c.Target)) jobs.push_back({c.Target, {}, false});
    }
    if (isFirst) first = result;
    isFirst = false;
  }
  return first;
}

// ---- helpers ------------------------------------------------------------------------------------

// Where a call really arrives: through import thunks (jmp [iat]), stubs of
// exports that jump on into another module (mov edi,edi; push ebp; mov ebp,
// esp; pop ebp; jmp ...), incremental-link and other jump stubs (jmp rel32).
// A bounded chain; the procedure whose frame the callee has is the end.
TAddr TTracer::FollowThunks(TAddr target) {
  for (int step = 0; step < 8; ++step) {
    uint8_t b[12];
    if (!Mem.Read(target, b, sizeof b)) break;
    size_t at = 0;
    // The stub's frame that is undone before the jump.
    static const uint8_t kStubFrame[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D};
    if (std::equal(std::begin(kStubFrame), std::end(kStubFrame), b)) at = sizeof kStubFrame;
    TAddr next = 0;
    if (b[at] == 0xE9) {
      int32_t rel;
      std::memcpy(&rel, b + at + 1, 4);
      next = target + TAddr(at) + 5 + TAddr(rel);
    } else if (b[at] == 0xFF && b[at + 1] == 0x25) {
      uint32_t slot, to = 0;
      std::memcpy(&slot, b + at + 2, 4);
      if (!ReadDword(Mem, slot, to)) break;
      next = to;
    } else {
      break;
    }
    ++Work.decodes;
    if (next == 0 || next == target) break;
    target = next;
  }
  return target;
}

// The compiler moves a procedure's unlikely paths (its catch blocks among
// them) into a part of their own far from its body ("main.cold"), reached
// by the unwinder or by jumps the body's analysis need not see: a frame
// there belongs to the procedure all the same. The symbol tables tell: the
// same unit and name as the procedure that starts at entry, another start.
bool TTracer::InSplitPartOf(TAddr entry, TAddr addr) {
  // (Asked for every frame above a call that is not the procedure's own:
  // the cached modules' ranges, no query of the memory.)
  const int32_t m = ModuleByRange(entry);
  if (m < 0 || ModuleByRange(addr) != m) return false;
  const std::shared_ptr<const IModuleSymbols> symbols = Caches.modules[m].mapFile;
  if (!symbols) return false;
  std::u16string name, other;
  TAddr start = 0, otherStart = 0;
  if (!symbols->FindPublic(entry, name, start) || start != entry || name.empty()) return false;
  if (!symbols->FindPublic(addr, other, otherStart) || otherStart == start || other != name) return false;
  return symbols->UnitName(entry) == symbols->UnitName(addr);
}

// Whether the symbol tables place addr in the procedure that starts at entry.
bool TTracer::InProcedureBySymbols(TAddr entry, TAddr addr) {
  const int32_t m = ModuleByRange(entry);
  if (m < 0 || ModuleByRange(addr) != m) return false;
  const std::shared_ptr<const IModuleSymbols> symbols = Caches.modules[m].mapFile;
  std::u16string name;
  TAddr start = 0;
  return symbols && symbols->FindPublic(addr, name, start) && start == entry;
}

// The call instruction that ends right before afterInstr, if one does. With
// onlyOne, bytes that read as calls of two lengths (an E8 inside another
// call's operand) tell no call: where the instructions begin is not known.
bool TTracer::CallEndingAt(TAddr afterInstr, TAddr& codeAddr, TAddr& target, bool& hasTarget, bool onlyOne) {
  bool found = false;
  for (TAddr length : {5u, 6u, 2u, 3u, 7u, 4u}) {
    if (afterInstr <= length) continue;
    TInstrInfo info;
    ++Work.decodes;
    Spend();
    DecodeInstr(Mem, afterInstr - length, info);
    if (!info.IsValid || !info.Call || info.NextInstr != afterInstr) continue;
    if (found) return false;  // (only asked on with onlyOne)
    codeAddr = afterInstr - length;
    target = info.Target;
    hasTarget = info.Target != 0;
    found = true;
    if (!onlyOne) return true;
  }
  return found;
}

bool TTracer::LocateCall(int32_t f, TAddr before, TAddr& afterInstr, TAddr& target, TAddr& codeAddr,
                         bool& hasTarget, bool top) {
  ++Work.locates;
  Spend();
  if (f < 0) return false;
  const TStackFunctionEntry& fe = Caches.functions[f];
  if (!fe.fi.IsValid || fe.invalid) return false;
  hasTarget = false;
  target = 0;
  if (!top) {
    auto u = fe.unknownAt.find(afterInstr);
    if (u != fe.unknownAt.end()) {
      codeAddr = fe.fi.UnknownTargets[u->second - 1].CodeAddr1;
      return true;
    }
    auto c = fe.farCallAt.find(afterInstr);
    if (c != fe.farCallAt.end()) {
      const TFarCall& fc = fe.fi.FarCalls[c->second - 1];
      codeAddr = fc.CodeAddr1;
      target = fc.Target;
      hasTarget = true;
      return true;
    }
    // A call the analysis did not reach (code after a jump it could not
    // follow, a split part) counts when the symbol tables place it in the
    // procedure and a call instruction ends right at the return address.
    const TAddr entry = fe.fi.EntryPoint;
    if (InSplitPartOf(entry, afterInstr - 1)) return CallEndingAt(afterInstr, codeAddr, target, hasTarget);
    return InProcedureBySymbols(entry, afterInstr - 1) && CallEndingAt(afterInstr, codeAddr, target, hasTarget, true);
  }
  if (fe.fi.CodeLen < 1) {
    if (fe.fi.EntryPoint == afterInstr) {
      codeAddr = afterInstr;
      return true;
    }
    return false;
  }
  if (before) {
    auto c = fe.farCallAt.find(before);
    if (c != fe.farCallAt.end()) {
      const TFarCall fc = fe.fi.FarCalls[c->second - 1];
      const int32_t g = AnalyseFunction(fc.Target, {}, false, false);
      if (g >= 0) {
        const std::u16string n = LowerText(Caches.functions[g].name);
        if (n.find(u"@raiseexcept") != std::u16string::npos || n.find(u"error") != std::u16string::npos) {
          codeAddr = fc.CodeAddr1;
          afterInstr = before;
          return true;
        }
      }
    }
  }
  const TStackFunctionEntry& fe2 = Caches.functions[f];  // the cache may have grown
  for (const TCodeArea& a : fe2.fi.CodeAreas) {
    if (a.CaseBlock || a.OnExceptBlock) continue;
    if (!(a.AreaBegin < afterInstr && afterInstr <= a.AreaEnd + 1)) continue;
    TAddr p = a.AreaBegin;
    while (p < afterInstr) {
      TInstrInfo info;
      ++Work.decodes;
      Spend();
      DecodeInstr(Mem, p, info);
      if (!info.IsValid || info.NextInstr <= p) break;
      if (info.NextInstr == afterInstr) {
        codeAddr = p;
        return true;
      }
      p = info.NextInstr;
    }
    break;
  }
  return false;
}

bool TTracer::AddCandidate(bool hasSlot, TAddr slot, TAddr value, bool force, bool forceDontKill,
                           bool& addedAnchor) {
  ++Work.candidates;
  addedAnchor = false;
  if (Items.size() >= kMaxStackItems && !force) return false;
  if (value != 0 && value == Env.finallyExitReturn && !force) return false;
  bool top = force || (T.exceptThread && value != 0 && value == T.exceptAddr);
  const bool creatorFirst = FirstCreatorPending;
  FirstCreatorPending = false;
  if (creatorFirst) top = true;
  // An interrupted instruction (an exception's, below the dispatcher's
  // frame) is at its own address like the top item, an anchor the scan
  // goes on past.
  const bool atInstr = AtInstrPending && !top;
  AtInstrPending = false;
  const bool own = top || atInstr;

  TAddr afterInstr = value, codeAddr = value - 1;
  // A throw's address is its call's return address: the frame is the call
  // that ends there.
  TAddr throwCall = 0;
  if (top && T.exceptAddrAfterCall && value == T.exceptAddr) {
    TAddr target = 0;
    bool hasTarget = false;
    if (!CallEndingAt(value, throwCall, target, hasTarget)) throwCall = 0;
  }
  if (throwCall) {
    codeAddr = throwCall;
  } else if (own) {
    uint8_t bytes[8];
    if (Mem.Read(value, bytes, 8)) {
      TInstrInfo info;
      DecodeInstr(Mem, value, info);
      if (info.IsValid) afterInstr = info.NextInstr;
    }
    codeAddr = value;
  }
  // Plausibility.
  bool accepted = false;
  int32_t module = -1;
  TRegionInfo region;
  // A value inside the thread's own stack allocation is a saved stack
  // address, never a return address, however the bytes before it look
  // (wine leaves such values above the thread's first frame).
  const bool plausible = value > 7 && Mem.QueryRegion(codeAddr, region) && region.Committed &&
                         region.AllocationBase != 0 &&
                         (own || ((StackAllocation == 0 || region.AllocationBase != StackAllocation) &&
                                  !(T.stackBottom <= value && value < T.stackTop) && CouldFollow(value)));
  if (plausible) {
    module = ModuleOf(codeAddr, true);
    if (module < 0) {
      accepted = true;
    } else {
      const TStackModuleEntry& m = Caches.modules[module];
      accepted = (m.codeBegin < value && value <= m.codeEnd) || (m.dataBegin < value && value <= m.dataEnd);
    }
  }
  // The frame-pointer cursor follows the scan (every slot, so that a
  // frame-pointer slot is recognised even after rejected values).
  if (hasSlot)
    while (Cursor >= 0 && FramePointers[Cursor] > slot) --Cursor;
  const bool fpSlot = hasSlot && Cursor >= 0 && FramePointers[Cursor] == slot && plausible;

  int32_t func = -1;
  TAddr target = 0;
  bool hasTarget = false, located = false;
  if ((accepted || own) && module >= 0) {
    const TStackModuleEntry& m = Caches.modules[module];
    if (m.codeBegin < value && value <= m.codeEnd) {
      if (m.mapFile) {
        std::u16string pn;
        TAddr ps = 0;
        if (!m.mapFile->FindPublic(codeAddr, pn, ps)) {
          accepted = false;
        } else {
          func = AnalyseFunction(ps, pn, false, true);
          TAddr ca = 0;
          located = LocateCall(func, T.extException ? 0 : codeAddr, afterInstr, target, ca, hasTarget, own);
          if (located) codeAddr = ca;
          accepted = located;
          if (!located && func >= 0) {
            const std::vector<TFarCall> calls = Caches.functions[func].fi.FarCalls;
            const TFunctionInfo& fi = Caches.functions[func].fi;
            const TAddr entry = fi.EntryPoint;
            const TAddr end = fi.EntryPoint + TAddr(std::max(fi.CodeLen, 0));
            for (const TFarCall& c : calls) {
              if (!(c.Target > entry)) continue;
              bool inside = c.Target < end;
              if (!inside) {
                std::u16string n2;
                TAddr s2 = 0;
                inside = m.mapFile->FindPublic(c.Target, n2, s2) && s2 == ps;
              }
              if (!inside) continue;
              const int32_t g = AnalyseFunction(c.Target, pn + u".@label", false, true);
              if (LocateCall(g, T.extException ? 0 : codeAddr, afterInstr, target, ca, hasTarget, own)) {
                func = g;
                codeAddr = ca;
                located = accepted = true;
                break;
              }
            }
            if (!located) func = -1;
          }
        }
      } else if (m.handle != Env.mainModule) {
        TAddr es = 0;
        std::u16string en = ExportBelow(module, value, es);
        // the entry point counts as a public below the value too
        TModuleHeaders h;
        uint32_t epRva = 0;
        if (ReadModuleHeaders(Mem, m.handle, h) && ReadDword(Mem, m.handle + h.Pe.optionalHeader() + 16, epRva) &&
            epRva) {
          const TAddr ep = m.handle + epRva;
          if (ep < value && ep > es) {
            es = ep;
            en.clear();
          }
        }
        if (es) {
          const int32_t g = AnalyseFunction(es, en, false, true);
          if (g >= 0) {
            bool inArea = false;
            for (const TCodeArea& a : Caches.functions[g].fi.CodeAreas)
              if (a.AreaBegin < value && value <= a.AreaEnd + 1) inArea = true;
            if (inArea) {
              TAddr ca = 0;
              located = LocateCall(g, T.extException ? 0 : codeAddr, afterInstr, target, ca, hasTarget, own);
              accepted = located;
              if (located) {
                func = g;
                codeAddr = ca;
              }
            }
          }
        }
      }
    }
  }
  bool codeKnown = located || !own;
  if (atInstr && !located) {
    codeAddr = value;
    codeKnown = accepted = true;
  }
  if (top && !located) {
    func = -1;
    if (!T.exceptThread || T.extException) {
      codeAddr = throwCall ? throwCall : value;
      codeKnown = true;
      uint8_t b;
      if (T.exceptThread && !ReadByte(Mem, value, b)) {
        func = AnalyseFunction(afterInstr, {}, true, true);
        accepted = true;
      }
    }
  }
  if (!codeKnown && !accepted) codeKnown = false;
  if (!(top || accepted || forceDontKill || fpSlot)) return false;
  TInternalStackItem item;
  item.AfterInstr = afterInstr;
  item.Module = module;
  item.DontKill = own || forceDontKill || fpSlot;
  item.TopItem = top && (!Items.empty() || T.creatorAddr == 0);
  item.AtInstr = atInstr;
  item.Slot = hasSlot ? slot : 0;
  if (codeKnown && (accepted || own)) {
    TStackLink l;
    l.Func = func;
    l.Target = target;
    l.CodeAddr = codeAddr;
    l.HasTarget = hasTarget;
    item.Links[1].Links.push_back(l);
  }
  Items.push_back(std::move(item));
  addedAnchor = Items.back().DontKill && !Items.back().TopItem;
  return true;
}

void TTracer::DropItem(int32_t i) {
  TInternalStackItem& it = Items[i];
  if (it.DontKill) return;
  it.Invalid = true;
  for (int dir = 0; dir < 2; ++dir) {
    for (const TStackLink& l : it.Links[dir].Links) {
      if (l.Link < 0) continue;
      auto& other = Items[l.Link].Links[1 - dir];
      auto& v = other.Links;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const TStackLink& x) { return x.Link == i; }), v.end());
      other.Best = -1;
    }
    it.Links[dir].Links.clear();
    it.Links[dir].Best = -1;
  }
}

void TTracer::LinkInnerItems(int32_t k, bool hasTarget, TAddr codeAddr, TAddr target, bool approve, int depth) {
  int32_t f = -1;
  if (hasTarget) {
    target = FollowThunks(target);
    f = AnalyseFunction(target, {}, false, approve);
    if (f < 0) return;
    bool unknownJump = false;
    for (const TUnknownTarget& u : Caches.functions[f].fi.UnknownTargets)
      if (!u.Call) unknownJump = true;
    if (unknownJump && depth == 0) LinkInnerItems(k, false, codeAddr, 0, approve, 1);
  } else {
    for (const TStackLink& l : Items[k].Links[0].Links)
      if (l.Func < 0) return;
  }
  size_t scanned = 0;
  for (int32_t m = k + 1; m < int32_t(Items.size()); ++m) {
    if (++scanned > kMaxLinkScan) break;
    ++Work.linkScans;
    if (!Spend()) return;
    TInternalStackItem& im = Items[m];
    const bool anchor = im.DontKill;
    if (!im.Invalid) {
      TAddr after = im.AfterInstr, t = 0, ca = 0;
      bool ht = false;
      bool ok = true;
      if (f >= 0) ok = LocateCall(f, 0, after, t, ca, ht, im.TopItem || im.AtInstr);
      if (ok && !approve && f >= 0) {
        for (const TStackLink& l : im.Links[1].Links)
          if (l.Func >= 0 && Caches.functions[l.Func].approved && l.CodeAddr != ca) ok = false;
      }
      if (ok) {
        TStackLink out;
        out.Link = k;
        out.Func = f;
        out.Target = t;
        out.CodeAddr = ca;
        out.HasTarget = ht;
        AddLink(m, 1, out);
        TStackLink in;
        in.Link = m;
        in.Func = f;
        in.CodeAddr = codeAddr;
        AddLink(k, 0, in);
      }
    }
    if (anchor) break;
  }
}

// The score of the best path from first to last. Iterative: a chain as long
// as the stack must not deepen the native stack.
int64_t TTracer::ScoreChain(bool direct0, int32_t first0, int32_t last) {
  const int dir = last > first0 ? 0 : 1;
  struct TFrame {
    int32_t item;
    bool direct;
    size_t next;  // next link to look at
    bool waiting; // the link at next - 1 waits for the child's answer
  };
  std::vector<TFrame> stack{{first0, direct0, 0, false}};
  int64_t childResult = 0;
  auto bonus = [&](int32_t item, TStackLink& l, bool direct) {
    uint64_t q = uint64_t(l.Quality);
    int c;
    if (l.Func < 0) {
      q &= ~kBit61;
      c = 0;
    } else {
      c = 14;
      if (direct || (q & kBit61)) c += 14;
      if (Caches.functions[l.Func].approved) c += 14;
    }
    const TInternalStackItem& a = Items[item];
    const TInternalStackItem& b = Items[l.Link];
    if (a.Module >= 0 && b.Module >= 0 && Caches.modules[a.Module].mapFile) {
      c += 3;
      if (Caches.modules[a.Module].mapFile->FindLine(a.AfterInstr - 1) != 0) {
        c += 3;
        const auto& bm = Caches.modules[b.Module].mapFile;
        if (bm && bm->FindLine(b.AfterInstr - 1) != 0) c += 3;
      }
    }
    q += uint64_t(1) << c;
    l.Quality = int64_t(q);
  };
  while (!stack.empty()) {
    TFrame& fr = stack.back();
    ++Work.scoreSteps;
    auto& links = Items[fr.item].Links[dir].Links;
    if (fr.waiting) {
      TStackLink& l = links[fr.next - 1];
      l.Quality = childResult;
      bonus(fr.item, l, fr.direct);
      fr.waiting = false;
    }
    bool pushed = false;
    while (fr.next < links.size()) {
      TStackLink& l = links[fr.next++];
      if (l.Link == -1 || l.Quality != 0) continue;
      if (l.Link == last) {
        l.Quality = l.Func >= 0 ? kReachWithFunc : kReachNoFunc;
        bonus(fr.item, l, fr.direct);
        continue;
      }
      if (Aborted()) {
        l.Quality = kChainBase;
        continue;
      }
      fr.waiting = true;
      const TFrame child{l.Link, fr.direct && l.Func >= 0, 0, false};
      stack.push_back(child);
      pushed = true;
      break;
    }
    if (pushed) continue;
    // All links known: pick the best.
    TInternalStackItem& it = Items[fr.item];
    int64_t best = kChainBase;
    for (size_t i = 0; i < it.Links[dir].Links.size(); ++i) {
      const TStackLink& l = it.Links[dir].Links[i];
      if (l.Link == -1) continue;
      if (l.Quality > best) {
        best = l.Quality;
        it.Links[dir].Best = int32_t(i);
      }
    }
    childResult = best;
    stack.pop_back();
  }
  return childResult;
}

// ---- frames from the call-frame tables -------------------------------------------------------

// What a return address the tables give must be to be taken: after a call,
// in the code of a module, not in the thread's stack.
bool TTracer::PlausibleReturn(TAddr ra) {
  TRegionInfo region;
  if (ra <= 7 || !Mem.QueryRegion(ra - 1, region) || !region.Committed || region.AllocationBase == 0) return false;
  if (StackAllocation && region.AllocationBase == StackAllocation) return false;
  if (!CouldFollow(ra)) return false;
  const int32_t m = ModuleOf(ra - 1, true);
  if (m < 0) return false;
  const TStackModuleEntry& e = Caches.modules[m];
  return e.codeBegin < ra && ra <= e.codeEnd;
}

// Whether a return address lies in the system's exception dispatcher: its
// frame carries the context of the thread's exception.
bool TTracer::InExceptionDispatcher(TAddr ra) {
  const TAddr entry = Env.exceptionDispatcher;
  if (!entry || !(entry < ra && ra - entry < kDispatcherSpan)) return false;
  const int32_t m = ModuleOf(ra - 1, true);
  if (m < 0) return false;
  // (no other exported procedure begins between its entry and the address)
  TAddr start = 0;
  ExportBelow(m, ra - 1, start);
  return start == entry;
}

// The context a dispatcher frame carries: the dispatcher was entered with
// the exception record and context pointers on the stack and handed both on
// to its call, so the slots above its return address hold the context's
// pointer twice. The context's stack lies above the record and the context.
bool TTracer::DispatcherContext(TAddr raSlot, TCallFrameRegisters& regs, bool& afterCall) {
  uint32_t context = 0, again = 0, flags = 0, record = 0, code = 0;
  if (!ReadDword(Mem, raSlot + 8, context) || !ReadDword(Mem, raSlot + 16, again) || context != again) return false;
  if (!(raSlot < context && uint64_t(context) + kContextSize <= T.stackTop)) return false;
  if (!ReadDword(Mem, context, flags) || (flags & kContextControlInteger) != kContextControlInteger) return false;
  // (the record's code tells whether the instruction pointer is the
  // raising instruction's or a call's return address)
  afterCall = ReadDword(Mem, raSlot + 4, record) && ReadDword(Mem, record, code) && !RaisedByInstruction(code);
  uint32_t v[10] = {};  // edi esi ebx edx ecx eax ebp eip cs eflags, then esp
  uint32_t esp = 0;
  if (!Mem.Read(context + kContextEdi, v, sizeof v) || !ReadDword(Mem, context + kContextEsp, esp)) return false;
  if (!(context < esp && esp < T.stackTop) || v[7] == 0) return false;
  regs = TCallFrameRegisters::Of(v[7], esp, v[6], v[2], v[1], v[0]);
  return true;
}

// A walk with the tables over the thread's stack on what is left of the
// trace's budget, its work charged to the trace.
std::vector<TExactFrame> TTracer::Walk(const TCallFrameRegisters& start, const std::function<bool(TAddr)>& judge,
                                       size_t maxFrames, TCallFrameRegisters* last, bool afterCall) {
  TCallFrameWork work{kTraceWorkBudget - std::min(Work.spent, kTraceWorkBudget)};
  std::vector<TExactFrame> frames = WalkCallFrames(Mem, Caches.frameTables, start, T.stackBottom, T.stackTop, judge,
                                                  maxFrames, last, afterCall, &work);
  Spend(work.Spent);
  return frames;
}

// The judge of a walk that ends with a dispatcher's frame (dispatcher
// tells whether it did).
std::function<bool(TAddr)> TTracer::EndingAtDispatcher(bool& dispatcher) {
  return [this, &dispatcher](TAddr ra) {
    if (dispatcher || !PlausibleReturn(ra)) return false;
    dispatcher = InExceptionDispatcher(ra);
    return true;
  };
}

// The first frame of a walk that goes on at a return address: its own
// slot, the slots below it left to the candidates.
TExactFrame TTracer::ResumedFrame(TAddr slot, TAddr ra) {
  TExactFrame frame;
  frame.CalleeEsp = slot;
  frame.RaSlot = slot;
  frame.ReturnAddr = ra;
  frame.Resumed = true;
  return frame;
}

// Dispatcher frames the walk from the registers did not reach (code
// without tables below them, as the system's own often is): each slot above
// the frames found that holds a return address into the dispatcher with a
// context above it is a frame, and the tables go on from that context.
void TTracer::FollowDispatcherFrames(std::vector<TExactFrame>& frames) {
  const TAddr entry = Env.exceptionDispatcher;
  if (!entry) return;
  TAddr from = frames.empty() ? T.stackBottom : frames.back().RaSlot + 4;
  if (!Interrupted.empty()) from = std::max(from, Interrupted.back().esp);
  if (from < T.stackBottom || from >= T.stackTop) return;
  std::vector<uint32_t> slots((T.stackTop - from) / 4);
  if (slots.empty() || !Mem.Read(from, slots.data(), uint32_t(slots.size() * 4))) return;
  for (size_t i = 0; i < slots.size() && Interrupted.size() < kMaxDispatcherFrames; ++i) {
    const TAddr slot = from + TAddr(i) * 4;
    if (!(entry < slots[i] && slots[i] - entry < kDispatcherSpan) || frames.size() >= kMaxStackItems) continue;
    // (the walk from the context before may have ended with this frame:
    // an exception raised while handling another)
    const bool walked = !frames.empty() && slot == frames.back().RaSlot;
    if ((!frames.empty() && slot < frames.back().RaSlot) || (!Interrupted.empty() && slot < Interrupted.back().esp) ||
        !InExceptionDispatcher(slots[i]))
      continue;
    TCallFrameRegisters context;
    bool raisedByCall = false;
    if (!DispatcherContext(slot, context, raisedByCall)) continue;
    Interrupted.push_back({context.Value[crEsp], context.Value[crEip], raisedByCall});
    if (!walked) frames.push_back(ResumedFrame(slot, slots[i]));
    // (as from the registers, the walk ends with a dispatcher's frame; the
    // scan goes on from its context)
    bool dispatcher = false;
    const std::vector<TExactFrame> part =
        Walk(context, EndingAtDispatcher(dispatcher), kMaxStackItems - frames.size(), nullptr, raisedByCall);
    // (the frames of the interrupted code lie above the context)
    if (!part.empty() && part.front().CalleeEsp > slot) frames.insert(frames.end(), part.begin(), part.end());
  }
}

// Follows the tables from the thread's registers. The slots they decide are
// then frames (anchors) or none; the frame-pointer chain begins where the
// tables left off. A walk that reaches the exception dispatcher goes on
// from the context of the exception (a thread inside the handling of its
// own exception): the instruction that raised it is a frame of its own.
void TTracer::FollowCallFrames() {
  Exact = TExactStackSlots();
  Interrupted.clear();
  if (!Env.callFrameTables || !T.preparedStack.empty() || !T.registers.Has(crEip) || !T.registers.Has(crEsp))
    return;
  std::vector<TExactFrame> frames;
  TCallFrameRegisters start = T.registers;
  bool afterCall = T.registersAfterCall;
  for (size_t round = 0; round < kMaxDispatcherFrames + 1; ++round) {
    TCallFrameRegisters last;
    // (the dispatcher's own rules do not lead to the code it interrupted:
    // the walk ends with its frame)
    bool dispatcher = false;
    std::vector<TExactFrame> part =
        Walk(start, EndingAtDispatcher(dispatcher), kMaxStackItems - frames.size(), &last, afterCall);
    if (!frames.empty() && !part.empty() && part.front().CalleeEsp <= frames.back().RaSlot) break;
    frames.insert(frames.end(), part.begin(), part.end());
    if (!part.empty() && last.Has(crEbp)) FrameBase = last.Value[crEbp];
    TCallFrameRegisters context;
    bool raisedByCall = false;
    if (!dispatcher || part.empty() || round == kMaxDispatcherFrames ||
        !DispatcherContext(part.back().RaSlot, context, raisedByCall))
      break;
    Interrupted.push_back({context.Value[crEsp], context.Value[crEip], raisedByCall});
    FrameBase = context.Value[crEbp];
    start = context;
    afterCall = raisedByCall;
  }
  FollowDispatcherFrames(frames);
  // Above frames no table covers, the tables go on from a return address
  // into code they cover: the frame there is exact, and so are its callers
  // as far as the tables reach.
  for (const TTraceThread::TResume& resume : T.resumeSlots) {
    // (plain names, not a structured binding: the lambda below captures
    // next, which clang before 16 refuses for a binding)
    const TAddr slot = resume.slot, next = resume.next;
    uint32_t ra = 0;
    if ((!frames.empty() && slot <= frames.back().RaSlot) || !(T.stackBottom <= slot && slot + 4 < T.stackTop) ||
        !ReadDword(Mem, slot, ra) || !PlausibleReturn(ra) || frames.size() >= kMaxStackItems)
      continue;
    const TCallFrameRegisters resumed = ResumedRegisters(slot, ra);
    frames.push_back(ResumedFrame(slot, ra));
    const std::vector<TExactFrame> part =
        Walk(resumed, [&](TAddr r) { return PlausibleReturn(r); }, kMaxStackItems - frames.size(), nullptr, true);
    // (a walk that misses the next frame the candidates linked went astray:
    // a return address left over, a guessed frame pointer)
    if (next && std::none_of(part.begin(), part.end(), [&](const TExactFrame& f) { return f.RaSlot == next; }))
      continue;
    frames.insert(frames.end(), part.begin(), part.end());
  }
  Work.exactFrames = frames.size();
  Exact = TExactStackSlots(frames);
}

// The registers a walk from the return address in slot starts with: the
// caller's frame pointer taken where its callee saved it, right below the
// return address (for frame-pointer rows), when it points up the stack.
TCallFrameRegisters TTracer::ResumedRegisters(TAddr slot, TAddr ra) {
  TCallFrameRegisters regs;
  regs.Set(crEip, ra);
  regs.Set(crEsp, slot + 4);
  uint32_t saved = 0;
  if (ReadDword(Mem, slot - 4, saved) && slot < saved && saved < T.stackTop) regs.Set(crEbp, saved);
  return regs;
}

// Where the tables may go on after a trace: the innermost frame of the
// chain above the tables' frames (or above the innermost frame when they
// gave none) whose return address lies in code a table covers, and from
// which the tables give a frame the chain lacks (a trace again for frames
// it has already would only cost). Slot 0: none.
TTraceThread::TResume TTracer::ResumeSlot() {
  if (!Env.callFrameTables || !T.preparedStack.empty() || !T.registers.Has(crEip) || !T.registers.Has(crEsp))
    return {};
  TAddr top = std::max(Exact.Top(), T.resumeSlots.empty() ? TAddr(0) : T.resumeSlots.back().slot);
  std::vector<TAddr> chain;  // the slots of the chain's frames, ascending
  for (int32_t i = int32_t(Items.size()) - 1; i >= 0; --i)
    if (!Items[i].Invalid && Items[i].Slot) chain.push_back(Items[i].Slot);
  std::sort(chain.begin(), chain.end());
  for (int32_t i = int32_t(Items.size()) - 1; i >= 0; --i) {
    const TInternalStackItem& it = Items[i];
    if (it.Invalid || it.TopItem || it.AtInstr || it.Slot <= top || Exact.At(it.Slot) != TExactStackSlots::esOpen)
      continue;
    const TEhFrameTable* table = Caches.frameTables.TableFor(Mem, it.AfterInstr - 1);
    if (!table || !table->FindFde(it.AfterInstr - 1) || !PlausibleReturn(it.AfterInstr)) continue;
    const std::vector<TExactFrame> part = Walk(ResumedRegisters(it.Slot, it.AfterInstr),
                                               [&](TAddr r) { return PlausibleReturn(r); }, kMaxStackItems,
                                               nullptr, true);
    const bool adds = std::any_of(part.begin(), part.end(), [&](const TExactFrame& f) {
      return !std::binary_search(chain.begin(), chain.end(), f.RaSlot);
    });
    if (!adds) {
      // (the chain has these frames: look above them)
      if (!part.empty()) top = std::max(top, part.back().RaSlot);
      continue;
    }
    TTraceThread::TResume resume{it.Slot, 0};
    for (int32_t k = i - 1; k >= 0 && !resume.next; --k)
      if (!Items[k].Invalid && Items[k].Slot > it.Slot) resume.next = Items[k].Slot;
    return resume;
  }
  return {};
}

// ---- phases -------------------------------------------------------------------------------------

void TTracer::BuildFramePointers() {
  FramePointers.clear();
  if (!T.preparedStack.empty() || !FrameBase) return;
  if (T.stackBottom < FrameBase + 4 && FrameBase + 4 < T.stackTop) FramePointers.push_back(FrameBase + 4);
  TAddr cur = FrameBase;
  for (;;) {
    uint32_t next = 0;
    if (!ReadDword(Mem, cur, next)) break;
    if (!(next > cur) || !(cur < T.stackTop - 4)) break;
    if (next + 4 > T.stackBottom && next + 4 < T.stackTop) FramePointers.push_back(next + 4);
    cur = next;
  }
  Cursor = int32_t(FramePointers.size()) - 1;
}

void TTracer::CollectPossibleStackItems() {
  Items.clear();
  Items.reserve(64);
  bool anchor = false;
  if (T.creatorAddr) {
    FirstCreatorPending = true;
    AddCandidate(false, 0, T.creatorAddr, false, false, anchor);
    FirstCreatorPending = false;
  }
  FollowCallFrames();
  BuildFramePointers();
  auto lastIsTop = [&] { return !Items.empty() && Items.back().TopItem; };
  if (!T.preparedStack.empty()) {
    for (const auto& [flag, addr] : ReadPreparedStack(T.preparedStack)) {
      if (Aborted()) return;
      AddCandidate(false, 0, addr, false, flag, anchor);
      if (lastIsTop()) break;
    }
  } else if (T.stackTop >= 4) {
    // Read the stack in one piece (the range was checked readable).
    std::vector<uint32_t> slots((T.stackTop - T.stackBottom) / 4);
    if (!slots.empty() && !Mem.Read(T.stackBottom, slots.data(), uint32_t(slots.size() * 4))) slots.clear();
    // A stack with more plausible return addresses than items are kept is
    // scanned from the slot where the innermost kMaxStackItems of them begin.
    int64_t start = int64_t(slots.size()) - 1;
    {
      size_t plausible = 0;
      for (int64_t i = 0; i < int64_t(slots.size()); ++i)
        if (slots[i] > 7 && CouldFollowCall(Mem, slots[i]) && ++plausible >= kMaxStackItems - 2) {
          start = i;
          break;
        }
    }
    // (interrupted instructions whose stack lies above the scanned part
    // stay out with their frames)
    int64_t interrupted = int64_t(Interrupted.size()) - 1;
    while (interrupted >= 0 && Interrupted[interrupted].esp > T.stackBottom + TAddr(start) * 4 + 4) --interrupted;
    for (int64_t i = start; i >= 0; --i) {
      if ((i & 1023) == 0 && Aborted()) return;
      const TAddr slot = T.stackBottom + TAddr(i) * 4;
      // an exception's instruction comes below its thread's stack pointer
      // then: the dispatcher's frame and what it holds lie below
      for (; interrupted >= 0 && slot < Interrupted[interrupted].esp; --interrupted) {
        AtInstrPending = !Interrupted[interrupted].afterCall;
        AddCandidate(false, 0, Interrupted[interrupted].eip, false, true, anchor);
        AtInstrPending = false;
      }
      // the tables' frames are anchors, the other slots of their span no
      // candidates (the slot below an anchor is skipped only where the
      // tables said nothing)
      const TExactStackSlots::TKind exact = Exact.At(slot);
      if (exact == TExactStackSlots::esNoFrame) continue;
      const bool frame = exact == TExactStackSlots::esFrame;
      if (AddCandidate(true, slot, slots[i], false, frame, anchor) && anchor && !frame &&
          Exact.At(slot - 4) == TExactStackSlots::esOpen)
        --i;
      if (lastIsTop()) break;
    }
  }
  if (!T.noTopItem && !lastIsTop()) AddCandidate(false, 0, T.exceptAddr, true, false, anchor);
  Work.items = Items.size();
}

void TTracer::RemoveRecursiveAreas(bool full) {
  // Repeat until a pass removes nothing; each pass that removes something
  // invalidates at least one item, so there are at most n passes, and each
  // search is bounded by kMaxRecursionSpan.
  for (bool removed = true; removed;) {
    removed = false;
    for (int32_t n = int32_t(Items.size()) - 1; n >= 1; --n) {
      if (Aborted()) return;
      if (Items[n].Invalid) continue;
      // the nearest valid item below with the same AfterInstr
      std::vector<int32_t> between;  // valid items passed, nearest first
      int32_t i = -1;
      for (int32_t p = n - 1; p >= 0; --p) {
        ++Work.recursionSteps;
        if (!Spend()) return;
        if (Items[p].Invalid) continue;
        if (Items[p].AfterInstr == Items[n].AfterInstr) {
          i = p;
          break;
        }
        between.push_back(p);
        if (between.size() > kMaxRecursionSpan) break;
      }
      if (i < 0) continue;
      const size_t j = between.size();
      if (size_t(i) < j) continue;
      // the j valid items below i
      std::vector<int32_t> below;
      for (int32_t p = i - 1; p >= 0 && below.size() < j; --p) {
        ++Work.recursionSteps;
        if (!Spend()) return;
        if (!Items[p].Invalid) below.push_back(p);
      }
      if (below.size() < j) continue;
      bool same = true;
      for (size_t q = 0; q < j && same; ++q) same = Items[between[q]].AfterInstr == Items[below[q]].AfterInstr;
      if (!same) continue;
      // remove the upper block (the item and the j items below it)
      std::vector<int32_t> block{n};
      block.insert(block.end(), between.begin(), between.end());
      for (int32_t b : block) {
        Items[b].DontKill = false;
        if (full) DropItem(b);
        else Items[b].Invalid = true;
      }
      removed = true;
    }
  }
}

void TTracer::InDeepChecks(const TTraceProgress& progress) {
  const int32_t count = int32_t(Items.size());
  for (int32_t k = T.creatorAddr ? 1 : 0; k < count; ++k) {
    if (Aborted() || Work.budgetExhausted) return;
    if (progress && (k & 63) == 0) progress(25 + int(int64_t(k) * 625 / std::max(count, 1)));
    TInternalStackItem& it = Items[k];
    if (it.Invalid) continue;
    int32_t b = -1;
    for (size_t l = 0; l < it.Links[1].Links.size(); ++l) {
      const TStackLink& sl = it.Links[1].Links[l];
      if (sl.Func >= 0 && Caches.functions[sl.Func].approved) {
        b = int32_t(l);
        break;
      }
    }
    bool decodeSearch = false;
    if (b < 0) {
      int32_t holder = -1;
      for (size_t f = 0; f < Caches.functions.size() && holder < 0; ++f) {
        const TStackFunctionEntry& fe = Caches.functions[f];
        if (!fe.approved || fe.invalid || !fe.fi.IsValid) continue;
        for (const TCodeArea& a : fe.fi.CodeAreas)
          if (a.AreaBegin < it.AfterInstr && it.AfterInstr <= a.AreaEnd + 1) {
            holder = int32_t(f);
            break;
          }
      }
      Spend(1 + Caches.functions.size() / 16);
      if (holder >= 0) {
        TAddr after = it.AfterInstr, t = 0, ca = 0;
        bool ht = false;
        if (LocateCall(holder, 0, after, t, ca, ht, it.TopItem || it.AtInstr)) {
          TStackLink l;
          l.Func = holder;
          l.Target = t;
          l.CodeAddr = ca;
          l.HasTarget = ht;
          Items[k].Links[1].Links.push_back(l);
          b = int32_t(Items[k].Links[1].Links.size() - 1);
        } else {
          DropItem(k);
          continue;
        }
      } else {
        decodeSearch = true;
      }
    }
    if (!decodeSearch) {
      const TStackLink approved = Items[k].Links[1].Links[b];
      // every other own call description with another code address rules its function out
      std::vector<int32_t> ruledOut;
      for (const TStackLink& l : Items[k].Links[1].Links)
        if (l.Link == -1 && l.CodeAddr != approved.CodeAddr && l.Func >= 0 && l.Func != approved.Func)
          ruledOut.push_back(l.Func);
      for (int32_t f : ruledOut) {
        Caches.functions[f].invalid = true;
        for (auto& item : Items)
          for (auto& list : item.Links) {
            auto& v = list.Links;
            const size_t before = v.size();
            v.erase(std::remove_if(v.begin(), v.end(), [&](const TStackLink& x) { return x.Func == f; }), v.end());
            if (v.size() != before) list.Best = -1;
          }
      }
      LinkInnerItems(k, approved.HasTarget, approved.CodeAddr, approved.Target, true);
      continue;
    }
    // No approved function: look for the call by decoding (an interrupted
    // instruction was no call).
    if (it.AtInstr) continue;
    const TAddr a = it.AfterInstr;
    TRegionInfo region;
    if (a > 7 && Mem.QueryRegion(a - 1, region) && region.Committed) {
      const TAddr lo = std::max<TAddr>(a - 7, region.Base);
      if (a - 2 >= region.Base)
        for (TAddr s = lo; s <= a - 2; ++s) {
          TInstrInfo info;
          ++Work.decodes;
          Spend();
          DecodeInstr(Mem, s, info);
          if (info.IsValid && info.Call && info.NextInstr == a) {
            // the item's own call description now names the call's start
            for (TStackLink& own : Items[k].Links[1].Links)
              if (own.Link == -1 && own.Func < 0 && own.CodeAddr == a - 1) own.CodeAddr = s;
            LinkInnerItems(k, info.PTarget != 0 || info.PPTarget != 0, s, info.Target, false);
          }
        }
    }
  }
}

void TTracer::Realise(int32_t lo, int32_t hi) {
  if (hi - lo < 2) return;
  int64_t down = 0, up = 0;
  if (lo >= 0) down = ScoreChain(true, lo, hi);
  if (!(uint64_t(down) & kBit62)) up = ScoreChain(true, hi, lo);
  for (int32_t i = lo + 1; i < hi; ++i) Items[i].Invalid = true;
  auto follow = [&](int32_t from, int32_t to, int dir) {
    int32_t cur = from;
    for (size_t guard = 0; guard <= Items.size(); ++guard) {
      const TLinkList& list = Items[cur].Links[dir];
      if (list.Best < 0 || list.Best >= int32_t(list.Links.size())) return;
      const int32_t next = list.Links[list.Best].Link;
      if (next < 0 || next == to) return;
      if ((dir == 0) ? next <= cur : next >= cur) return;  // links only lead one way
      Items[next].Invalid = false;
      cur = next;
    }
  };
  if (down > up) follow(lo, hi, 0);
  else follow(hi, lo, 1);
}

void TTracer::RealizeOptimalLinkChains(const TTraceProgress& progress) {
  const int32_t count = int32_t(Items.size());
  if (count == 0) return;
  int32_t h = count - 1;
  for (int32_t i = h - 1; i >= 0; --i) {
    if (Aborted()) return;
    if (progress && (i & 63) == 0) progress(650 + int(int64_t(count - 1 - i) * 350 / count));
    if (Items[i].DontKill) {
      Realise(i, h);
      h = i;
    }
  }
  Realise(-1, h);
}

// A frame in a module without symbol tables: the function its call-frame
// table gives, named by the export that starts there or else as module +
// offset (the frame's offset counts from it); without a table the export
// below, as export + offset.
void TTracer::NameWithoutSymbols(int32_t module, TAddr at, TFinalOutput& o) {
  const TStackModuleEntry& m = Caches.modules[module];
  // (the executable's own frames without symbols keep no name)
  if (m.handle == Env.mainModule) return;
  TAddr exportStart = 0;
  const std::u16string exportName = ExportBelow(module, at, exportStart);
  TAddr function = 0;
  if (Env.callFrameTables)
    if (const TEhFrameTable* table = Caches.frameTables.TableOf(Mem, m.handle))
      if (const TEhFrameTable::TFde* fde = table->FindFde(at)) function = fde->Begin;
  if (function && !(exportStart && exportStart >= function)) {
    o.PublicName = m.name + u"+" + HexBare(function - m.handle);
    o.PublicAddr = function;
  } else if (exportStart && !exportName.empty()) {
    const TAddr shown = o.Addr ? o.Addr : at;
    o.PublicName =
        function || exportStart >= shown ? exportName : exportName + u"+" + HexBare(shown - exportStart);
    o.PublicAddr = exportStart;
  }
}

void TTracer::FillFinalOutput(std::vector<std::u16string>* minDebugInfoList, TAddr& firstAddr) {
  bool first = true;
  bool bcb = T.bcbTermination;
  bool handlerSeen = false, lookForDispatcher = false;
  for (int32_t i = int32_t(Items.size()) - 1; i >= 0; --i) {
    if (Aborted()) return;
    TInternalStackItem& it = Items[i];
    if (it.Invalid) continue;
    TFinalOutput& o = it.FinalOutput;
    o = TFinalOutput();
    const TStackLink* approvedLink = nullptr;
    const TStackLink* codeLink = nullptr;
    for (const TStackLink& l : it.Links[1].Links) {
      if (!approvedLink && l.Func >= 0 && Caches.functions[l.Func].approved) approvedLink = &l;
      if (!codeLink && l.CodeAddr) codeLink = &l;
    }
    if (approvedLink) {
      o.Addr = approvedLink->CodeAddr;
      const TStackFunctionEntry& fe = Caches.functions[approvedLink->Func];
      o.PublicName = fe.name;
      o.PublicAddr = fe.fi.EntryPoint;
      std::u16string unit;
      SplitSymbolName(o.PublicName, unit);
      if (!unit.empty()) o.UnitName = unit;
    } else if (codeLink) {
      o.Addr = codeLink->CodeAddr;
    } else if (it.Links[0].Best >= 0 && it.Links[0].Best < int32_t(it.Links[0].Links.size())) {
      o.Addr = it.Links[0].Links[it.Links[0].Best].CodeAddr;
    } else {
      o.Addr = it.AfterInstr;
    }
    if (!o.Addr) o.Addr = it.AfterInstr;
    // Without an approved function the procedure start may still be known
    // from the chain: the function the caller's call leads to (no name; it
    // gives the offset into the procedure and the function to list).
    if (!o.PublicAddr)
      for (const TStackLink& l : it.Links[1].Links)
        if (l.Link >= 0 && l.Func >= 0 && Caches.functions[l.Func].fi.IsValid &&
            Caches.functions[l.Func].fi.EntryPoint <= o.Addr) {
          o.PublicAddr = Caches.functions[l.Func].fi.EntryPoint;
          break;
        }
    const TStackModuleEntry* m = it.Module >= 0 ? &Caches.modules[it.Module] : nullptr;
    o.ModuleName = m ? m->name : u"???";
    // A return address (a throw's, or one whose call was not located) is
    // named one byte before, by its call: the code after a call is the
    // next statement's, or another piece's (a cleanup, the next procedure
    // after a call that does not return).
    const bool afterCall =
        it.TopItem ? T.exceptAddrAfterCall && o.Addr == T.exceptAddr : o.Addr == it.AfterInstr;
    const TAddr at = afterCall && o.Addr ? o.Addr - 1 : o.Addr;
    if (m && !m->mapFile && o.PublicName.empty()) NameWithoutSymbols(it.Module, at, o);
    if (m && m->mapFile) {
      const IModuleSymbols& s = *m->mapFile;
      if (o.PublicName.empty()) {
        std::u16string pn;
        TAddr ps = 0;
        if (s.FindPublic(at, pn, ps)) {
          o.PublicName = pn;
          o.PublicAddr = ps;
        }
      }
      const std::u16string unit = s.UnitName(at);
      if (!unit.empty()) o.UnitName = unit;
      o.Line = s.FindLine(at);
      o.Inlined = s.InlinedAt(at);
      // A split part of a procedure (the compiler's cold code, named like
      // the procedure, elsewhere) is told as such: its procedure is the one
      // the caller called, whose lines count from its own first one.
      TAddr procedure = o.PublicAddr;
      for (const TStackLink& l : it.Links[1].Links) {
        if (l.Link < 0 || l.Func < 0) continue;
        const TAddr entry = Caches.functions[l.Func].fi.EntryPoint;
        if (entry && entry != o.PublicAddr && InSplitPartOf(entry, at)) {
          procedure = entry;
          o.ColdPart = true;
          break;
        }
      }
      if (o.Line > 0 && o.PublicAddr) {
        const int32_t pl = s.FindLine(procedure);
        if (pl > 0) {
          o.PublicLine = o.Line;  // absolute line
          // relative (the text decides which it shows); a line above the
          // procedure's first one (its cold part) counts as the first line
          o.Line = std::max(0, o.Line - pl);
        }
      }
      if (minDebugInfoList) {
        const std::string id = s.MinDebugInfo();
        if (!id.empty()) {
          const std::u16string entry = m->name + u"|" + WidenLatin1(id);
          bool have = false;
          for (const auto& e : *minDebugInfoList) have = have || LowerText(e) == LowerText(entry);
          if (!have) minDebugInfoList->push_back(entry);
        }
      }
    }
    if (first) {
      firstAddr = o.Addr;
      first = false;
    }
    if (bcb && (o.PublicName == u"_ThrowExceptionLDTC" || o.PublicName == u"_ReThrowException")) {
      bcb = false;
      for (int32_t j = i; j < int32_t(Items.size()); ++j) Items[j].Invalid = true;
    }
    if (!T.preparedStack.empty()) {
      if (lookForDispatcher && !o.PublicName.empty()) {
        if (o.PublicName == u"KiUserExceptionDispatcher") it.Invalid = true;
        lookForDispatcher = false;
      } else if (!handlerSeen && o.PublicName == u"__ExceptionHandler") {
        handlerSeen = true;
        lookForDispatcher = true;
        for (int32_t j = i; j < int32_t(Items.size()) - 1; ++j) Items[j].Invalid = true;
      }
    }
  }
}

void TTracer::ComposeResult(const TTraceOptions& o, TTraceResult& r) {
  // Line semantics after phase 6: with a procedure line known, PublicLine is
  // the absolute line and Line the line relative to the procedure's first.
  // Without relative lines the absolute line is shown in the line column.
  const int32_t n = int32_t(Items.size());
  auto shownBase = [&](int32_t i) {
    const TInternalStackItem& it = Items[i];
    if (it.Invalid) return false;
    if (it.TopItem) return true;
    if (i == 0 && T.creatorAddr) return true;
    // Items without a name or line are "ugly": shown only with
    // hideUglyItems off (an item of the executable without symbols keeps an
    // empty name and still shows its address and module).
    const bool hasLine = it.FinalOutput.Line > 0 || it.FinalOutput.PublicLine > 0;
    return !o.hideUglyItems || (!it.FinalOutput.PublicName.empty() && hasLine);
  };
  std::vector<int32_t> shown;
  TAddr prev = 0;
  bool havePrev = false;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (!shownBase(i)) continue;
    if (havePrev && Items[i].FinalOutput.Addr == prev) continue;
    shown.push_back(i);
    prev = Items[i].FinalOutput.Addr;
    havePrev = true;
  }
  // Shown lines: innermost first (highest index first).
  struct TLine {
    TAddr Addr, PublicAddr;
    std::u16string Module, Unit, Name;
    int32_t AbsLine, RelLine;  // AbsLine 0: none; RelLine valid when HasRel
    bool HasRel;
    bool Hidden;  // a frame of the framework's own: not shown, yet counted in the checksums
    bool Inlined = false;  // an inlined procedure's line before its frame's: not in the checksums
    bool Cold = false;     // Name begins with kColdPartMark (not in the checksums)
  };
  const std::vector<TAddr>* frames = o.hideFrameworkFrames ? Env.frameworkFrames : nullptr;
  auto frameworkFrame = [&](int32_t i) {
    const TAddr entry = Items[i].FinalOutput.PublicAddr;
    return frames && entry && std::binary_search(frames->begin(), frames->end(), entry);
  };
  // An incident inside a frame procedure itself shows them all.
  const bool hideFrames = frames && !shown.empty() && !frameworkFrame(shown.front());
  std::vector<TLine> lines;
  for (int32_t i : shown) {
    const TFinalOutput& f = Items[i].FinalOutput;
    TLine l{f.Addr, f.PublicAddr, f.ModuleName, f.UnitName, f.PublicName, 0, 0, false, hideFrames && frameworkFrame(i)};
    if (f.ColdPart && !l.Name.empty()) {
      l.Name = std::u16string(kColdPartMark) + l.Name;
      l.Cold = true;
    }
    // The procedures inlined at the frame's address come first, each at its
    // own line (relative to its first line when that is known).
    for (const TInlinedProcedure& p : f.Inlined) {
      TLine in{f.Addr, f.PublicAddr, f.ModuleName, p.unit, p.name, std::max(0, p.line), 0, false, l.Hidden, true};
      if (p.line > 0 && p.firstLine > 0) {
        in.RelLine = std::max(0, p.line - p.firstLine);
        in.HasRel = true;
      }
      lines.push_back(in);
    }
    if (f.PublicLine > 0) {
      // the procedure's first line is known
      l.AbsLine = f.PublicLine;
      l.RelLine = f.Line;
      l.HasRel = true;
    } else if (f.Line > 0) {
      l.AbsLine = f.Line;
    }
    lines.push_back(l);
  }
  size_t wRel = 0, wMod = 0, wUnit = 0, wLine = 0, wRelLine = 0;
  for (const TLine& l : lines) {
    if (l.Hidden) continue;
    if (o.showRelAddrs && 0 < l.PublicAddr && l.PublicAddr < l.Addr)
      wRel = std::max(wRel, HexBare(l.Addr - l.PublicAddr).size() + 2);
    wMod = std::max(wMod, l.Module.size() + 1);
    if (!l.Unit.empty()) wUnit = std::max(wUnit, l.Unit.size() + 1);  // no column when no item has a unit
    if (l.AbsLine > 0) wLine = std::max(wLine, Dec(l.AbsLine).size() + 1);
    if (o.showRelLines && l.HasRel) wRelLine = std::max(wRelLine, Dec(l.RelLine).size() + 2);
  }
  std::u16string text;
  for (const TLine& l : lines) {
    if (l.Hidden) continue;
    if (!text.empty()) text += u"\r\n";
    text += Hex8(l.Addr) + u" ";
    if (wRel > 0) {
      const bool app = o.showRelAddrs && 0 < l.PublicAddr && l.PublicAddr < l.Addr;
      text += u"+" + HexBare(app ? l.Addr - l.PublicAddr : 0, int(wRel) - 2) + u" ";
    }
    text += PadRight(l.Module, wMod) + PadRight(l.Unit, wUnit);
    if (wLine > 0) text += l.AbsLine > 0 ? PadLeft(Dec(l.AbsLine), wLine - 1) + u" " : std::u16string(wLine, u' ');
    if (wRelLine > 0)
      text += (o.showRelLines && l.HasRel) ? PadLeft(u"+" + Dec(l.RelLine), wRelLine - 1) + u" "
                                           : std::u16string(wRelLine, u' ');
    if (l.Inlined) text += kInlinedMark;
    text += l.Name;
    while (!text.empty() && text.back() == u' ') text.pop_back();
    TStackItem s;
    s.Addr = l.Addr;
    s.relAddr = (0 < l.PublicAddr && l.PublicAddr < l.Addr) ? l.Addr - l.PublicAddr : 0;
    s.ModuleName = l.Module;
    s.UnitName = l.Unit;
    s.Line = l.AbsLine;
    s.relLine = l.HasRel ? l.RelLine : 0;
    s.FunctionName = l.Name;
    s.Inlined = l.Inlined;
    r.callstack.push_back(std::move(s));
  }
  // trailing blanks of an empty name column are dropped
  r.text = text;
  for (const TLine& l : lines)
    if (!l.Inlined && l.PublicAddr && l.AbsLine > 0) {
      r.crashProc = l.PublicAddr;
      r.crashProcColdPart = l.Cold;
      r.crashAddr = l.Addr;
      break;
    }
  if (!r.crashProc)
    for (const TLine& l : lines)
      if (!l.Inlined && l.PublicAddr) {
        r.crashProc = l.PublicAddr;
        r.crashProcColdPart = l.Cold;
        r.crashAddr = l.Addr;
        break;
      }
  if (o.wantCrcs) {
    bool firstItem = true;
    for (const TLine& l : lines) {
      if (l.Inlined) continue;
      uint32_t v = l.Addr;
      if (l.PublicAddr && !l.Module.empty() && !l.Name.empty()) {
        v = l.Addr - l.PublicAddr;
        auto add = [&](const std::u16string& s) {
          const std::u16string low = LowerText(s);
          v = CrcUpdate(v, low.data(), low.size() * 2);
        };
        add(l.Module);
        if (!l.Unit.empty()) add(l.Unit);
        add(l.Cold ? l.Name.substr(kColdPartMark.size()) : l.Name);
      }
      const bool hasLine = l.AbsLine > 0;
      if (firstItem) {
        r.crc1 = r.crc2 = v;
        r.anyLine = hasLine;
        firstItem = false;
      } else {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        r.crc2 = CrcUpdate(r.crc2, b, 4);
        if (hasLine) r.anyLine = true;
      }
    }
  }
}

}  // namespace

// ---- public entries ---------------------------------------------------------------------------

TStackNaming& StackNaming() {
  static TStackNaming naming;
  return naming;
}

std::vector<TAddr>& FrameworkFrameProcedures() {
  static std::vector<TAddr>* procedures = new std::vector<TAddr>();  // lives until the process ends
  return *procedures;
}

TAddr& ExceptionDispatcherEntry() {
  static TAddr entry = 0;
  return entry;
}

TStackCaches& ProcessStackCaches() {
  static TStackCaches* caches = new TStackCaches();  // lives until the process ends
  return *caches;
}

bool CouldFollowCall(const IAddressSpace& memory, TAddr a) {
  if (a < 8) return false;
  uint8_t b[8];
  if (!memory.Read(a - 8, b, 8)) return false;
  auto ff = [&](int i) { return b[i] == 0xFF && (b[i + 1] & 0x30) == 0x10; };
  return b[3] == 0xE8 || ff(6) || ff(5) || ff(4) || ff(2) || ff(1) || b[1] == 0x9A;
}

std::vector<std::pair<bool, TAddr>> ReadPreparedStack(const std::string& p) {
  std::vector<std::pair<bool, TAddr>> out;
  if (p.size() < 4) return out;
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(p[at])) | uint32_t(uint8_t(p[at + 1])) << 8 | uint32_t(uint8_t(p[at + 2])) << 16 |
           uint32_t(uint8_t(p[at + 3])) << 24;
  };
  const uint32_t n = u32(0);
  if (n > (p.size() - 4) / 5) return out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(p[4 + 5 * i] == 1, u32(4 + 5 * i + 1));
  return out;
}

std::string PrepareStack(const TTraceEnvironment& env, TAddr ebp, TAddr stackTop, TAddr stackBottom,
                         bool useStopValue, TAddr stopValue) {
  try {
    if (!env.memory || stackTop <= stackBottom || (stackTop - stackBottom) % 4 != 0) return {};
    std::vector<uint32_t> slots((stackTop - stackBottom) / 4);
    if (!env.memory->Read(stackBottom, slots.data(), uint32_t(slots.size() * 4))) return {};
    TTraceThread t;
    t.ebp = ebp;
    t.stackTop = stackTop;
    t.stackBottom = stackBottom;
    TTraceWork work;
    if (!env.caches) return {};
    TLockHold<std::recursive_mutex> hold(env.caches->lock);
    TTracer tr(env, t, nullptr, work);
    tr.BuildFramePointers();
    std::string out(4, '\0');
    out.reserve(4 + 64 * 5);
    uint32_t n = 0;
    for (int64_t i = int64_t(slots.size()) - 1; i >= 0; --i) {
      const TAddr slot = stackBottom + TAddr(i) * 4;
      const uint32_t v = slots[i];
      if (useStopValue && stopValue && v == stopValue) break;
      while (tr.Cursor >= 0 && tr.FramePointers[tr.Cursor] > slot) --tr.Cursor;
      if (v <= 7 || !CouldFollowCall(*env.memory, v)) continue;
      const bool fp = tr.Cursor >= 0 && tr.FramePointers[tr.Cursor] == slot;
      if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
      out.push_back(fp ? 1 : 0);
      for (int b = 0; b < 4; ++b) out.push_back(char(uint8_t(v >> (8 * b))));
      ++n;
      if (fp) --i;
    }
    for (int b = 0; b < 4; ++b) out[b] = char(uint8_t(n >> (8 * b)));
    return out;
  } catch (...) {
    return {};
  }
}

bool DescribeStackAddress(const TTraceEnvironment& env, TAddr addr, TAddressDescription& info, bool afterCall) {
  info = TAddressDescription();
  if (!env.memory || !env.caches) return false;
  TTraceThread t;
  TTraceWork work;
  TLockHold<std::recursive_mutex> hold(env.caches->lock);
  TTracer tr(env, t, nullptr, work);
  // (a return address is described by its call, the byte before)
  const TAddr at = afterCall && addr ? addr - 1 : addr;
  const int32_t m = tr.ModuleOf(at, true);
  if (m < 0) return false;
  const TStackModuleEntry& me = env.caches->modules[m];
  info.moduleName = me.name;
  if (me.mapFile) {
    std::u16string pn;
    TAddr ps = 0;
    if (me.mapFile->FindPublic(at, pn, ps)) {
      info.publicName = pn;
      info.publicAddr = ps;
      info.publicLine = me.mapFile->FindLine(ps);
    }
    info.unitName = me.mapFile->UnitName(at);
    info.line = me.mapFile->FindLine(at);
    info.inlined = me.mapFile->InlinedAt(at);
  } else {
    TFinalOutput o;
    o.Addr = addr;
    tr.NameWithoutSymbols(m, at, o);
    info.publicName = o.PublicName;
    info.publicAddr = o.PublicAddr;
  }
  return true;
}

std::u16string FormatStackAddr(const TTraceEnvironment& env, TAddr address, bool relAddr, bool relLine,
                               bool afterCall) {
  std::u16string s = Hex8(address);
  TAddressDescription d;
  bool found = false;
  try {
    found = DescribeStackAddress(env, address, d, afterCall);
  } catch (...) {
    found = false;
  }
  if (!found) {
    if (relAddr) s += u" +0";
    return s + u" ???";
  }
  if (relAddr) s += u" +" + HexBare(d.publicAddr && d.publicAddr <= address ? address - d.publicAddr : 0);
  // Code inlined at the address: its line and unit are the innermost
  // inlined procedure's (when known), the name says where it is inlined.
  std::u16string unit = d.unitName, name = d.publicName;
  int32_t line = d.line, first = d.publicLine;
  if (!d.inlined.empty()) {
    const TInlinedProcedure& inner = d.inlined.front();
    if (inner.line > 0) {
      line = inner.line;
      first = inner.firstLine;
      if (!inner.unit.empty()) unit = inner.unit;
    }
    name = std::u16string(kInlinedMark);
    for (const TInlinedProcedure& p : d.inlined) name += p.name + u" in ";
    name += d.publicName.empty() ? u"???" : d.publicName;
  }
  s += u" " + d.moduleName + u" " + unit + u" ";
  if (line > 0) s += Dec(line) + u" ";
  if (relLine) {
    const int32_t rel = (line > 0 && first > 0) ? line - first : 0;
    s += rel < 0 ? u"+0 " : u"+" + Dec(rel) + u" ";
  }
  return s + name;
}

std::u16string TraceInternalErrorText(const char* phase, const TTraceEnvironment& env, const TTraceThread& thread) {
  std::u16string s = u">> internal error in " + WidenLatin1(phase);
  if (thread.exceptThread)
    s += u"\r\n>> original exception location: \r\n" +
         FormatStackAddr(env, thread.exceptAddr, false, false, thread.exceptAddrAfterCall);
  return s;
}

bool TraceStack(const TTraceEnvironment& env, const TTraceThread& thread0, const TTraceOptions& options,
                TTraceResult& result, const std::atomic<bool>* abortFlag, const TTraceProgress& progress,
                TTraceWork* workOut) {
  result = TTraceResult();
  TTraceWork localWork;
  TTraceWork& work = workOut ? *workOut : localWork;
  work = TTraceWork();
  if (!env.memory || !env.caches) return false;
  TTraceThread thread = thread0;
  if (thread.stackTop <= thread.stackBottom) {
    if (thread.preparedStack.empty()) return false;
  } else {
    // the whole range must be readable (one piece)
    thread.stackBottom &= ~TAddr(3);
    thread.stackTop &= ~TAddr(3);
    std::vector<uint8_t> probe(thread.stackTop - thread.stackBottom);
    if (thread.preparedStack.empty() && !env.memory->Read(thread.stackBottom, probe.data(), uint32_t(probe.size())))
      return false;
  }
  TLockHold<std::recursive_mutex> hold(env.caches->lock);
  std::optional<TTracer> pass;
  pass.emplace(env, thread, abortFlag, work);
  const TTraceProgress noProgress;
  const char* phase = "CollectPossibleStackItems";
  try {
    // A chain whose frames lie partly in code no table covers is traced
    // again with the tables going on above them, as often as that finds
    // another place to go on from.
    for (size_t again = 0;; ++again) {
      TTracer& tr = *pass;
      // (the passes after the first go unreported: the progress stays full)
      const TTraceProgress& passProgress = again == 0 ? progress : noProgress;
      phase = "CollectPossibleStackItems";
      tr.CollectPossibleStackItems();
      if (passProgress) passProgress(25);
      if (tr.Aborted()) return result.aborted = true, false;
      phase = "RemoveRecursiveStackAreas";
      tr.RemoveRecursiveAreas(true);
      if (tr.Aborted()) return result.aborted = true, false;
      phase = "InDeepChecks";
      tr.InDeepChecks(passProgress);
      if (passProgress) passProgress(650);
      if (tr.Aborted()) return result.aborted = true, false;
      phase = "RealizeOptimalLinkChains";
      tr.RealizeOptimalLinkChains(passProgress);
      if (passProgress) passProgress(1000);
      if (tr.Aborted()) return result.aborted = true, false;
      phase = "RemoveRecursiveAreas";
      tr.RemoveRecursiveAreas(false);
      if (tr.Aborted()) return result.aborted = true, false;
      // (a pass that spent half the budget leaves too little for another)
      const TTraceThread::TResume resume =
          again < kMaxResumedWalks && work.spent < kTraceWorkBudget / 2 ? tr.ResumeSlot() : TTraceThread::TResume{};
      if (!resume.slot) break;
      thread.resumeSlots.push_back(resume);
      pass.emplace(env, thread, abortFlag, work);
    }
    TTracer& tr = *pass;
    phase = "FillFinalOutput";
    tr.FillFinalOutput(&result.minDebugInfoList, result.firstAddr);
    if (tr.Aborted()) return result.aborted = true, false;
    phase = "ComposeResult";
    tr.ComposeResult(options, result);
  } catch (...) {
    result.callstack.clear();
    result.text = TraceInternalErrorText(phase, env, thread);
    return false;
  }
  return true;
}
