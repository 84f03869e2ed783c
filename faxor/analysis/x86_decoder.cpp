#include "faxor/analysis/x86_decoder.h"

#include <cstring>

#include "faxor/analysis/x86_tables.h"

namespace {

// Prefix bytes: 0 not a prefix; 1 operand size; 2 address size; 3 LOCK;
// 4 REPNE; 5 REP; 8 + n segment override n (1 ES .. 6 GS).
constexpr auto kPrefixKinds = [] {
  std::array<uint8_t, 256> t{};
  t[0x66] = 1;
  t[0x67] = 2;
  t[0xF0] = 3;
  t[0xF2] = 4;
  t[0xF3] = 5;
  t[0x26] = 8 + 1;
  t[0x2E] = 8 + 2;
  t[0x36] = 8 + 3;
  t[0x3E] = 8 + 4;
  t[0x64] = 8 + 5;
  t[0x65] = 8 + 6;
  return t;
}();

// The valid 3DNow! suffix bytes: those the name table knows.
constexpr auto k3DNowSuffixes = [] {
  std::array<bool, 256> t{};
  for (const T3DNowName& n : k3DNowNames) t[n.Suffix] = true;
  return t;
}();

inline int32_t ReadSigned(const uint8_t* p, unsigned size) {
  switch (size) {
    case 1: return int8_t(p[0]);
    case 2: return int16_t(uint16_t(p[0] | p[1] << 8));
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return int32_t(v);
    }
    default: return 0;
  }
}

inline uint32_t ZeroExtend(int32_t value, unsigned size) {
  switch (size) {
    case 1: return uint8_t(value);
    case 2: return uint16_t(value);
    default: return uint32_t(value);
  }
}

// The rules that the tables cannot express.
bool IsValidInstr(uint16_t instr, const TDecodeContext& c) {
  if (c.Flags == kInvalidFlags) return false;
  const bool mem = c.MemOperand;
  const unsigned reg = c.RegField;
  const uint8_t m = c.ModRm;
  switch (instr) {
    case 0x62: case 0x8D: case 0xC4: case 0xC5: return mem;
    case 0x8C: return reg < 6;
    case 0x8E: return reg < 6 && reg != 1;  // CS cannot be loaded by mov
    // Only reg 0 is defined (mov, pop); the others fault (C6 F8 and C7 F8
    // are xabort and xbegin, which fault wherever transactional memory is
    // off, as on most processors today).
    case 0x8F: case 0xC6: case 0xC7: return reg == 0;
    case 0xD9: return mem || !((m >= 0xD1 && m <= 0xD7) || m == 0xE2 || m == 0xE3 || m == 0xE6 ||
                               m == 0xE7 || m == 0xEF);
    case 0xDA: return mem || !(m == 0xE8 || (m >= 0xEA && m <= 0xEF));
    case 0xDE: return mem || reg != 3 || m == 0xD9;  // fcompp only
    case 0xDB: return mem || !(m >= 0xE5 && m <= 0xE7);
    case 0xDF: return mem || !(m >= 0xE1 && m <= 0xE7);
    case 0xFE: return reg <= 1;
    case 0xFF: return reg < 7 && (mem || (reg != 3 && reg != 5));
    case 0x0F00: return reg < 6;
    // Register forms: VMX (C1-C4), monitor/mwait/clac/stac (C8-CB),
    // xgetbv/xsetbv/vmfunc/xend/xtest (D0, D1, D4-D6), SVM (D8-DF), smsw,
    // lmsw and rdtscp and its row (F9-FF); swapgs (F8) exists in 64-bit
    // code only.
    case 0x0F01:
      if (mem) return reg != 5;
      switch (reg) {
        case 0: return m >= 0xC1 && m <= 0xC4;
        case 1: return m >= 0xC8 && m <= 0xCB;
        case 2: return m == 0xD0 || m == 0xD1 || (m >= 0xD4 && m <= 0xD6);
        case 3: case 4: case 6: return true;
        case 7: return m != 0xF8;
        default: return false;
      }
    case 0x0F0D: return mem && reg <= 1;
    case 0x0F0F: return k3DNowSuffixes[uint8_t(c.Imm)];
    // prefetch (/0 .. /3 in memory); /4 .. /7 are hint NOPs.
    case 0x0F18: return mem || reg >= 4;
    // Register only: movmskps, pextrw, pmovmskb, maskmovq.
    case 0x0F50: case 0x0FC5: case 0x0FD7: case 0x0FF7: return !mem;
    // Memory only: the stores movlps and movhps, movntps, movntq.
    case 0x0F13: case 0x0F17: case 0x0F2B: case 0x0FE7: return mem;
    // movlpd and movhpd (66) load from memory only; movhlps, movlhps,
    // movddup, movsldup and movshdup also take a register.
    case 0x0F12: case 0x0F16: return mem || c.MandatoryPrefix != 0x66;
    case 0x0F6C: case 0x0F6D: return c.OperandSizePrefix;
    case 0x0F71: case 0x0F72: return !mem && (reg == 2 || reg == 4 || reg == 6);
    case 0x0F73: return !mem && (reg == 2 || reg == 3 || reg == 6 || reg == 7);
    case 0x0F7C: case 0x0F7D: case 0x0FD0: return c.OperandSizePrefix || c.Repne;
    // Memory forms: fxsave .. stmxcsr, xsave, xrstor, xsaveopt, clflush;
    // register forms: lfence, mfence, sfence.
    case 0x0FAE: return mem || reg >= 5;
    case 0x0FB2: case 0x0FB4: case 0x0FB5: case 0x0FC3: return mem;
    // cmpxchg8b and the xsave/vmcs rows in memory; rdrand and rdseed on a
    // register.
    case 0x0FC7: return mem ? reg != 0 && reg != 2 : reg >= 6;
    case 0x0FBA: return reg >= 4;
    case 0x0FE6: return c.OperandSizePrefix || c.Repne || c.Rep;
    // movq (66); movdq2q (F2) and movq2dq (F3) between registers only.
    case 0x0FD6: return c.MandatoryPrefix == 0x66 || ((c.Repne || c.Rep) && !mem);
    case 0x0FF0: return c.Repne && mem;  // lddqu
    default: return true;
  }
}

