/*
 * Reads DWARF call frame information from a 32-bit image's .eh_frame section and unwinds i386
 * stacks with it. FindEhFrameSection locates the section, TEhFrameTable::Load parses its CIEs and
 * FDEs and sorts the FDEs by start, and Execute runs a CIE's and then an FDE's instructions to get
 * the row of rules in force at a pc. UnwindCallFrame applies one row to registers to give the
 * caller's registers. WalkCallFrames repeats this, finding tables through the per-module cache of
 * TCallFrameTables and checking every frame against the stack bounds and a judge. A TCallFrameWork
 * budget bounds the work, and TExactStackSlots classifies stack slots by the frames found.
 */
#include "faxor/analysis/call_frames.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <map>

#include "support/pe_image.h"

namespace {

// DW_EH_PE_* pointer encodings.
constexpr uint8_t kPeOmit = 0xFF;
// An encoding byte splits in three: the low nibble is the value's format, bits 0x70 say what the
// value is added to, and 0x80 makes the result the address of the pointer rather than the pointer
// itself. 0xFF means there is no value at all.
constexpr uint8_t kPeFormat = 0x0F, kPeApplication = 0x70, kPeIndirect = 0x80;
enum : uint8_t {
  kPeAbsptr = 0x00, kPeUleb128 = 0x01, kPeUdata2 = 0x02, kPeUdata4 = 0x03, kPeUdata8 = 0x04,
  kPeSleb128 = 0x09, kPeSdata2 = 0x0A, kPeSdata4 = 0x0B, kPeSdata8 = 0x0C,
};
enum : uint8_t { kPeAbs = 0x00, kPePcrel = 0x10, kPeTextrel = 0x20, kPeDatarel = 0x30, kPeFuncrel = 0x40, kPeAligned = 0x50 };

// DW_CFA_* instructions.
enum : uint8_t {
  // The first three instructions keep their operand in the low six bits and are marked by the high
  // two bits; all the others use the whole byte.
  kCfaAdvanceLoc = 0x40, kCfaOffset = 0x80, kCfaRestore = 0xC0,
  kCfaNop = 0x00, kCfaSetLoc = 0x01, kCfaAdvanceLoc1 = 0x02, kCfaAdvanceLoc2 = 0x03, kCfaAdvanceLoc4 = 0x04,
  kCfaOffsetExtended = 0x05, kCfaRestoreExtended = 0x06, kCfaUndefined = 0x07, kCfaSameValue = 0x08,
  kCfaRegister = 0x09, kCfaRememberState = 0x0A, kCfaRestoreState = 0x0B, kCfaDefCfa = 0x0C,
  kCfaDefCfaRegister = 0x0D, kCfaDefCfaOffset = 0x0E, kCfaDefCfaExpression = 0x0F, kCfaExpression = 0x10,
  kCfaOffsetExtendedSf = 0x11, kCfaDefCfaSf = 0x12, kCfaDefCfaOffsetSf = 0x13, kCfaValOffset = 0x14,
  kCfaValOffsetSf = 0x15, kCfaValExpression = 0x16, kCfaGnuArgsSize = 0x2E,
  kCfaGnuNegativeOffsetExtended = 0x2F,
};

// DW_OP_* of the simple expressions.
enum : uint8_t { kOpDeref = 0x06, kOpPlusUconst = 0x23, kOpBreg0 = 0x70, kOpBregx = 0x92 };

// A bounded reader over a byte range.
struct TReader {
  const uint8_t* Bytes;
  size_t End;  // one past the last byte that may be read
  size_t At;
  bool Ok = true;

  // Ok is sticky: after one read past End, every later read fails too and returns 0. A parser can
  // therefore read several fields and check Ok once.
  bool Has(size_t n) const { return Ok && At <= End && End - At >= n; }
  uint8_t U8() {
    if (!Has(1)) return Ok = false, 0;
    return Bytes[At++];
  }
  uint32_t U16() {
    if (!Has(2)) return Ok = false, 0;
    const uint32_t v = uint32_t(Bytes[At]) | uint32_t(Bytes[At + 1]) << 8;
    At += 2;
    return v;
  }
  uint32_t U32() {
    if (!Has(4)) return Ok = false, 0;
    uint32_t v;
    std::memcpy(&v, Bytes + At, 4);  // the tables are little-endian, as the hosts are
    At += 4;
    return v;
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    return lo | uint64_t(U32()) << 32;
  }
  // Seven bits per byte, lowest first; bits beyond 64 are dropped. For example, 0xE5 0x8E 0x26
  // gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. An encoding that still continues after its
  // twelfth byte fails.
  uint64_t Uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t b = U8();
      if (!Ok) return 0;
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift > 70) return Ok = false, 0;  // longer than any value needs
    }
  }
  int64_t Sleb() {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      b = U8();
      if (!Ok) return 0;
      if (shift < 64) v |= int64_t(uint64_t(b & 0x7F) << shift);
      shift += 7;
      if (shift > 77) return Ok = false, 0;
    } while (b & 0x80);
    // A set 0x40 bit in the last byte extends the sign. The single byte 0x7C reads as 124 with
    // shift 7, and filling the bits above gives -4.
    if (shift < 64 && (b & 0x40)) v = int64_t(uint64_t(v) | (~uint64_t(0) << shift));
    return v;
  }
  // A register number that fits a column (larger ones are read and ignored).
  uint32_t Reg() {
    const uint64_t r = Uleb();
    return r > 0xFFFF ? 0xFFFF : uint32_t(r);
  }
};

