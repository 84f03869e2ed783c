/*
 * Finds which bytes belong to a function by following its control flow from the entry, using a
 * worklist of code areas in Info.CodeAreas. ParseArea decodes one area until a return, an
 * unconditional jump, a no-return call, a change of register state or the start of another area.
 * It hands each branch to CheckBranch, which adds a new area, a far call, an unknown target or the
 * handler areas and tables implied by calls into the runtime routines. When no undecoded area
 * remains, Run retries unknown branches with each area's entry registers and tries small gaps as
 * code. It then computes the extent and whether the start can take a jump; the except-address
 * checks work on the finished result.
 */
#include "faxor/analysis/function_analysis.h"

#include <algorithm>

namespace {

// A function-local static, so the defaults exist on first use; SetDefaultRuntimeRoutines
// overwrites it in place.
TRuntimeRoutines& DefaultRoutines() {
  static TRuntimeRoutines routines;
  return routines;
}

// Error 87's text where the memory has no system to ask.
constexpr const char* kNotCommittedText = "The parameter is incorrect.";
constexpr const char* kInvalidCodeText = "Invalid code!";

// Returns, and the undefined instructions UD0, UD1 and UD2, after which
// execution never goes on.
bool EndsFlow(uint16_t instr) {
  // C2/C3 are near returns, CA/CB far returns and CF iret; 0F0B, 0FB9 and 0FFF are UD2, UD1 and
  // UD0.
  return instr == 0xC2 || instr == 0xC3 || instr == 0xCA || instr == 0xCB || instr == 0xCF ||
         instr == 0x0F0B || instr == 0x0FB9 || instr == 0x0FFF;
}

// E9 and EB are relative jumps and EA a far jump; FF with reg field 4 or 5 is an indirect near or
// far jmp, while 2 and 3 (indirect calls) are not matched.
bool IsUnconditionalJump(const TInstrInfo& info, uint8_t regField) {
  return info.Instr == 0xE9 || info.Instr == 0xEA || info.Instr == 0xEB ||
         (info.Instr == 0xFF && (regField == 4 || regField == 5));
}

// One analysis run: Run drives ParseArea over the areas, ParseArea feeds branches to CheckBranch,
// and all of them share Current, Regs and the work counters.
class TFunctionParser {
 public:
  TFunctionParser(const IAddressSpace& memory, const TRuntimeRoutines& routines, TFunctionInfo& info)
      : Memory(memory), Routines(routines), Info(info), Exports(memory) {}

  void Run(TAddr entry);

 private:
  void ParseArea(size_t index);
  void AddCodeArea(TAddr begin, TAddr caller);
  void AddDataBlock(TAddr begin, uint32_t length, bool caseBlock, bool onExceptBlock);
  void CheckBranch(TInstrInfo& info);
  void FollowForeignHelper(const TInstrInfo& call);
  void FollowDescriptor(TAddr descriptor);
  bool IsNoReturn(TAddr target) const;
  // Reaching either bound inside ParseArea sets LastValid false, so the whole analysis fails
  // rather than returning a partial function.
  bool Exhausted() const {
    return Decoded >= kMaxAnalysedInstructions || Info.CodeAreas.size() >= kMaxCodeAreas;
  }
  // Counts every decode against kMaxAnalysedInstructions and passes Regs so the decoder carries
  // the register state on.
  bool Decode(TAddr at, TInstrInfo& info, TDecodeContext* context = nullptr) {
    ++Decoded;
    DecodeInstr(Memory, at, &Regs, false, info, context);
    return info.IsValid;
  }

