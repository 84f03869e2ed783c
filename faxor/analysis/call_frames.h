// Call-frame tables: the DWARF call-frame information that GCC-built modules
// carry in their .eh_frame section (also without debug information), read
// from a module's image in memory. For an address inside a function the
// tables give the rule of the canonical frame address (CFA: the stack
// pointer before the call that entered the function) and where the return
// address and the callee-saved registers were saved, so that the caller's
// frame follows exactly from the registers of the callee's.
//
// Everything is read through an IAddressSpace and bounded by the section's
// size: damaged tables answer "no rule", never a fault or an endless loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "faxor/analysis/address_space.h"

// The DWARF numbers of the i386 registers; column 8 holds the return address.
enum TCfiRegister : uint8_t {
  crEax = 0, crEcx = 1, crEdx = 2, crEbx = 3, crEsp = 4, crEbp = 5, crEsi = 6, crEdi = 7, crEip = 8,
};
constexpr unsigned kCfiColumns = 9;

enum TCfiRuleKind : uint8_t {
  ckUnspecified,    // not mentioned: the value the callee had (callee-saved)
  ckUndefined,      // no value (for the return address: the outermost frame)
  ckSameValue,      // explicitly unchanged
  ckOffset,         // saved at CFA + Offset
  ckValOffset,      // the value is CFA + Offset
  ckRegister,       // the value is in register Reg
  ckExpression,     // saved at the address the expression gives
  ckValExpression,  // the value is what the expression gives
  ckRegOffset,      // (the CFA) register Reg + Offset
};

// One rule. Expressions are understood in their simple form
// "register Reg + Offset, read once when Deref" (what the compilers emit for
// realigned stacks); others keep Simple false and stop an unwinding there.
struct TCfiRule {
  TCfiRuleKind Kind = ckUnspecified;
  uint8_t Reg = 0;
  bool Deref = false;
  bool Simple = true;
  int32_t Offset = 0;
  bool operator==(const TCfiRule&) const = default;
};

// The rules that hold for the addresses [Begin, End).
struct TCfiRow {
  TAddr Begin = 0, End = 0;
  TCfiRule Cfa;
  TCfiRule Regs[kCfiColumns];
  uint8_t ReturnColumn = crEip;
  bool SignalFrame = false;
};

// The bases of the relative pointer encodings. In a PE image made by the
// GNU tools the text- and data-relative forms are taken against 0 (the
// runtime registers its tables without bases); pc-relative pointers are
// relative to the address of the field itself.
struct TEhFrameBases {
  TAddr Text = 0;
  TAddr Data = 0;
};

// Decodes one pointer of the given DW_EH_PE encoding at bytes[at]
// (fieldAddr is that byte's address). Indirect pointers are read through
// memory when it is given (else answered as the address of the pointer).
// False when the encoding is unknown or the bytes end first.
bool ReadEncodedPointer(const uint8_t* bytes, size_t size, size_t& at, uint8_t encoding, TAddr fieldAddr,
                        const TEhFrameBases& bases, TAddr funcBase, const IAddressSpace* memory, TAddr& value);

// The work a walk may do. Every call-frame instruction run, every operation
// of an expression read and every frame counts one: a table with long FDEs
// and a deep stack returning into them would otherwise keep a walk busy for
// seconds, as each frame's row is found by running its FDE from the start.
// Once the limit is passed the work stops where it is (Spent is then
// Limit + 1, never more).
struct TCallFrameWork {
  static constexpr uint64_t kDefaultLimit = 4'000'000;
  uint64_t Limit = kDefaultLimit;
  uint64_t Spent = 0;
  bool Exhausted() const { return Spent > Limit; }
  // Counts one; false once the limit is passed.
  bool Spend() {
    if (Spent > Limit) return false;
    return ++Spent <= Limit;
  }
};