// Decodes the bytes p[0..avail). Fills the context; answers the opcode in
// instr and the number of bytes taken in len. False when the bytes ran out
// (or the instruction grew longer than the CPU allows) before it was
// complete; len is then the point reached.
bool DecodeBytes(const uint8_t* p, uint32_t avail, TDecodeContext& c, uint16_t& instr,
                 uint32_t& len) {
  const uint32_t limit = avail < kMaxInstrLen ? avail : kMaxInstrLen;
  uint32_t i = 0;
  uint8_t b;
  for (;;) {
    if (i >= limit) {
      len = i;
      return false;
    }
    b = p[i];
    const uint8_t kind = kPrefixKinds[b];
    if (kind == 0) break;
    ++i;
    switch (kind) {
      case 1:
        c.OperandSizePrefix = true;
        c.OperandSize = 2;
        if (c.MandatoryPrefix == 0) c.MandatoryPrefix = 0x66;
        break;
      case 2: c.AddressSizePrefix = true; break;
      case 3: c.Lock = true; break;
      case 4: c.Repne = true; c.MandatoryPrefix = 0xF2; break;
      case 5: c.Rep = true; c.MandatoryPrefix = 0xF3; break;
      default: c.Segment = uint8_t(kind - 8); break;
    }
  }
  ++i;
  uint16_t flags;
  if (b == 0x0F) {
    if (i >= limit) {
      len = i;
      instr = 0x0F00;
      return false;
    }
    b = p[i++];
    c.TwoByte = true;
    flags = kTwoByteFlags[b];
    c.Mnemonic = kTwoByteMnemonics[b];
    instr = uint16_t(0x0F00 | b);
  } else {
    flags = kOneByteFlags[b];
    c.Mnemonic = kOneByteMnemonics[b];
    instr = b;
  }
  c.Opcode = b;
  const unsigned modRmClass = FlagModRmClass(flags);
  if (modRmClass != 0) {
    if (i >= limit) {
      len = i;
      c.Flags = flags;
      return false;
    }
    const uint8_t m = p[i++];
    c.HasModRm = true;
    c.ModRm = m;
    // mov to and from control and debug registers (0F 20 .. 0F 23) ignores
    // the mod field: the operand is always a register.
    const unsigned mod = c.TwoByte && b >= 0x20 && b <= 0x23 ? 3 : m >> 6;
    c.RegField = (m >> 3) & 7;
    c.RmField = m & 7;
    c.MemOperand = mod < 3;
    c.Base = int8_t(c.RmField);
    unsigned dispSize = mod == 1 ? 1 : 0;
    if (c.AddressSizePrefix && c.MemOperand) {
      static constexpr int8_t kBase16[8] = {3, 3, 5, 5, 6, 7, 5, 3};
      if (mod == 2) dispSize = 2;
      if (c.RmField < 4) {
        c.Index = (c.RmField & 1) ? 7 : 6;
        c.Scale = 1;
      }
      c.Base = kBase16[c.RmField];
      if (mod == 0 && c.RmField == 6) {
        c.Base = -1;
        dispSize = 2;
      }
    } else {
      if (mod == 2) dispSize = 4;
      if (c.MemOperand && c.RmField == 4) {
        if (i >= limit) {
          len = i;
          c.Flags = flags;
          return false;
        }
        const uint8_t sib = p[i++];
        c.Base = int8_t(sib & 7);
        const unsigned index = (sib >> 3) & 7;
        if (index != 4) {
          c.Scale = uint8_t(1u << (sib >> 6));
          c.Index = int8_t(index);
        }
      }
      if (mod == 0 && c.Base == 5) {
        c.Base = -1;
        dispSize = 4;
      }
    }
    if (dispSize) {
      if (i + dispSize > limit) {
        len = limit;
        c.Flags = flags;
        return false;
      }
      c.DispSize = uint8_t(dispSize);
      c.DispAddr = i;  // offset for now; the caller adds the address
      c.Disp = ReadSigned(p + i, dispSize);
      c.DispZ = ZeroExtend(c.Disp, dispSize);
      i += dispSize;
    }
    if (modRmClass == 1 && !c.TwoByte) {
      const unsigned group = b >= 0xF6 ? b - 0xF6u : b - 0xD8u + 2;
      if (group < 10) flags = kGroupFlags[group][c.MemOperand ? 0 : 1][c.RegField];
    }
  }
  c.Flags = flags;
  unsigned immSize;
  switch (FlagImmKind(flags)) {
    case 1: immSize = 1; break;
    case 2: immSize = 2; break;
    case 3: immSize = c.OperandSize; break;
    default:
      immSize = 0;
      if (!c.TwoByte) {
        if (b == 0x9A || b == 0xEA) immSize = c.OperandSize + 2u;
        else if (b >= 0xA0 && b <= 0xA3) immSize = c.AddressSizePrefix ? 2 : 4;
        else if (b == 0xC8) immSize = 3;
      }
      break;
  }
  if (immSize) {
    if (i + immSize > limit) {
      len = limit;
      return false;
    }
    c.ImmSize = uint8_t(immSize);
    c.ImmAddr = i;  // offset for now
    c.Imm = ReadSigned(p + i, immSize);
    i += immSize;
  }
  len = i;
  return true;
}

