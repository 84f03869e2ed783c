// Decoder of 32-bit x86 instructions: length, opcode, branch kind and branch
// target of one instruction. It covers the one-byte and 0x0F opcode maps with
// their ModR/M and SIB forms, the x87 escapes, MMX, SSE/SSE2/SSE3, AMD
// 3DNow! and the system rows of 0F 01, 0F AE and 0F C7 (xgetbv, rdtscp,
// xsave, the fences, rdrand, ...); the three-byte maps (0x0F 0x38,
// 0x0F 0x3A) and 64-bit forms are not decoded. It never executes anything and never raises: memory is only
// read through an IAddressSpace (or from a buffer the caller hands over).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "faxor/analysis/address_space.h"

// The longest instruction the CPU accepts; longer byte runs (endless
// prefixes) are invalid.
constexpr uint32_t kMaxInstrLen = 15;

struct TInstrInfo {
  bool IsValid = false;      // the bytes form a valid instruction (and an indirect target through memory could be read)
  uint16_t Instr = 0;        // one-byte opcode, or 0x0F00 + second byte
  uint8_t ModRmByte = 0;     // 0 when there is none
  bool Call = false;         // near relative, far direct, FF /2, FF /3
  bool Jump = false;         // Jcc, JMP, LOOPcc, JECXZ, far direct, FF /4, FF /5
  bool RelTarget = false;    // target relative to the next instruction
  TAddr Target = 0;          // branch destination, 0 when not known
  TAddr PTarget = 0;         // where the target is stored (displacement bytes, or the register's source)
  TAddr PPTarget = 0;        // for branches through memory: where the pointer slot's address is stored
  int32_t TargetLen = 0;     // size of the stored target (1, 2 or 4)
  bool Redirectable = false; // the branch can be redirected by rewriting it
  TAddr Start = 0;           // first byte, prefixes included
  TAddr NextInstr = 0;       // the byte after the instruction
};

// Register state: for each register (0 EAX, 1 ECX, 2 EDX, 3 EBX, 4 ESP,
// 5 EBP, 6 ESI, 7 EDI) the address of 4 bytes holding its current value, or
// 0 when the value is not known.
using TRegisterState = std::array<TAddr, 8>;

// Everything the decoder worked out about one instruction, kept for the
// listing.
struct TDecodeContext {
  uint8_t Segment = 0;           // override: 0 none, 1 ES, 2 CS, 3 SS, 4 DS, 5 FS, 6 GS
  bool OperandSizePrefix = false, AddressSizePrefix = false;
  bool Lock = false, Repne = false, Rep = false;
  // The prefix that selects among the forms of a 0x0F opcode (movups,
  // movupd, movsd, movss): 0 none, 0x66, 0xF2 or 0xF3. The last of F2 and
  // F3 counts, and either goes before 66, as processors take them.
  uint8_t MandatoryPrefix = 0;
  uint8_t OperandSize = 4;       // 4, or 2 after 0x66
  uint16_t Flags = 0;            // the opcode's flag word (group entry for groups)
  uint8_t Mnemonic = 0;          // mnemonic index, 0 none
  bool TwoByte = false;
  uint8_t Opcode = 0;            // the (last) opcode byte
  bool HasModRm = false;
  uint8_t ModRm = 0;
  bool MemOperand = false;
  uint8_t RegField = 0, RmField = 0;
  int8_t Base = -1, Index = -1;  // register numbers, -1 none
  uint8_t Scale = 0;             // 0 = no index
  uint8_t DispSize = 0;
  int32_t Disp = 0;              // sign-extended
  uint32_t DispZ = 0;            // zero-extended
  TAddr DispAddr = 0;
  uint8_t ImmSize = 0;
  int32_t Imm = 0;               // sign-extended (0 for sizes 3 and 6)
  TAddr ImmAddr = 0;
  uint8_t Len = 0;               // bytes decoded
  uint8_t Bytes[kMaxInstrLen] = {};
};

// Flag-word fields.
inline unsigned FlagRegKind(uint16_t f) { return f & 7; }
inline unsigned FlagModRmClass(uint16_t f) { return (f >> 3) & 7; }
inline bool FlagRegSizeFollowsPrefix(uint16_t f) { return f & 0x40; }
inline bool FlagRmSizeFollowsPrefix(uint16_t f) { return f & 0x80; }
inline bool FlagSizeKeyword(uint16_t f) { return f & 0x100; }
inline bool FlagSwapped(uint16_t f) { return f & 0x200; }
inline unsigned FlagImmKind(uint16_t f) { return (f >> 10) & 3; }
inline bool FlagRelative(uint16_t f) { return f & 0x1000; }
inline unsigned FlagWrites(uint16_t f) { return f >> 13; }
constexpr uint16_t kInvalidFlags = 0xFFFF;

// Decodes the instruction in the size bytes at code, which lie at address
// addr. Nothing else is read: a branch through a memory slot keeps Target 0.
void DecodeInstr(const uint8_t* code, size_t size, TAddr addr, TInstrInfo& info);

// Decodes the instruction at code in memory; a branch target stored in
// memory is read there as well.
void DecodeInstr(const IAddressSpace& memory, TAddr code, TInstrInfo& info);

// As above with a register state (may be null): the state is updated for
// the instruction's effects and, with useRegisters, register-indirect
// branches are resolved through it. context, when given, receives the
// decoding details.
void DecodeInstr(const IAddressSpace& memory, TAddr code, TRegisterState* registers,
                 bool useRegisters, TInstrInfo& info, TDecodeContext* context = nullptr);