int32_t Clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// A factored offset times the alignment, without overflow (no real offset
// comes near the bounds).
constexpr int64_t kFactorLimit = int64_t(1) << 40;
// ParseCie bounds the alignment to ±0xFFFF, so with v clamped to ±2^40 the product stays below
// 2^56 and fits int64 before the 32-bit clamp. An offset of 2 with data alignment -4 gives -8.
int32_t Factored(int64_t v, int32_t align) { return Clamp32(std::clamp(v, -kFactorLimit, kFactorLimit) * align); }
int64_t Unsigned(uint64_t v) { return v > uint64_t(kFactorLimit) ? kFactorLimit : int64_t(v); }

// The simple expression forms: DW_OP_breg<r> off (or DW_OP_bregx r off),
// DW_OP_plus_uconst folded into the offset, then optionally DW_OP_deref.
// Each operation read is charged to work (when given); an expression whose
// reading spends it is no simple one.
TCfiRule Expression(TCfiRuleKind kind, const uint8_t* bytes, size_t size, TCallFrameWork* work) {
  // Every early return hands back this rule: it has the right kind but is not Simple, and Evaluate
  // refuses rules that are not Simple.
  TCfiRule rule;
  rule.Kind = kind;
  rule.Simple = false;
  if (work && !work->Spend()) return rule;
  TReader r{bytes, size, 0};
  const uint8_t op = r.U8();
  int64_t offset = 0;
  uint32_t reg = 0;
  if (op >= kOpBreg0 && op < kOpBreg0 + 32) {
    reg = op - kOpBreg0;
    offset = std::clamp(r.Sleb(), -kFactorLimit, kFactorLimit);
  } else if (op == kOpBregx) {
    reg = r.Reg();
    offset = std::clamp(r.Sleb(), -kFactorLimit, kFactorLimit);
  } else {
    return rule;
  }
  // The loop stops after a deref, so any byte after it is left unread and then fails the At !=
  // size check below.
  while (r.Ok && r.At < size && !rule.Deref) {
    if (work && !work->Spend()) return rule;
    const uint8_t next = r.U8();
    if (next == kOpPlusUconst) offset += int64_t(r.Uleb() & 0xFFFFFFFF);
    else if (next == kOpDeref) rule.Deref = true;
    else return rule;
  }
  // The bytes 0x74 0x08 0x06 give Reg 4, Offset 8 and Deref, meaning the dword at register 4 plus
  // 8. An unknown operation, trailing bytes or a register of 8 or above leave the rule not Simple.
  if (!r.Ok || r.At != size || reg >= 8) return rule;
  rule.Reg = uint8_t(reg);
  rule.Offset = Clamp32(offset);
  rule.Simple = true;
  return rule;
}

struct TState {
  TCfiRule Cfa;
  TCfiRule Regs[kCfiColumns];
};

}  // namespace

// Reads one pointer at bytes[at], bounded by size, and applies its encoding. at moves past the
// pointer and value is set only on success; the omit encoding succeeds with 0 and reads nothing.
// fieldAddr, the address of bytes[at], is the base for pc-relative values, and an indirect pointer
// is followed only when memory is given. Example: encoding 0x1B (pc-relative, signed 4 bytes) with
// raw 0xFFFFF000 at field 0x00401010 yields 0x00400010.
bool ReadEncodedPointer(const uint8_t* bytes, size_t size, size_t& at, uint8_t encoding, TAddr fieldAddr,
                        const TEhFrameBases& bases, TAddr funcBase, const IAddressSpace* memory, TAddr& value) {
  value = 0;
  if (encoding == kPeOmit) return true;
  TReader r{bytes, size, at};
  // the alignment is that of the address, not of the offset
  if ((encoding & kPeApplication) == kPeAligned) r.At = at + ((4 - (fieldAddr & 3)) & 3);
  uint64_t raw = 0;
  switch (encoding & kPeFormat) {
    case kPeAbsptr: raw = r.U32(); break;
    case kPeUleb128: raw = r.Uleb(); break;
    case kPeUdata2: raw = r.U16(); break;
    case kPeUdata4: raw = r.U32(); break;
    case kPeUdata8: raw = r.U64(); break;
    case kPeSleb128: raw = uint64_t(r.Sleb()); break;
    case kPeSdata2: raw = uint64_t(int64_t(int16_t(r.U16()))); break;
    case kPeSdata4: raw = uint64_t(int64_t(int32_t(r.U32()))); break;
    case kPeSdata8: raw = r.U64(); break;
    default: return false;
  }
  if (!r.Ok) return false;
  TAddr v = TAddr(raw);
  switch (encoding & kPeApplication) {
    case kPeAbs:
    case kPeAligned: break;
    case kPePcrel: v += fieldAddr; break;
    case kPeTextrel: v += bases.Text; break;
    case kPeDatarel: v += bases.Data; break;
    case kPeFuncrel: v += funcBase; break;
    default: return false;
  }
  // An indirect pointer names the slot that holds the real value; without memory, the slot's
  // address itself is returned.
  if ((encoding & kPeIndirect) && memory) {
    uint32_t target = 0;
    if (!ReadDword(*memory, v, target)) return false;
    v = target;
  }
  at = r.At;
  value = v;
  return true;
}

// ---- the table ---------------------------------------------------------------------------------

bool TEhFrameTable::Load(const IAddressSpace& memory, TAddr address, uint32_t size, const TEhFrameBases& bases) {
  // Rejects an empty section, one larger than kMaxSectionSize, or one reaching past the 32-bit
  // address space, then copies the section whole so that parsing works on the copy.
  if (size == 0 || size > kMaxSectionSize || uint64_t(address) + size > 0x100000000ull) return false;
  std::vector<uint8_t> bytes(size);
  if (!memory.Read(address, bytes.data(), size)) return false;
  return Load(std::move(bytes), address, bases, &memory);
}