// Register effects of a valid instruction.
void ApplyRegisterEffects(uint16_t instr, const TDecodeContext& c, TAddr immAddr,
                          TRegisterState& r) {
  const bool regForm = c.HasModRm && !c.MemOperand;
  const unsigned writes = FlagWrites(c.Flags);
  if (writes == 4 || writes == 6 || writes == 7) r[0] = 0;
  if ((writes == 2 || writes == 5 || writes == 6) && regForm) r[c.RmField] = 0;
  if (writes == 1 || writes == 5) r[c.RegField] = 0;
  if (writes == 3 || writes == 7) r[c.Opcode & 7] = 0;
  switch (instr) {
    case 0x8B:
      if (regForm) r[c.RegField] = r[c.RmField];
      break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
      if (!c.OperandSizePrefix) r[instr & 7] = immAddr;
      break;
    case 0xC7:
      if (regForm && !c.OperandSizePrefix) r[c.RmField] = immAddr;
      break;
    case 0x61: r.fill(0); break;
    case 0x6C: case 0x6D: case 0xAA: case 0xAB: case 0xAE: case 0xAF: r[7] = 0; break;
    case 0x6E: case 0x6F: case 0xAC: case 0xAD: r[6] = 0; break;
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: r[6] = r[7] = 0; break;
    case 0x80: case 0x81: case 0x82: case 0x83:
      if (regForm && c.RegField != 7) r[c.RmField] = 0;
      break;
    case 0x99: r[2] = 0; break;
    case 0xC8: case 0xC9: r[5] = 0; break;
    case 0xDF:
      if (c.ModRm == 0xE0) r[0] = 0;
      break;
    case 0xE0: case 0xE1: case 0xE2: r[1] = 0; break;
    case 0xF7:
      if (c.RegField >= 4) r[2] = 0;
      break;
    case 0xFF:
      if (regForm && c.RegField <= 1) r[c.RmField] = 0;
      break;
    case 0x0F00:
      if (regForm && c.RegField <= 1) r[c.RmField] = 0;
      break;
    case 0x0F01:
      if (regForm && c.RegField == 4) r[c.RmField] = 0;  // smsw
      // xgetbv, rdtscp and rdpru load EDX:EAX; rdtscp ECX as well.
      if (c.ModRm == 0xD0 || c.ModRm == 0xF9 || c.ModRm == 0xFD) r[0] = r[2] = 0;
      if (c.ModRm == 0xF9) r[1] = 0;
      break;
    case 0x0F1E:
      if (regForm && c.MandatoryPrefix == 0xF3 && c.RegField == 1) r[c.RmField] = 0;  // rdsspd
      break;
    case 0x0F2C: case 0x0F2D:
      if (c.Repne || c.Rep) r[c.RegField] = 0;
      break;
    case 0x0F31: case 0x0F32: case 0x0F33: r[2] = 0; break;
    case 0x0F7E: case 0x0F7F:
      if (!c.Rep && regForm) r[c.RmField] = 0;
      break;
    case 0x0FA2: r[0] = r[1] = r[2] = r[3] = 0; break;
    case 0x0FBA:
      if (regForm && c.RegField >= 5) r[c.RmField] = 0;
      break;
    case 0x0FC7:
      if (regForm) r[c.RmField] = 0;  // rdrand, rdseed, rdpid
      else if (c.RegField == 1) r[0] = r[2] = 0;  // cmpxchg8b
      break;
    default: break;
  }
}