// The .eh_frame of one module: its CIEs and an index of its FDEs sorted by
// address. The section's bytes are copied once; rows are computed on demand
// from the instructions.
class TEhFrameTable {
 public:
  struct TCie {
    uint32_t Offset = 0;  // of the record in the section
    uint8_t Version = 1;
    std::string Augmentation;
    uint32_t CodeAlign = 1;
    int32_t DataAlign = -4;
    uint8_t ReturnColumn = crEip;
    uint8_t FdeEncoding = 0;      // DW_EH_PE_absptr unless "R" says otherwise
    uint8_t LsdaEncoding = 0xFF;  // DW_EH_PE_omit unless "L"
    uint8_t PersonalityEncoding = 0xFF;
    TAddr Personality = 0;
    bool Augmented = false;       // "z": FDEs carry an augmentation length
    bool SignalFrame = false;     // "S"
    uint32_t Instructions = 0, InstructionsEnd = 0;  // section offsets
  };
  struct TFde {
    TAddr Begin = 0, End = 0;  // the pc range [Begin, End)
    uint32_t Offset = 0;       // of the record in the section
    uint32_t Cie = 0;          // index into Cies()
    TAddr Lsda = 0;
    uint32_t Instructions = 0, InstructionsEnd = 0;
  };
  // How much a table may hold.
  static constexpr uint32_t kMaxSectionSize = 64u << 20;
  static constexpr size_t kMaxRememberDepth = 64;

  // Reads the section [address, address + size) through memory and indexes
  // it. False (and an empty table) when the bytes cannot be read or the
  // first record is no CIE; damaged records later on end the index there.
  bool Load(const IAddressSpace& memory, TAddr address, uint32_t size, const TEhFrameBases& bases = {});
  // The same on bytes at hand (tests, fuzzing).
  bool Load(std::vector<uint8_t> bytes, TAddr address, const TEhFrameBases& bases = {},
            const IAddressSpace* memory = nullptr);

  // The FDE whose range holds pc, or null.
  const TFde* FindFde(TAddr pc) const;
  // The row that holds for pc; false when no FDE covers it, its
  // instructions are damaged or the work (when given) is spent first.
  bool RowAt(TAddr pc, TCfiRow& row, TCallFrameWork* work = nullptr) const;
  // Every row of one FDE in address order (each new location after which a
  // rule changed starts one); false when its instructions are damaged.
  bool Rows(const TFde& fde, std::vector<TCfiRow>& rows) const;

  const std::vector<TCie>& Cies() const { return CieList; }
  const std::vector<TFde>& Fdes() const { return FdeList; }
  TAddr Address() const { return SectionAddr; }
  // Records that could not be read (the index stops at the first of them).
  bool Damaged() const { return DamagedRecords; }

 private:
  // Runs the CIE's initial and the FDE's instructions up to pc (all of them
  // with rows != null, which then receives every row), each charged to work
  // when given.
  bool Execute(const TFde& fde, TAddr pc, TCfiRow& row, std::vector<TCfiRow>* rows, TCallFrameWork* work) const;
  bool ParseCie(uint32_t offset, uint32_t end, TCie& cie) const;

  std::vector<uint8_t> Bytes;
  TAddr SectionAddr = 0;
  TEhFrameBases Bases;
  std::vector<TCie> CieList;
  std::vector<TFde> FdeList;  // sorted by Begin
  bool DamagedRecords = false;
};

// Where a module's .eh_frame lies in its loaded image: the section named
// ".eh_frame" (cut to ".eh_fram" in images without a string table), or,
// in images whose long section names point into the string table of the
// file (not loaded), the first kept read-only data section named "/n"
// whose first record reads as a CIE. False when the module has none.
bool FindEhFrameSection(const IAddressSpace& memory, TAddr base, TAddr& address, uint32_t& size);

// The tables of the modules of one address space, read on first use and
// kept (a module without tables is remembered as such).
class TCallFrameTables {
 public:
  // The table of the module whose image begins at base; null when none.
  const TEhFrameTable* TableOf(const IAddressSpace& memory, TAddr base);
  // The table whose FDEs cover pc (looked up through the allocation base
  // of pc's memory), or null.
  const TEhFrameTable* TableFor(const IAddressSpace& memory, TAddr pc);
  void Clear() { Tables.clear(); }
  size_t Count() const { return Tables.size(); }