bool TEhFrameTable::ParseCie(uint32_t offset, uint32_t end, TCie& cie) const {
  cie = TCie();
  cie.Offset = offset;
  TReader r{Bytes.data(), end, size_t(offset) + 8};
  cie.Version = r.U8();
  if (!r.Ok || (cie.Version != 1 && cie.Version != 3 && cie.Version != 4)) return false;
  while (true) {
    const uint8_t c = r.U8();
    if (!r.Ok || cie.Augmentation.size() > 16) return false;
    if (c == 0) break;
    cie.Augmentation.push_back(char(c));
  }
  if (cie.Augmentation.find("eh") != std::string::npos) return false;  // the pre-standard form
  if (cie.Version == 4) {
    const uint8_t addressSize = r.U8(), segmentSize = r.U8();
    if (addressSize != 4 || segmentSize != 0) return false;
  }
  const uint64_t codeAlign = r.Uleb();
  const int64_t dataAlign = r.Sleb();
  const uint64_t ra = cie.Version == 1 ? r.U8() : r.Uleb();
  // The alignment bounds keep Factored from overflowing, a zero code factor would make every
  // advance empty, and the return column must index the rows. Version 1 stores the return column
  // as one byte, later versions as ULEB128.
  if (!r.Ok || codeAlign == 0 || codeAlign > 0xFFFF || dataAlign < -0xFFFF || dataAlign > 0xFFFF ||
      ra >= kCfiColumns)
    return false;
  cie.CodeAlign = uint32_t(codeAlign);
  cie.DataAlign = int32_t(dataAlign);
  cie.ReturnColumn = uint8_t(ra);
  size_t instructions = r.At;
  if (!cie.Augmentation.empty()) {
    if (cie.Augmentation[0] != 'z') return false;  // without a length nothing else can be skipped
    cie.Augmented = true;
    // The 'z' length covers all the augmentation data; it is what lets unknown letters be skipped
    // and what marks where the instructions begin.
    const uint64_t length = r.Uleb();
    if (!r.Ok || length > end - r.At) return false;
    const size_t dataEnd = r.At + size_t(length);
    for (size_t i = 1; i < cie.Augmentation.size(); ++i) {
      const char c = cie.Augmentation[i];
      if (c == 'L') {
        cie.LsdaEncoding = r.U8();
      } else if (c == 'R') {
        cie.FdeEncoding = r.U8();
      } else if (c == 'P') {
        cie.PersonalityEncoding = r.U8();
        size_t at = r.At;
        // The personality is read without memory, so an indirect personality stays the address of
        // its slot.
        if (!r.Ok || !ReadEncodedPointer(Bytes.data(), dataEnd, at, cie.PersonalityEncoding,
                                         SectionAddr + TAddr(at), Bases, 0, nullptr, cie.Personality))
          return false;
        r.At = at;
      } else if (c == 'S') {
        cie.SignalFrame = true;
      } else {
        break;  // unknown letters: the length skips their data
      }
      if (!r.Ok || r.At > dataEnd) return false;
    }
    instructions = dataEnd;
  }
  if (!r.Ok || instructions > end) return false;
  cie.Instructions = uint32_t(instructions);
  cie.InstructionsEnd = end;
  return true;
}

bool TEhFrameTable::Load(std::vector<uint8_t> bytes, TAddr address, const TEhFrameBases& bases,
                         const IAddressSpace* memory) {
  Bytes = std::move(bytes);
  SectionAddr = address;
  Bases = bases;
  CieList.clear();
  FdeList.clear();
  DamagedRecords = false;
  if (Bytes.size() > kMaxSectionSize || uint64_t(address) + Bytes.size() > 0x100000000ull) {
    Bytes.clear();
    return false;
  }
  const size_t size = Bytes.size();
  std::map<uint32_t, uint32_t> cieAt;  // record offset -> index
  size_t offset = 0;
  bool first = true;
  while (offset + 4 <= size) {
    TReader r{Bytes.data(), size, offset};
    const uint32_t length = r.U32();
    if (length == 0) {  // a terminator; linked images may go on after one
      offset += 4;
      continue;
    }
    // A 64-bit length marker, a length with no room for the id, or a length running past the
    // section ends the walk, because no later record can then be located.
    if (length == 0xFFFFFFFFu || length < 4 || length > size - offset - 4) {
      DamagedRecords = true;  // 64-bit records do not occur in 32-bit images
      break;
    }
    const uint32_t end = uint32_t(offset + 4 + length);
    const uint32_t id = r.U32();
    if (id == 0) {
      TCie cie;
      if (ParseCie(uint32_t(offset), end, cie)) {
        cieAt[uint32_t(offset)] = uint32_t(CieList.size());
        CieList.push_back(cie);
      } else {
        DamagedRecords = true;
      }
    } else if (!first) {
      const uint32_t idAt = uint32_t(offset + 4);
      // In an FDE, the id is the distance back from the id field to its CIE: an FDE at offset 0x20
      // with id 0x24 names the CIE at offset 0. Only CIEs that parsed are in cieAt, so an FDE of a
      // damaged CIE counts as damaged too.
      auto cie = id <= idAt ? cieAt.find(idAt - id) : cieAt.end();
      TFde fde;
      bool ok = cie != cieAt.end();
      if (ok) {
        const TCie& c = CieList[cie->second];
        fde.Offset = uint32_t(offset);
        fde.Cie = cie->second;
        size_t at = r.At;
        TAddr begin = 0, range = 0;
        // Begin uses the full encoding and follows an indirect pointer through memory. The range
        // uses only the format bits, since it is a length, not an address.
        ok = ReadEncodedPointer(Bytes.data(), end, at, c.FdeEncoding, SectionAddr + TAddr(at), Bases, 0, memory,
                                begin) &&
             ReadEncodedPointer(Bytes.data(), end, at, c.FdeEncoding & kPeFormat, SectionAddr + TAddr(at), Bases, 0,
                                nullptr, range);
        TReader a{Bytes.data(), end, at};
        if (ok && c.Augmented) {
          const uint64_t augLength = a.Uleb();
          ok = a.Ok && augLength <= end - a.At;
          if (ok && c.LsdaEncoding != kPeOmit) {
            size_t lsdaAt = a.At;
            // The LSDA pointer drops the indirect bit and is relative to the function's begin for
            // funcrel. Its result is not checked; a failed read leaves Lsda at 0.
            ReadEncodedPointer(Bytes.data(), a.At + size_t(augLength), lsdaAt, c.LsdaEncoding & 0x7F,
                               SectionAddr + TAddr(lsdaAt), Bases, begin, nullptr, fde.Lsda);
          }
          if (ok) a.At += size_t(augLength);
        }
        fde.Begin = begin;
        fde.End = begin + range;
        fde.Instructions = uint32_t(a.At);
        fde.InstructionsEnd = end;
        // ranges of code the linker dropped stay empty; a range past the
        // end of the address space is damage
        if (ok && range != 0 && uint64_t(begin) + range < 0x100000000ull) FdeList.push_back(fde);
        else if (!ok) DamagedRecords = true;
      } else {
        DamagedRecords = true;
      }
    }
    if (first && id != 0) {  // the section must open with a CIE
      CieList.clear();
      Bytes.clear();
      return false;
    }
    first = false;
    offset = end;
  }
  if (CieList.empty()) {
    Bytes.clear();
    return false;
  }
  // FindFde's binary search needs this order. The stable sort keeps FDEs that share a begin in
  // section order.
  std::stable_sort(FdeList.begin(), FdeList.end(), [](const TFde& a, const TFde& b) { return a.Begin < b.Begin; });
  return true;
}