// The common decoding of all three forms over bytes already in hand.
// memory may be null (no reads beyond the bytes).
void DecodeAll(const uint8_t* p, uint32_t avail, TAddr addr, const IAddressSpace* memory,
               TRegisterState* regs, bool useRegisters, TInstrInfo& info, TDecodeContext& c) {
  info = TInstrInfo{};
  info.Start = addr;
  if (addr == 0) return;
  uint16_t instr = 0;
  uint32_t len = 0;
  const bool complete = DecodeBytes(p, avail, c, instr, len);
  c.Len = uint8_t(len);
  info.Instr = instr;
  info.ModRmByte = c.ModRm;
  info.NextInstr = addr + len;
  if (c.DispSize) c.DispAddr += addr;
  if (c.ImmSize) c.ImmAddr += addr;
  // String instructions with a repeat prefix change ECX.
  if (regs && (c.Rep || c.Repne) && !c.TwoByte) (*regs)[1] = 0;
  if (!complete || !IsValidInstr(instr, c)) return;
  info.IsValid = true;

  if (FlagRelative(c.Flags)) {
    info.RelTarget = true;
    info.PTarget = c.ImmAddr;
    info.Target = info.NextInstr + uint32_t(c.Imm);
    // With an operand-size prefix the processor keeps the low 16 bits of
    // the new instruction pointer.
    if (c.OperandSizePrefix) info.Target &= 0xFFFF;
    info.TargetLen = c.ImmSize;
    info.Redirectable = !(instr >= 0xE0 && instr <= 0xE3);
    if (instr == 0xE8) info.Call = true;
    else info.Jump = true;
  } else if (instr == 0x9A) {
    info.Call = true;
  } else if (instr == 0xEA) {
    info.Jump = true;
  } else if (instr == 0xFF && c.RegField >= 2 && c.RegField <= 5) {
    if (c.RegField <= 3) info.Call = true;
    else info.Jump = true;
    if (c.MemOperand && c.Base < 0 && c.Index < 0 && c.DispSize == 4) {
      info.PPTarget = c.DispAddr;
      info.TargetLen = 4;
      info.Redirectable = true;
      if (c.Segment == 0 && memory) {
        uint32_t target;
        if (ReadDword(*memory, c.DispZ, target)) info.Target = target;
        else info.IsValid = false;
      }
    } else if (useRegisters && regs && c.Base >= 0 && (*regs)[c.Base] != 0 && memory) {
      const TAddr q = (*regs)[c.Base];
      if (c.Index < 0 && c.DispSize == 0) {
        uint32_t value;
        if (c.MemOperand) {
          info.PPTarget = q;
          if (c.Segment == 0) {
            uint32_t target;
            if (ReadDword(*memory, q, value) && ReadDword(*memory, value, target))
              info.Target = target;
            else
              info.IsValid = false;
          }
        } else {
          info.PTarget = q;
          if (ReadDword(*memory, q, value)) info.Target = value;
        }
        info.TargetLen = 4;
      }
    }
  }
  if (regs) ApplyRegisterEffects(instr, c, c.ImmAddr, *regs);
  // A call or jump to the next instruction only fetches the current address.
  if ((info.Call || info.Jump) && info.Target == info.NextInstr) {
    info.Call = info.Jump = info.RelTarget = info.Redirectable = false;
    info.Target = info.PTarget = info.PPTarget = 0;
    info.TargetLen = 0;
  }
}