  const IAddressSpace& Memory;
  const TRuntimeRoutines& Routines;
  TFunctionInfo& Info;
  const TModuleExports Exports;    // each module's exports, read once per analysis
  // Inclusive range of the module's code and data set by Run; long branches whose target lies
  // outside it become far calls.
  TAddr Bottom = 0, Top = 0;
  size_t Current = 0;              // index of the area being decoded
  TRegisterState Regs{};           // current register state
  bool LastValid = true;           // the last decoded instruction was valid
  TAddr LastEnd = 0;               // the end of the last decoded instruction
  // Instructions decoded so far in this run, checked by Exhausted.
  size_t Decoded = 0;
};

// An existing area at begin keeps whichever caller lies nearest below begin and merges its
// registers. A target inside a decoded code area splits that area. Any other target becomes a new
// undecoded area (AreaEnd 0) for Run to pick up.
void TFunctionParser::AddCodeArea(TAddr begin, TAddr caller) {
  auto& areas = Info.CodeAreas;
  for (TCodeArea& area : areas) {
    if (area.AreaBegin != begin) continue;
    // Example: an area at 0x1100 called from 0x1050 takes a new caller 0x10A0 but not 0x1200; a
    // fall-through caller 0 never replaces a known one.
    if (area.CalledFrom == 0 || (caller > area.CalledFrom && caller < begin)) area.CalledFrom = caller;
    // A register entered with different values on two paths is no longer known.
    for (size_t r = 0; r < 8; ++r)
      if (area.Registers[r] != Regs[r]) area.Registers[r] = 0;
    return;
  }
  for (size_t i = 0; i < areas.size(); ++i) {
    TCodeArea& area = areas[i];
    // Only decoded code areas are split; undecoded areas and data tables are skipped.
    if (area.AreaEnd == 0 || area.CaseBlock || area.OnExceptBlock) continue;
    // Example: area 0x1000–0x1020 and target 0x1010 give head 0x1000–0x100F and tail
    // 0x1010–0x1020; the tail counts as decoded already.
    if (area.AreaBegin < begin && begin <= area.AreaEnd) {
      const TAddr oldEnd = area.AreaEnd;
      area.AreaEnd = begin - 1;
      // An area's registers hold throughout it, so the tail keeps only values that agree with the
      // current state; Regs itself is narrowed, and the decoding that goes on uses the merged
      // state.
      for (size_t r = 0; r < 8; ++r)
        if (Regs[r] != area.Registers[r]) Regs[r] = 0;
      // When the area being decoded is split, the rest of its decoding belongs to the tail, which
      // is pushed at index areas.size().
      if (i == Current) Current = areas.size();
      TCodeArea tail;
      tail.AreaBegin = begin;
      tail.AreaEnd = oldEnd;
      tail.CalledFrom = caller;
      tail.Registers = Regs;
      areas.push_back(tail);
      return;
    }
  }
  TCodeArea area;
  area.AreaBegin = begin;
  area.CalledFrom = caller;
  area.Registers = Regs;
  areas.push_back(area);
}

// Tables are stored as areas with an inclusive end and are never decoded or split; e.g. a 3-entry
// jump table at 0x2000 covers 0x2000–0x200B.
void TFunctionParser::AddDataBlock(TAddr begin, uint32_t length, bool caseBlock, bool onExceptBlock) {
  TCodeArea area;
  area.AreaBegin = begin;
  area.AreaEnd = begin + length - 1;
  area.CaseBlock = caseBlock;
  area.OnExceptBlock = onExceptBlock;
  Info.CodeAreas.push_back(area);
}

bool TFunctionParser::IsNoReturn(TAddr target) const {
  // An unknown target (0) never matches, so an empty routine slot cannot end an area.
  if (target == 0) return false;
  for (TAddr a : Routines.Halt)
    if (a == target) return true;
  for (TAddr a : Routines.Throw)
    if (a == target) return true;
  return false;
}

void TFunctionParser::FollowForeignHelper(const TInstrInfo& call) {
  // The descriptor is loaded into EAX before the call. A mov eax, imm32
  // changes the register state and so ends its area: the state tells where
  // the immediate lies; otherwise the current area is searched for it.
  TAddr descriptor = 0;
  if (Regs[0] != 0 && ReadDword(Memory, Regs[0], descriptor)) return FollowDescriptor(descriptor);
  TAddr at = Info.CodeAreas[Current].AreaBegin;
  TRegisterState scratch{};
  // Without a known EAX, the area is re-decoded from its start with a scratch state, keeping the
  // last mov eax, imm32 before the call; Regs and the decode counter stay untouched.
  while (at < call.Start) {
    TInstrInfo info;
    TDecodeContext c;
    DecodeInstr(Memory, at, &scratch, false, info, &c);
    if (!info.IsValid) return;
    // B8 without a 66 prefix is mov eax, imm32; with the prefix the immediate would be 16 bits.
    if (info.Instr == 0xB8 && !c.OperandSizePrefix) descriptor = uint32_t(c.Imm);
    at = info.NextInstr;
  }
  FollowDescriptor(descriptor);
}

// Reads the kind word at offset 10, then the handler addresses that kind implies: kind 0 at +12,
// kinds 1 and 2 at +16, kind 3 a list at +12 of 20-byte entries with the handler at +8, ended by a
// zero or unreadable entry and capped at 4096. Each becomes an area with no caller.
void TFunctionParser::FollowDescriptor(TAddr descriptor) {
  uint16_t kind;
  uint32_t address;
  if (descriptor == 0 || !ReadWord(Memory, descriptor + 10, kind)) return;
  if (kind == 0) {
    if (ReadDword(Memory, descriptor + 12, address) && address) AddCodeArea(address, 0);
  } else if (kind == 1 || kind == 2) {
    if (ReadDword(Memory, descriptor + 16, address) && address) AddCodeArea(address, 0);
  } else if (kind == 3) {
    uint32_t entries;
    if (!ReadDword(Memory, descriptor + 12, entries)) return;
    for (uint32_t n = 0; n < 4096 && ReadDword(Memory, entries + 8 + 20 * n, address) && address; ++n)
      AddCodeArea(address, 0);
  }
}

// Branches without any target are recorded as unknown. Calls into the runtime routines add the
// areas they imply. A branch with a 4-byte or longer target becomes a far call when it is a call,
// points outside [Bottom, Top] or follows a handler call; any other target becomes an area of this
// function. A resolved branch is then dropped from UnknownTargets.
void TFunctionParser::CheckBranch(TInstrInfo& info) {
  if (!info.Call && !info.Jump) return;
  if (info.PTarget == 0 && info.PPTarget == 0) {
    // Stored as instruction and next address; Run retries these later with the area's entry
    // registers.
    Info.UnknownTargets.push_back({info.Call, info.Start, info.NextInstr});
    return;
  }
  bool handlerSeen = false;
  const TAddr target = info.Target;
  if (target != 0) {
    if (target == Routines.AnyExceptionHandler) {
      handlerSeen = true;
      // The code after this call runs when an exception occurs, so it becomes an area although
      // nothing jumps to it.
      AddCodeArea(info.NextInstr, 0);
    } else if (target == Routines.FinallyHandler) {
      handlerSeen = true;
      AddCodeArea(info.NextInstr, 0);
      TInstrInfo next;
      // The finally handler is followed by a jump back to an earlier point t; when a push imm32
      // (0x68) ends exactly at t and pushes an address above the entry, that address is the
      // finally block.
      DecodeInstr(Memory, info.NextInstr, next);
      const TAddr t = next.Target;
      uint8_t push;
      uint32_t block;
      if (next.IsValid && next.Jump && t > Info.EntryPoint && t < info.Start &&
          ReadByte(Memory, t - 5, push) && push == 0x68 && ReadDword(Memory, t - 4, block) &&
          block > Info.EntryPoint)
        AddCodeArea(block, 0);
    } else if (target == Routines.OnExceptionHandler) {
      handlerSeen = true;
      uint32_t count;
      // The table is a count dword and count 8-byte entries with the handler in their second
      // dword; e.g. count 2 at N gives a data block N..N+19 and handlers read at N+8 and N+16. The
      // 4096 cap keeps a damaged count from reading far.
      if (ReadDword(Memory, info.NextInstr, count) && count < 4096) {
        AddDataBlock(info.NextInstr, count * 8 + 4, false, true);
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t handler;
          if (ReadDword(Memory, info.NextInstr + 4 + 8 * i + 4, handler) && handler)
            AddCodeArea(handler, 0);
        }
      }
    } else if (target == Routines.AutoExceptionHandler) {
      handlerSeen = true;
    } else if (target == Routines.ForeignExceptionHelper) {
      FollowForeignHelper(info);
    }
  }