const TEhFrameTable::TFde* TEhFrameTable::FindFde(TAddr pc) const {
  // upper_bound gives the first FDE that starts after pc, and the look-back checks at most four
  // entries before it. With [0x1000, 0x1100), [0x1010, 0x1020) and pc 0x1050, the second FDE is
  // tried first and misses, then the first one holds pc.
  auto it = std::upper_bound(FdeList.begin(), FdeList.end(), pc, [](TAddr p, const TFde& f) { return p < f.Begin; });
  // an FDE nested in a longer one before it is found first; look back a little
  for (int back = 0; back < 4 && it != FdeList.begin(); ++back) {
    --it;
    if (it->Begin <= pc && pc < it->End) return &*it;
  }
  return nullptr;
}

bool TEhFrameTable::RowAt(TAddr pc, TCfiRow& row, TCallFrameWork* work) const {
  const TFde* fde = FindFde(pc);
  return fde && Execute(*fde, pc, row, nullptr, work);
}

bool TEhFrameTable::Rows(const TFde& fde, std::vector<TCfiRow>& rows) const {
  rows.clear();
  TCfiRow last;
  // With a rows vector, advance never stops, so the whole FDE is run and each row of nonzero
  // length is collected.
  return Execute(fde, fde.End, last, &rows, nullptr);
}