// Fetches up to kMaxInstrLen bytes at code; answers how many could be read.
uint32_t FetchCode(const IAddressSpace& memory, TAddr code, uint8_t* buffer) {
  uint32_t avail = kMaxInstrLen;
  if (uint32_t(0) - code < avail && code != 0) avail = uint32_t(0) - code;  // top of the address space
  if (memory.Read(code, buffer, avail)) return avail;
  uint32_t n = 0;
  while (n < avail && memory.Read(code + n, buffer + n, 1)) ++n;
  return n;
}

}  // namespace

void DecodeInstr(const uint8_t* code, size_t size, TAddr addr, TInstrInfo& info) {
  TDecodeContext c;
  DecodeAll(code, size > kMaxInstrLen ? kMaxInstrLen : uint32_t(size), addr, nullptr, nullptr,
            false, info, c);
}

void DecodeInstr(const IAddressSpace& memory, TAddr code, TInstrInfo& info) {
  DecodeInstr(memory, code, nullptr, false, info, nullptr);
}

void DecodeInstr(const IAddressSpace& memory, TAddr code, TRegisterState* registers,
                 bool useRegisters, TInstrInfo& info, TDecodeContext* context) {
  uint8_t bytes[kMaxInstrLen];
  const uint32_t avail = code ? FetchCode(memory, code, bytes) : 0;
  TDecodeContext local;
  TDecodeContext& c = context ? *context : local;
  c = TDecodeContext{};
  DecodeAll(bytes, avail, code, &memory, registers, useRegisters, info, c);
  std::memcpy(c.Bytes, bytes, c.Len);
}