  // A short displacement (under 4 bytes) keeps the branch inside the function; a long jump also
  // stays inside when its target lies in [Bottom, Top] and no handler call was seen.
  if (info.TargetLen >= 4 && (info.Call || target < Bottom || target > Top || handlerSeen)) {
    // Calls through a jump thunk name the thunk's target when only that one
    // is an export.
    uint8_t first;
    if (target != 0 && ReadByte(Memory, target, first) && (first == 0xE9 || first == 0xEB || first == 0xFF)) {
      TInstrInfo thunk;
      DecodeInstr(Memory, target, thunk);
      if (thunk.IsValid && thunk.Target != 0 && !Exports.HasExportName(target) &&
          Exports.HasExportName(thunk.Target))
        info.Target = thunk.Target;
    }
    // One far call per next address, so a branch decoded again after a split or a retry is not
    // recorded twice.
    const bool known = std::any_of(Info.FarCalls.begin(), Info.FarCalls.end(),
                                   [&](const TFarCall& f) { return f.CodeAddr2 == info.NextInstr; });
    if (!known) {
      Info.FarCalls.push_back({info.Call, info.Start, info.NextInstr, info.Target, info.RelTarget,
                               info.PTarget, info.PPTarget});
      // Each far branch with a PPTarget adds 4 bytes to the copy buffer on top of CodeLen + 4.
      if (info.PPTarget) Info.Copy.BufferLen += 4;
    }
  } else {
    // A target inside the function, recorded with this instruction as its caller.
    AddCodeArea(target, info.Start);
  }