// Replays the CIE's initial instructions and then the FDE's, keeping the current rules in state. A
// single lookup stops at the first advance past pc, so row holds the rules from the last location
// up to that advance; with rows, every span is recorded. An unknown instruction, a truncated
// operand, too deep or unmatched remembered states, or a spent budget make the result false.
bool TEhFrameTable::Execute(const TFde& fde, TAddr pc, TCfiRow& row, std::vector<TCfiRow>* rows,
                            TCallFrameWork* work) const {
  if (fde.Cie >= CieList.size()) return false;
  const TCie& cie = CieList[fde.Cie];
  TState state, initial;
  std::vector<TState> remembered;
  TAddr loc = fde.Begin;
  bool stopped = false;
  TAddr rowEnd = fde.End;
  // The rules now in force, for [loc, end).
  auto current = [&](TAddr end) {
    TCfiRow out;
    out.Begin = loc;
    out.End = end;
    out.Cfa = state.Cfa;
    std::copy(std::begin(state.Regs), std::end(state.Regs), out.Regs);
    out.ReturnColumn = cie.ReturnColumn;
    out.SignalFrame = cie.SignalFrame;
    return out;
  };
  auto emit = [&](TAddr end) {
    if (rows && end > loc) rows->push_back(current(end));
  };
  // Moves to a new location: false once pc lies before it (the row is found).
  auto advance = [&](uint64_t to) {
    // With CodeAlign 1 at loc 0x401000, the byte 0x43 (advance 3) targets 0x401003. For pc
    // 0x401001 the search stops with the row [0x401000, 0x401003); for pc 0x401005, loc moves on.
    // A target past the FDE's end is clamped to that end.
    if (to > fde.End) to = fde.End;
    if (to <= loc) return true;  // backwards or no move: rules simply go on
    if (!rows && pc < to) {
      rowEnd = TAddr(to);
      stopped = true;
      return false;
    }
    emit(TAddr(to));
    loc = TAddr(to);
    return true;
  };
  auto run = [&](uint32_t from, uint32_t to, bool inCie) {
    TReader r{Bytes.data(), to, from};
    while (r.Ok && r.At < to) {
      if (work && !work->Spend()) return false;
      const uint8_t op = r.U8();
      const uint8_t high = op & 0xC0, low = op & 0x3F;
      uint32_t reg = 0xFFFF;
      TCfiRule rule;
      bool setReg = false;
      // Inside the CIE there is no location yet, so advances are read and ignored. In the FDE, a
      // stop ends the run with success.
      if (high == kCfaAdvanceLoc) {
        if (!inCie && !advance(uint64_t(loc) + uint64_t(low) * cie.CodeAlign)) return true;
        continue;
      }
      if (high == kCfaOffset) {
        reg = low;
        rule.Kind = ckOffset;
        // The bytes 0x85 0x02 under data alignment -4 save register 5 at CFA - 8.
        rule.Offset = Factored(Unsigned(r.Uleb()), cie.DataAlign);
        setReg = true;
      } else if (high == kCfaRestore) {
        reg = low;
        rule = initial.Regs[reg < kCfiColumns ? reg : 0];
        if (reg >= kCfiColumns) rule = TCfiRule();
        setReg = true;
      } else {
        switch (op) {
          case kCfaNop:
            break;
          case kCfaSetLoc: {
            size_t at = r.At;
            TAddr to2 = 0;
            if (!ReadEncodedPointer(Bytes.data(), to, at, cie.FdeEncoding, SectionAddr + TAddr(at), Bases, 0,
                                    nullptr, to2))
              return false;
            r.At = at;
            if (!inCie && !advance(to2)) return true;
            break;
          }
          case kCfaAdvanceLoc1:
          case kCfaAdvanceLoc2:
          case kCfaAdvanceLoc4: {
            const uint64_t delta = op == kCfaAdvanceLoc1 ? r.U8() : op == kCfaAdvanceLoc2 ? r.U16() : r.U32();
            if (r.Ok && !inCie && !advance(uint64_t(loc) + delta * cie.CodeAlign)) return true;
            break;
          }
          case kCfaOffsetExtended:
          case kCfaOffsetExtendedSf:
          case kCfaGnuNegativeOffsetExtended:
          case kCfaValOffset:
          case kCfaValOffsetSf: {
            reg = r.Reg();
            int64_t factored;
            // The _sf forms take a signed factored offset, and the GNU negative form negates an
            // unsigned one. A val_offset rule makes the register's value CFA + offset instead of
            // the value stored there.
            if (op == kCfaOffsetExtendedSf || op == kCfaValOffsetSf) factored = r.Sleb();
            else if (op == kCfaGnuNegativeOffsetExtended) factored = -Unsigned(r.Uleb());
            else factored = Unsigned(r.Uleb());
            rule.Kind = (op == kCfaValOffset || op == kCfaValOffsetSf) ? ckValOffset : ckOffset;
            rule.Offset = Factored(factored, cie.DataAlign);
            setReg = true;
            break;
          }
          case kCfaRestoreExtended:
            reg = r.Reg();
            rule = reg < kCfiColumns ? initial.Regs[reg] : TCfiRule();
            setReg = true;
            break;
          case kCfaUndefined:
          case kCfaSameValue:
            reg = r.Reg();
            rule.Kind = op == kCfaUndefined ? ckUndefined : ckSameValue;
            setReg = true;
            break;
          case kCfaRegister: {
            reg = r.Reg();
            const uint32_t from2 = r.Reg();
            rule.Kind = ckRegister;
            // 0xFF marks a source register that has no column; only registers 0 to 7 are made
            // Simple.
            rule.Reg = uint8_t(from2 < kCfiColumns ? from2 : 0xFF);
            rule.Simple = from2 < 8;
            setReg = true;
            break;
          }
          case kCfaRememberState:
            // Going past the depth limit, or restoring when nothing is saved, fails the whole row.
            if (remembered.size() >= kMaxRememberDepth) return false;
            remembered.push_back(state);
            break;
          case kCfaRestoreState:
            if (remembered.empty()) return false;
            state = remembered.back();
            remembered.pop_back();
            break;
          case kCfaDefCfa:
          case kCfaDefCfaSf: {
            const uint32_t cfaReg = r.Reg();
            const int64_t offset = op == kCfaDefCfa ? Unsigned(r.Uleb()) : Factored(r.Sleb(), cie.DataAlign);
            state.Cfa = TCfiRule();
            state.Cfa.Kind = ckRegOffset;
            state.Cfa.Reg = uint8_t(cfaReg < 8 ? cfaReg : 0xFF);
            state.Cfa.Simple = cfaReg < 8;
            state.Cfa.Offset = Clamp32(offset);
            break;
          }
          case kCfaDefCfaRegister: {
            const uint32_t cfaReg = r.Reg();
            if (state.Cfa.Kind != ckRegOffset) state.Cfa = TCfiRule();  // an expression's offset is no offset
            state.Cfa.Kind = ckRegOffset;
            state.Cfa.Reg = uint8_t(cfaReg < 8 ? cfaReg : 0xFF);
            state.Cfa.Simple = cfaReg < 8;
            break;
          }
          case kCfaDefCfaOffset:
          case kCfaDefCfaOffsetSf: {
            const int64_t offset = op == kCfaDefCfaOffset ? Unsigned(r.Uleb()) : Factored(r.Sleb(), cie.DataAlign);
            if (state.Cfa.Kind != ckRegOffset) {  // offset without a register: keep it, the rule is unusable
              state.Cfa = TCfiRule();
              state.Cfa.Kind = ckRegOffset;
              state.Cfa.Reg = 0xFF;
              state.Cfa.Simple = false;
            }
            state.Cfa.Offset = Clamp32(offset);
            break;
          }
          case kCfaDefCfaExpression:
          case kCfaExpression:
          case kCfaValExpression: {
            if (op != kCfaDefCfaExpression) reg = r.Reg();
            const uint64_t length = r.Uleb();
            if (!r.Ok || length > to - r.At) return false;
            // Both a CFA expression and a register expression become ckExpression. For the CFA,
            // UnwindCallFrame uses the expression's value as the CFA; for a register, it reads the
            // saved value at that address. ckValExpression is the value itself.
            const TCfiRuleKind kind = op == kCfaDefCfaExpression ? ckExpression
                                      : op == kCfaExpression     ? ckExpression
                                                                 : ckValExpression;
            const TCfiRule expr = Expression(kind, Bytes.data() + r.At, size_t(length), work);
            // Expression answers a non-Simple rule when the budget runs out, which by itself
            // cannot be told from a complex expression; this check makes that case fail instead.
            if (work && work->Exhausted()) return false;
            r.At += size_t(length);
            if (op == kCfaDefCfaExpression) {
              state.Cfa = expr;
            } else {
              rule = expr;
              setReg = true;
            }
            break;
          }
          case kCfaGnuArgsSize:
            r.Uleb();
            break;
          default:
            return false;  // an instruction whose operands are unknown: nothing after it can be read
        }
      }
      // reg stays 0xFFFF for instructions that set no register. Numbers beyond the columns are
      // dropped here, after their operands have been read.
      if (setReg && reg < kCfiColumns) state.Regs[reg] = rule;
    }
    return r.Ok;
  };
  // The state after the CIE is what the restore instructions return to. States remembered inside
  // the CIE cannot be restored by the FDE.
  if (!run(cie.Instructions, cie.InstructionsEnd, true)) return false;
  initial = state;
  remembered.clear();
  if (!run(fde.Instructions, fde.InstructionsEnd, false)) return false;
  if (!stopped) {
    emit(fde.End);
    rowEnd = fde.End;
  }
  row = current(rowEnd);
  return true;
}