 private:
  // A module unloaded and another loaded at its base must not keep the
  // first one's table: each table remembers whose image it was read from
  // (the header's time stamp, image size and checksum).
  struct TEntry {
    uint32_t identity[3] = {};
    std::unique_ptr<TEhFrameTable> table;  // null: the module has none
  };
  std::unordered_map<TAddr, TEntry> Tables;
};

// The registers of one frame as far as they are known.
struct TCallFrameRegisters {
  uint32_t Value[kCfiColumns] = {};
  uint16_t Known = 0;  // bit n: Value[n] is known
  bool Has(unsigned r) const { return r < kCfiColumns && (Known >> r & 1); }
  void Set(unsigned r, uint32_t v) {
    Value[r] = v;
    Known = uint16_t(Known | 1u << r);
  }
  void Forget(unsigned r) { Known = uint16_t(Known & ~(1u << r)); }
  // The registers of a thread's context: instruction and stack pointer, the
  // frame pointer and the callee-saved ones.
  static TCallFrameRegisters Of(uint32_t eip, uint32_t esp, uint32_t ebp, uint32_t ebx, uint32_t esi, uint32_t edi);
};

// One step outwards: from the registers of a frame whose code is at pc (the
// row given) to those of its caller (Eip the return address, Esp the CFA).
// raSlot receives where the return address was read. False when the rules
// need a register that is not known, a memory read fails, or the return
// address is undefined.
bool UnwindCallFrame(const IAddressSpace& memory, const TCfiRow& row, TCallFrameRegisters& regs, TAddr& raSlot);

// A frame the tables gave exactly: its callee's frame occupies the stack
// from CalleeEsp up to RaSlot, where the return address into it lies.
struct TExactFrame {
  TAddr CalleeEsp = 0;
  TAddr RaSlot = 0;
  TAddr ReturnAddr = 0;
  // The first frame of a walk that went on above frames the tables do not
  // cover: the slots between it and the frames below are not decided.
  bool Resumed = false;
};

// Walks outwards from the registers of the innermost frame as long as the
// tables cover the code of each frame: at most maxFrames steps, the stack
// pointer rising inside [stackBottom, stackTop) at every step. The judge
// decides whether a return address is taken; the first one it refuses ends
// the walk. The first frame's row is looked up at its Eip (the instruction
// to run, or with firstAfterCall the one before a return address), every
// caller's at its return address - 1 (the call). A first
// frame that no table covers but that stands on a return instruction (a
// thread held in a system call stub) has its return address on top of the
// stack. last (when given) receives the registers of the frame where the
// walk ended. The walk's work is charged to work (when given, else to a
// budget of the default limit); it ends, keeping the frames found, once
// that is spent. A return address met again (recursion) reuses its row.
std::vector<TExactFrame> WalkCallFrames(const IAddressSpace& memory, TCallFrameTables& tables,
                                        const TCallFrameRegisters& start, TAddr stackBottom, TAddr stackTop,
                                        const std::function<bool(TAddr returnAddr)>& judge, size_t maxFrames = 4096,
                                        TCallFrameRegisters* last = nullptr, bool firstAfterCall = false,
                                        TCallFrameWork* work = nullptr);

// The stack slots a walk decided: each return-address slot it found holds a
// frame; every other slot from the innermost frame's stack pointer up to
// the outermost of them holds none. Slots outside that range are open, as
// are those between the frames of walks that went on (Resumed) and the
// frames below them.
class TExactStackSlots {
 public:
  enum TKind { esOpen, esFrame, esNoFrame };
  TExactStackSlots() = default;
  explicit TExactStackSlots(const std::vector<TExactFrame>& frames);
  TKind At(TAddr slot) const;
  size_t Frames() const { return RaSlots.size(); }
  // The outermost return-address slot decided, 0 when none.
  TAddr Top() const { return RaSlots.empty() ? 0 : RaSlots.back(); }

 private:
  std::vector<TAddr> RaSlots;  // ascending
  struct TSpan {
    TAddr Low = 0, High = 0;  // [Low, High]: from a walk's first stack pointer to its last return-address slot
  };
  std::vector<TSpan> Spans;  // ascending
};