  auto& unknown = Info.UnknownTargets;
  // Removes the first entry for this instruction by moving the last entry into its place, so the
  // order of UnknownTargets is not kept.
  for (size_t i = 0; i < unknown.size(); ++i) {
    if (unknown[i].CodeAddr1 != info.Start) continue;
    unknown[i] = unknown.back();
    unknown.pop_back();
    break;
  }
}

// Decodes one area with the registers it was entered with, up to the next area start above it or
// Top. It stops at a flow end, an unconditional jump, a no-return call, an invalid instruction or
// a jump table. When the register state changes or the next area is reached, the rest becomes a
// new fall-through area. LastValid and LastEnd tell Run how it stopped.
void TFunctionParser::ParseArea(size_t index) {
  Current = index;
  const TAddr begin = Info.CodeAreas[index].AreaBegin;
  Regs = Info.CodeAreas[index].Registers;
  TAddr limit = Top;
  // limit is the closest area start above begin, so decoding stops where another area already
  // begins.
  for (size_t i = 0; i < Info.CodeAreas.size(); ++i)
    if (i != index && Info.CodeAreas[i].AreaBegin > begin && Info.CodeAreas[i].AreaBegin < limit)
      limit = Info.CodeAreas[i].AreaBegin;

  TAddr pos = begin;
  TAddr pendingHandler = 0;
  uint32_t tableCount = 0;  // jump-table pattern: entries expected
  unsigned tableReg = 0;
  bool tableArmed = false;
  for (;;) {
    if (Exhausted()) {
      // Hitting a work bound counts as failure: Run stops and reports invalid code at pos.
      LastValid = false;
      LastEnd = pos;
      return;
    }
    const TRegisterState before = Regs;
    TInstrInfo info;
    TDecodeContext c;
    LastValid = Decode(pos, info, &c);
    LastEnd = info.NextInstr;
    if (!LastValid) return;
    // The end grows with each instruction on Current, which AddCodeArea may move to a split tail.
    Info.CodeAreas[Current].AreaEnd = info.NextInstr - 1;
    if (EndsFlow(info.Instr)) return;

    // Exception frame: push offset handler / push dword fs:[..].
    if (pendingHandler) {
      // Matches push dword fs:[reg] with mod 00 and no SIB or disp32 (3 bytes), whose register
      // state is 0, or push dword fs:[0] with a disp32 (7 bytes). The pending handler counts only
      // when it is directly followed by this push, and it is cleared either way.
      const bool pushFrame =
          info.Instr == 0xFF && ((c.ModRm >= 0x30 && c.ModRm <= 0x37 && c.ModRm != 0x34 &&
                                  c.ModRm != 0x35 && c.Len == 3 && Regs[c.RmField] == 0) ||
                                 (c.ModRm == 0x35 && c.Len == 7 && c.Disp == 0));
      if (pushFrame) AddCodeArea(pendingHandler, 0);
      pendingHandler = 0;
    }
    uint8_t following;
    // A 5-byte push imm32 directly followed by an fs prefix byte (0x64) may open an exception
    // frame; its immediate is kept as the handler until the next instruction confirms it.
    if (info.Instr == 0x68 && c.Len == 5 && ReadByte(Memory, info.NextInstr, following) &&
        following == 0x64)
      pendingHandler = uint32_t(c.Imm);

    // Jump table: cmp reg, n / ja / jmp [reg*4 + table] with the table after the jump.
    if (tableArmed) {
      // The instruction right after the conditional jump must be the table jump, or the pattern is
      // dropped.
      tableArmed = false;
      const uint32_t count = tableCount;
      tableCount = 0;
      // jmp [index*4 + disp32] with no base, indexed by the compared register, whose table begins
      // right after the jump.
      if (info.Instr == 0xFF && c.ModRm == 0x24 && c.Scale == 4 && c.Base < 0 &&
          c.Index == int(tableReg) && c.DispZ == info.NextInstr) {
        // Any unreadable entry means this is not treated as a table.
        std::vector<uint32_t> entries(count);
        bool readable = true;
        for (uint32_t i = 0; i < count && readable; ++i)
          readable = ReadDword(Memory, info.NextInstr + 4 * i, entries[i]);
        if (readable) {
          // Each entry becomes an area called from the jump, the table becomes a data block, and
          // this area ends at the jump.
          for (uint32_t e : entries) AddCodeArea(e, info.Start);
          AddDataBlock(info.NextInstr, count * 4, true, false);
          return;
        }
      }
    } else if (tableCount) {
      // ja/jg (short or near) leave when the index is above n, so indexes 0..n stay: n+1 entries,
      // e.g. cmp eax, 5 / ja gives 6.
      if (info.Instr == 0x77 || info.Instr == 0x7F || info.Instr == 0x0F87 || info.Instr == 0x0F8F) {
        ++tableCount;
        tableArmed = true;
      } else if (info.Instr == 0x73 || info.Instr == 0x7D || info.Instr == 0x0F83 ||
                 info.Instr == 0x0F8D) {
        tableArmed = true;
      } else {
        tableCount = 0;
      }
    }
    // cmp r32, imm8 (83 /7 on a register) arms the pattern; the low byte of the immediate is taken
    // unsigned as the entry count.
    if (tableCount == 0 && !tableArmed && info.Instr == 0x83 && c.ModRm >= 0xF8) {
      tableCount = uint8_t(c.Imm);
      tableReg = c.RmField;
    }

    // Decoding stops before any area this branch added (code or a table
    // right after a call into the runtime's handlers).
    const size_t areasBefore = Info.CodeAreas.size();
    CheckBranch(info);
    // Areas this branch added above the current start and below limit lower the limit.
    for (size_t i = areasBefore; i < Info.CodeAreas.size(); ++i) {
      const TAddr added = Info.CodeAreas[i].AreaBegin;
      if (added > Info.CodeAreas[Current].AreaBegin && added < limit) limit = added;
    }
    // A call to a halt or throw routine ends the area; the bytes after it are not decoded as
    // fall-through.
    if (info.Call && IsNoReturn(info.Target)) return;
    if (IsUnconditionalJump(info, c.RegField)) return;
    // The callee may change EAX, ECX and EDX (a helper returns its result
    // in EAX): what was known of them before the call is gone after it.
    if (info.Call) Regs[0] = Regs[1] = Regs[2] = 0;

    pos = info.NextInstr;
    // The fall-through becomes its own area when the register state changed or the next area
    // begins, so each area keeps a single entry state.
    if (Regs != before || pos >= limit) {
      if (pos > limit) {
        // The last instruction runs into the next area: overlapping code.
        LastValid = false;
        LastEnd = pos;
        return;
      }
      // AddCodeArea may find an area already at pos and only merge registers into it.
      AddCodeArea(pos, 0);
      return;
    }
  }
}