// ---- finding the section -----------------------------------------------------------------------

namespace {

// Whether the bytes open as a CIE of i386 code (version 1 or 3, return
// address in column 8).
bool LooksLikeEhFrame(const IAddressSpace& memory, TAddr address, uint32_t size) {
  // Looks at most at the first 64 bytes: at least 16 must be readable, the length must fit the
  // section, and the id must be 0. Unlike ParseCie, this check does not accept version 4, and it
  // requires a code alignment of 1.
  uint8_t head[64] = {};
  const uint32_t n = std::min<uint32_t>(size, sizeof head);
  if (n < 16 || !memory.Read(address, head, n)) return false;
  TReader r{head, n, 0};
  const uint32_t length = r.U32();
  const uint32_t id = r.U32();
  const uint8_t version = r.U8();
  if (length < 8 || length > size - 4 || id != 0 || (version != 1 && version != 3)) return false;
  while (r.Ok && r.At < n && head[r.At] != 0) r.U8();
  r.U8();
  const uint64_t codeAlign = r.Uleb();
  r.Sleb();
  const uint64_t ra = version == 1 ? r.U8() : r.Uleb();
  return r.Ok && codeAlign == 1 && ra == crEip;
}

}  // namespace

bool FindEhFrameSection(const IAddressSpace& memory, TAddr base, TAddr& address, uint32_t& size) {
  address = 0;
  size = 0;
  TModuleImageBytes image(memory, base);
  TPeHeaders pe;
  if (!ReadPeHeaders(image, pe) || pe.magic != kPe32Magic) return false;
  image.SetLimit(pe.sizeOfImage);
  constexpr uint32_t kDiscardable = 0x02000000, kExecute = 0x20000000, kInitialized = 0x40;
  const uint32_t count = std::min<uint32_t>(pe.numberOfSections, 96);
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t at = pe.sectionTable() + 40 * i;
      char name[9] = {};
      uint32_t virtualSize = 0, rva = 0, rawSize = 0, characteristics = 0;
      if (!image.Read(at, name, 8) || !image.ReadU32(at + 8, virtualSize) || !image.ReadU32(at + 12, rva) ||
          !image.ReadU32(at + 16, rawSize) || !image.ReadU32(at + 36, characteristics))
        return false;
      // Section names hold eight bytes, so .eh_frame is stored as .eh_fram. A longer name is
      // written as '/' followed by a decimal string-table offset, so those sections are judged by
      // their content instead.
      const bool named = std::strcmp(name, ".eh_fram") == 0;
      const bool longName = name[0] == '/' && name[1] >= '0' && name[1] <= '9';
      // first the section by its name, then the long-named ones by their content
      if (pass == 0 ? !named : !longName) continue;
      if (!(characteristics & kInitialized) || (characteristics & (kDiscardable | kExecute))) continue;
      if (rva == 0 || rva >= pe.sizeOfImage) continue;
      // The virtual size is used, or the raw size when the virtual size is 0; either one is cut at
      // the image's end.
      uint32_t n = virtualSize ? virtualSize : rawSize;
      n = std::min(n, pe.sizeOfImage - rva);
      if (uint64_t(base) + rva + n > 0x100000000ull) continue;
      if (!LooksLikeEhFrame(memory, base + rva, n)) continue;
      address = base + rva;
      size = n;
      return true;
    }
  }
  return false;
}

// ---- the tables of the modules -------------------------------------------------------------------

// The image's time stamp, size and checksum from its headers (zeros when
// they cannot be read).
static void ImageIdentity(const IAddressSpace& memory, TAddr base, uint32_t (&identity)[3]) {
  // The PE signature and the 20-byte file header put the optional header at +24, so SizeOfImage
  // (optional +56) is at +80 and CheckSum (+64) at +88. An unreadable or implausible lfanew gives
  // all zeros.
  identity[0] = identity[1] = identity[2] = 0;
  uint32_t lfanew = 0;
  if (!memory.Read(base + 0x3C, &lfanew, 4) || lfanew > 0x10000000u) return;
  const TAddr header = base + lfanew;
  uint32_t value = 0;
  if (memory.Read(header + 8, &value, 4)) identity[0] = value;    // the file header's time stamp
  if (memory.Read(header + 80, &value, 4)) identity[1] = value;   // SizeOfImage
  if (memory.Read(header + 88, &value, 4)) identity[2] = value;   // CheckSum
}

// A cached entry is reused only while the image at base shows the same time stamp, size and
// checksum; a different image loaded at that base gets a fresh table. A failure is cached as null
// too, so that image is not searched again while it stays.
const TEhFrameTable* TCallFrameTables::TableOf(const IAddressSpace& memory, TAddr base) {
  uint32_t identity[3];
  ImageIdentity(memory, base, identity);
  auto it = Tables.find(base);
  if (it != Tables.end()) {
    if (std::equal(std::begin(identity), std::end(identity), std::begin(it->second.identity)))
      return it->second.table.get();
    Tables.erase(it);
  }
  std::unique_ptr<TEhFrameTable> table;
  TAddr address = 0;
  uint32_t size = 0;
  if (base && FindEhFrameSection(memory, base, address, size)) {
    table = std::make_unique<TEhFrameTable>();
    if (!table->Load(memory, address, size) || table->Fdes().empty()) table.reset();
  }
  const TEhFrameTable* result = table.get();
  TEntry& entry = Tables[base];
  std::copy(std::begin(identity), std::end(identity), std::begin(entry.identity));
  entry.table = std::move(table);
  return result;
}

const TEhFrameTable* TCallFrameTables::TableFor(const IAddressSpace& memory, TAddr pc) {
  TRegionInfo region;
  // The allocation base stands for the module's image base. The table is returned only when one of
  // its FDEs covers pc.
  if (!memory.QueryRegion(pc, region) || !region.Committed || region.AllocationBase == 0) return nullptr;
  const TEhFrameTable* table = TableOf(memory, region.AllocationBase);
  return table && table->FindFde(pc) ? table : nullptr;
}

// ---- unwinding -----------------------------------------------------------------------------------

TCallFrameRegisters TCallFrameRegisters::Of(uint32_t eip, uint32_t esp, uint32_t ebp, uint32_t ebx, uint32_t esi,
                                            uint32_t edi) {
  TCallFrameRegisters r;
  r.Set(crEip, eip);
  r.Set(crEsp, esp);
  r.Set(crEbp, ebp);
  r.Set(crEbx, ebx);
  r.Set(crEsi, esi);
  r.Set(crEdi, edi);
  return r;
}

namespace {

// The value of a simple expression: Reg + Offset, read once when Deref.
bool Evaluate(const IAddressSpace& memory, const TCfiRule& rule, const TCallFrameRegisters& regs, uint32_t& value) {
  if (!rule.Simple || !regs.Has(rule.Reg)) return false;
  value = regs.Value[rule.Reg] + uint32_t(rule.Offset);
  return !rule.Deref || ReadDword(memory, value, value);
}

}  // namespace

// Computes the CFA from the row, then each caller register from its rule, and requires a known
// return address and stack pointer; regs changes only on success. For the entry row (CFA = esp +
// 4, eip at CFA - 4) with esp 0x0012FF00, the CFA is 0x0012FF04, raSlot is 0x0012FF00, the
// caller's esp is 0x0012FF04, and the caller's eip is the dword read at raSlot.
bool UnwindCallFrame(const IAddressSpace& memory, const TCfiRow& row, TCallFrameRegisters& regs, TAddr& raSlot) {
  raSlot = 0;
  uint32_t cfa = 0;
  if (row.Cfa.Kind == ckRegOffset) {
    if (!row.Cfa.Simple || !regs.Has(row.Cfa.Reg)) return false;
    cfa = regs.Value[row.Cfa.Reg] + uint32_t(row.Cfa.Offset);
  } else if (row.Cfa.Kind == ckExpression) {
    if (!Evaluate(memory, row.Cfa, regs, cfa)) return false;
  } else {
    return false;
  }
  TCallFrameRegisters caller;
  for (unsigned col = 0; col < kCfiColumns; ++col) {
    const TCfiRule& rule = row.Regs[col];
    // A register without a rule keeps its value only if it is callee-saved (ebx, ebp, esi, edi);
    // every other such register is unknown in the caller.
    const bool calleeSaved = col == crEbx || col == crEbp || col == crEsi || col == crEdi;
    uint32_t value = 0, at = 0;
    bool known = false;
    switch (rule.Kind) {
      case ckUnspecified:
        known = calleeSaved && regs.Has(col);
        value = regs.Value[col];
        break;
      case ckSameValue:
        known = regs.Has(col);
        value = regs.Value[col];
        break;
      case ckUndefined:
        break;
      case ckOffset:
        at = cfa + uint32_t(rule.Offset);
        known = ReadDword(memory, at, value);
        break;
      case ckValOffset:
        value = cfa + uint32_t(rule.Offset);
        known = true;
        break;
      case ckRegister:
        known = rule.Simple && regs.Has(rule.Reg);
        value = known ? regs.Value[rule.Reg] : 0;
        break;
      case ckExpression:
        known = Evaluate(memory, rule, regs, at) && ReadDword(memory, at, value);
        break;
      case ckValExpression:
        known = Evaluate(memory, rule, regs, value);
        break;
      case ckRegOffset:
        break;
    }
    // raSlot is set only when the return address was read from memory. When it comes from a
    // register or a computed value, raSlot stays 0.
    if (col == row.ReturnColumn) {
      if (!known) return false;
      if (rule.Kind == ckOffset || rule.Kind == ckExpression) raSlot = at;
    }
    if (known) caller.Set(col, value);
  }
  // the caller's stack pointer is the CFA, unless a rule says otherwise
  if (row.Regs[crEsp].Kind == ckUnspecified || row.Regs[crEsp].Kind == ckSameValue) caller.Set(crEsp, cfa);
  if (!caller.Has(crEsp)) return false;
  const uint32_t ra = caller.Value[row.ReturnColumn];
  caller.Set(crEip, ra);
  regs = caller;
  return true;
}