// Resets Info and sets the module range, then decodes the first undecoded area until none is left,
// then retries unknown branches and a small gap. Finally it computes the extent and
// interceptability, or records the error.
void TFunctionParser::Run(TAddr entry) {
  Info = TFunctionInfo{};
  TRegionInfo region;
  // An uncommitted entry gives error 87 with the system's text, or the fixed text when there is
  // none; Info stays invalid.
  if (!Memory.QueryRegion(entry, region) || !region.Committed) {
    Info.LastErrorAddr = entry;
    Info.LastErrorNo = kErrorNotCommitted;
    Info.LastErrorStr = Memory.ErrorText(kErrorNotCommitted);
    if (Info.LastErrorStr.empty()) Info.LastErrorStr = kNotCommittedText;
    return;
  }
  TModuleHeaders h;
  // With headers, the range covers the first section (extended to the second) when it has the code
  // flag 0x20, or BaseOfCode and SizeOfCode otherwise, and is then widened over the data range;
  // without headers the region itself is used.
  if (ReadModuleHeaders(Memory, region.AllocationBase, h)) {
    const TAddr base = region.AllocationBase;
    if (h.NumberOfSections() >= 1 && (h.Sections[0].Characteristics & 0x20)) {
      Bottom = base + h.Sections[0].VirtualAddress;
      Top = Bottom + h.Sections[0].VirtualSize - 1;
      if (h.NumberOfSections() >= 2 && (h.Sections[1].Characteristics & 0x20))
        Top = base + h.Sections[1].VirtualAddress + h.Sections[1].VirtualSize - 1;
    } else {
      Bottom = base + h.BaseOfCode;
      Top = Bottom + h.SizeOfCode;
    }
    Bottom = std::min<TAddr>(Bottom, base + h.BaseOfData);
    Top = std::max<TAddr>(Top, base + h.BaseOfData + h.SizeOfInitializedData +
                                   h.SizeOfUninitializedData - 1);
  } else {
    Bottom = region.Base;
    Top = region.Base + region.Size;
  }

  Info.EntryPoint = entry;
  Info.Copy.IsValid = true;
  // The entry starts with no register known.
  Regs.fill(0);
  AddCodeArea(entry, 0);

  auto& areas = Info.CodeAreas;
  // Returns the first area with AreaEnd 0 in the order found, or size() when every area is
  // decoded.
  auto undecoded = [&]() -> size_t {
    for (size_t i = 0; i < areas.size(); ++i)
      if (areas[i].AreaEnd == 0) return i;
    return areas.size();
  };
  for (;;) {
    const size_t next = undecoded();
    if (next < areas.size()) {
      ParseArea(next);
      // An invalid instruction or a work bound ends the whole analysis as a failure.
      if (!LastValid) break;
      continue;
    }
    // Branches with unknown targets may resolve through the register state
    // known on entry to their area (it holds throughout the area).
    bool more = false;
    // Walks UnknownTargets from the back. CheckBranch may remove entries, hence the size recheck,
    // and the walk stops once a retry yields a new area to decode.
    for (size_t k = Info.UnknownTargets.size(); k-- > 0 && !more;) {
      if (k >= Info.UnknownTargets.size()) continue;
      const TUnknownTarget u = Info.UnknownTargets[k];
      for (size_t i = 0; i < areas.size(); ++i) {
        const TCodeArea& area = areas[i];
        // The area must hold the whole instruction, from its start through its last byte.
        if (area.AreaEnd == 0 || area.CaseBlock || area.OnExceptBlock || area.AreaBegin > u.CodeAddr1 ||
            area.AreaEnd < u.CodeAddr2 - 1)
          continue;
        Current = i;
        Regs = area.Registers;
        TInstrInfo info;
        ++Decoded;
        // Decoded with useRegisters true, so a register-indirect target may resolve from the
        // area's entry registers.
        DecodeInstr(Memory, u.CodeAddr1, &Regs, true, info);
        if (info.IsValid && (info.PTarget || info.PPTarget)) {
          // The decode changed Regs; it is reset to the entry state because AddCodeArea gives Regs
          // to any new area.
          Regs = areas[i].Registers;
          CheckBranch(info);
          more = undecoded() < areas.size();
        }
        break;
      }
    }
    if (more) continue;
    // Stops at a work bound or when only calls remain unknown; an unknown jump hints at code not
    // reached yet.
    if (Exhausted() ||
        std::none_of(Info.UnknownTargets.begin(), Info.UnknownTargets.end(),
                     [](const TUnknownTarget& u) { return !u.Call; }))
      break;
    // An unresolved jump (a jump table elsewhere) may lead into a gap between
    // the areas: decode the first gap when it is small.
    TAddr codeEnd = 0;
    // From the lowest area start, areas that begin one past the previous end are followed to the
    // first uncovered byte; e.g. areas 0x1000–0x100F, 0x1010–0x1040 and 0x1050–0x1060 give gap
    // 0x1041 and codeEnd 0x1060.
    TAddr gap = areas[0].AreaBegin;
    for (const TCodeArea& a : areas) {
      gap = std::min(gap, a.AreaBegin);
      codeEnd = std::max(codeEnd, a.AreaEnd);
    }
    for (bool moved = true; moved;) {
      moved = false;
      for (const TCodeArea& a : areas)
        if (a.AreaBegin == gap) {
          gap = a.AreaEnd + 1;
          moved = true;
          break;
        }
    }
    // No gap inside the extent, or one 1024 bytes or more below the highest end, ends the search.
    if (gap == codeEnd + 1 || gap > codeEnd || codeEnd - gap >= 1024) break;
    // The gap is tried on a saved copy: if decoding fails, Info is restored and the analysis still
    // succeeds without it.
    const TFunctionInfo saved = Info;
    Regs.fill(0);
    AddCodeArea(gap, 0);
    ParseArea(areas.size() - 1);
    if (!LastValid) {
      Info = saved;
      LastValid = true;
      break;
    }
  }

  if (LastValid) {
    Info.IsValid = true;
    // The extent spans all areas, tables included, and any gaps between them count towards
    // CodeLen.
    TAddr begin = areas[0].AreaBegin, end = areas[0].AreaEnd;
    for (const TCodeArea& a : areas) {
      begin = std::min(begin, a.AreaBegin);
      end = std::max(end, a.AreaEnd);
    }
    Info.CodeBegin = begin;
    Info.CodeLen = int32_t(end - begin + 1);
    Info.Copy.BufferLen += Info.CodeLen + 4;

    // Interception: the straight-line start must hold a 5-byte jump.
    uint32_t straight = areas[0].AreaEnd - areas[0].AreaBegin + 1;
    for (TAddr prevEnd = areas[0].AreaEnd;;) {
      const auto follower = std::find_if(areas.begin(), areas.end(), [&](const TCodeArea& a) {
        return a.AreaBegin == prevEnd + 1;
      });
      if (follower == areas.end() || follower->CaseBlock || follower->OnExceptBlock ||
          follower->CalledFrom || straight >= 64)
        break;
      straight += follower->AreaEnd - follower->AreaBegin + 1;
      prevEnd = follower->AreaEnd;
    }
    // Needs at least 6 straight bytes; any branch in the first 6 bytes with a known target, a
    // displacement under 4 bytes and no Redirectable flag makes it false.
    if (straight >= 6) {
      Info.Interceptable = true;
      for (TAddr at = entry; at < entry + 6;) {
        TInstrInfo info;
        DecodeInstr(Memory, at, info);
        if ((info.Call || info.Jump) && (info.PTarget || info.PPTarget) && !info.Redirectable &&
            info.TargetLen < 4)
          Info.Interceptable = false;
        // A failed decode or a step that does not advance ends the scan with the answer so far.
        if (!info.IsValid || info.NextInstr <= at) break;
        at = info.NextInstr;
      }
    }
  } else {
    // LastEnd is where the last decode ended or the work bound stopped it.
    Info.LastErrorAddr = LastEnd;
    Info.LastErrorNo = kErrorInvalidCode;
    Info.LastErrorStr = kInvalidCodeText;
  }
}

}  // namespace