// Unwinds from start, frame by frame, while esp lies in [stackBottom, stackTop), eip is nonzero,
// maxFrames is not reached and the budget lasts; work defaults to a fresh budget of its own. Each
// accepted frame records the callee's esp, its return-address slot and the return address, and
// last follows the registers of the last frame reached. A frame that cannot be unwound or fails a
// check ends the walk, and the frames found so far are kept.
std::vector<TExactFrame> WalkCallFrames(const IAddressSpace& memory, TCallFrameTables& tables,
                                        const TCallFrameRegisters& start, TAddr stackBottom, TAddr stackTop,
                                        const std::function<bool(TAddr)>& judge, size_t maxFrames,
                                        TCallFrameRegisters* last, bool firstAfterCall, TCallFrameWork* work) {
  std::vector<TExactFrame> frames;
  TCallFrameWork ownWork;
  if (!work) work = &ownWork;
  TCallFrameRegisters regs = start;
  if (last) *last = regs;
  if (!regs.Has(crEip) || !regs.Has(crEsp)) return frames;
  // The rows of the last few call sites (recursion returns to the same
  // ones again and again); the memory does not change during a walk.
  struct TCachedRow {
    TAddr Pc = 0;
    TCfiRow Row;
  };
  // Eight rows are reused round-robin. A Pc of 0 marks an empty entry, so a pc of 0 never hits.
  TCachedRow cached[8];
  size_t nextCached = 0;
  for (size_t step = 0; step < maxFrames; ++step) {
    if (!work->Spend()) break;
    const TAddr esp = regs.Value[crEsp];
    const TAddr eip = regs.Value[crEip];
    if (esp < stackBottom || esp >= stackTop || eip == 0) break;
    // A return address points past its call, possibly into the next function or row, while eip - 1
    // lies within the call. Only a first frame that did not stop after a call uses eip as it is.
    const TAddr pc = step == 0 && !firstAfterCall ? eip : eip - 1;
    const TCachedRow* hit = nullptr;
    for (const TCachedRow& c : cached)
      if (c.Pc == pc && pc != 0) hit = &c;
    const TEhFrameTable* table = hit ? nullptr : tables.TableFor(memory, pc);
    TCfiRow row;
    uint8_t op = 0;
    if (hit) {
      row = hit->Row;
    } else if (table) {
      if (!table->RowAt(pc, row, work)) break;
      cached[nextCached] = {pc, row};
      nextCached = (nextCached + 1) % std::size(cached);
    } else if (step == 0 && ReadByte(memory, eip, op) && (op == 0xC3 || op == 0xC2)) {
      // ret / ret n: the return address is on top of the stack
      row.Cfa.Kind = ckRegOffset;
      // At a ret in the first frame without a table, the return address is at esp whatever the
      // frame looks like. The row is therefore CFA = esp + 4, with eip at CFA - 4.
      row.Cfa.Reg = crEsp;
      row.Cfa.Offset = 4;
      row.Regs[crEip].Kind = ckOffset;
      row.Regs[crEip].Offset = -4;
    } else {
      break;
    }
    TCallFrameRegisters caller = regs;
    TAddr raSlot = 0;
    if (!UnwindCallFrame(memory, row, caller, raSlot)) break;
    const TAddr cfa = caller.Value[crEsp];
    // the frame lies on this stack, above the callee's, with its return
    // address inside it
    if (cfa <= esp || cfa > stackTop || raSlot < esp || raSlot >= cfa || uint64_t(raSlot) + 4 > stackTop) break;
    const TAddr ra = caller.Value[crEip];
    if (!judge || !judge(ra)) break;
    frames.push_back({esp, raSlot, ra});
    regs = caller;
    if (last) *last = regs;
  }
  return frames;
}

// Frames are taken in walk order. A span starts at the first frame and at each Resumed frame, from
// that frame's callee esp, and grows to the highest return-address slot among its frames. Both
// lists are sorted for the searches in At.
TExactStackSlots::TExactStackSlots(const std::vector<TExactFrame>& frames) {
  for (const TExactFrame& f : frames) {
    RaSlots.push_back(f.RaSlot);
    if (Spans.empty() || f.Resumed) Spans.push_back({f.CalleeEsp, f.RaSlot});
    Spans.back().High = std::max(Spans.back().High, f.RaSlot);
  }
  std::sort(RaSlots.begin(), RaSlots.end());
  std::sort(Spans.begin(), Spans.end(), [](const TSpan& a, const TSpan& b) { return a.Low < b.Low; });
}

// Finds the span with the greatest Low not above slot. For two frames in one span, with callee esp
// 0x100 and return slots 0x120 and 0x140: 0x120 is esFrame, 0x130 is esNoFrame, and 0x150 and 0xF0
// are esOpen.
TExactStackSlots::TKind TExactStackSlots::At(TAddr slot) const {
  auto span = std::upper_bound(Spans.begin(), Spans.end(), slot, [](TAddr s, const TSpan& x) { return s < x.Low; });
  if (span == Spans.begin() || slot > (--span)->High) return esOpen;
  return std::binary_search(RaSlots.begin(), RaSlots.end(), slot) ? esFrame : esNoFrame;
}