const TRuntimeRoutines& DefaultRuntimeRoutines() { return DefaultRoutines(); }

// Copies into the static; later ParseFunction calls without routines use the copy.
void SetDefaultRuntimeRoutines(const TRuntimeRoutines& routines) { DefaultRoutines() = routines; }

bool ParseFunction(const IAddressSpace& memory, TAddr entry, TFunctionInfo& info,
                   const TRuntimeRoutines* routines) {
  // A null routines pointer picks the defaults; the parser resets info and writes its whole result
  // into it.
  TFunctionParser parser(memory, routines ? *routines : DefaultRuntimeRoutines(), info);
  parser.Run(entry);
  return info.IsValid;
}

// Far-branch and unknown-call return addresses are checked first; otherwise each code area holding
// addr is walked from its start to see whether addr lands on an instruction boundary.
bool IsValidExceptAddr(const IAddressSpace& memory, const TFunctionInfo& info, TAddr addr) {
  if (!info.IsValid || addr == 0) return false;
  for (const TFarCall& call : info.FarCalls)
    if (call.CodeAddr2 == addr) return true;
  for (const TUnknownTarget& target : info.UnknownTargets)
    if (target.Call && target.CodeAddr2 == addr) return true;
  for (const TCodeArea& area : info.CodeAreas) {
    if (area.CaseBlock || area.OnExceptBlock || area.AreaEnd == 0) continue;
    if (addr < area.AreaBegin || addr > area.AreaEnd) continue;
    // The area's instructions one by one from its start.
    TAddr at = area.AreaBegin;
    // Example: an area at 0x1000 with instructions of 2 and 5 bytes matches 0x1002 and 0x1007 but
    // not 0x1004.
    for (size_t steps = 0; at < addr && steps < kMaxAnalysedInstructions; ++steps) {
      TInstrInfo instr;
      DecodeInstr(memory, at, instr);
      if (!instr.IsValid || instr.NextInstr <= at) break;
      at = instr.NextInstr;
    }
    if (at == addr) return true;
  }
  return false;
}

TAddr CorrectedExceptAddr(const IAddressSpace& memory, const TFunctionInfo& info, TAddr addr) {
  // Example: 0x1010 invalid while 0x1014 is valid gives 0x1014; 0 stays 0.
  if (addr == 0 || IsValidExceptAddr(memory, info, addr)) return addr;
  return IsValidExceptAddr(memory, info, addr + 4) ? addr + 4 : addr;
}
