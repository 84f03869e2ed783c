/*
 * Turns decoded 32-bit x86 instructions into Intel-syntax text and lists a whole parsed function.
 * DecodeInstr fills a TDecodeContext; Mnemonic, ModRmOperands and Immediate format it; Disassemble
 * joins them into one line, with a comment naming branch targets or nearby data through a TNamer.
 * ListFunction runs ParseFunction and orders the code areas by address. It renders case tables,
 * exception handler tables and code into TLine records, then adds source line numbers. Finally it
 * cuts the listing to maxLines around the crash line. A TNamer caches module exports and file
 * names for one listing only.
 */
#include "faxor/analysis/disassembly.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "faxor/analysis/x86_tables.h"
#include "support/text.h"

// ListFunction returns this as the listing text, together with true, when its code areas cannot be
// put into address order.
const char* const kListingInternalError =
    "Internal error in ParseFunction while composing the disassembling string...  :-(";

namespace {

const char* const kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const kSegments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
const char* const kConditions[16] = {"o", "no", "b", "nb", "z", "nz", "be", "a",
                                     "s", "ns", "p", "np", "l", "ge", "le", "g"};
const char* const kSeparator = "; ---------------------------------------------------------";

// Fixed 8 lower-case hexadecimal digits (addresses at the start of a line).
std::string Hex8(uint32_t v) { return HexTextA(v, 8, '0').substr(1); }

// Numbers up to 9 in decimal, larger ones as "$" + hexadecimal digits.
std::string UnsignedText(uint32_t v) { return v > 9 ? HexTextA(v) : DecTextA(v); }

// Negation goes through unsigned arithmetic, so INT32_MIN needs no signed overflow. plus adds '+'
// only to positive values: -8 gives "-8", 8 with plus gives "+8", and 0 gives "0".
std::string SignedText(int32_t v, bool plus) {
  const std::string sign = v < 0 ? "-" : (plus && v > 0 ? "+" : "");
  return sign + UnsignedText(v < 0 ? 0u - uint32_t(v) : uint32_t(v));
}

void PadTo(std::string& s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
}

// The mnemonic; operand tells whether the ModR/M operands are written.
std::string Mnemonic(const TDecodeContext& c, bool& operand) {
  // Defaults to writing the operands. Only an entry in the ModR/M form table can turn them off.
  operand = true;
  if (c.TwoByte && c.Opcode == 0x0F) {
    // The immediate byte holds the 3DNow! opcode. An unknown one gives an empty mnemonic.
    const char* name = Name3DNow(uint8_t(c.Imm));
    return name ? name : std::string();
  }
  if (c.TwoByte && c.Opcode == 0x0B) return "ud2";
  if (c.TwoByte && c.Opcode == 0xB9) return "ud1";
  if (c.TwoByte && c.Opcode == 0xFF) return "ud0";
  // Two-byte opcodes with ModR/M first try the form table, keyed by opcode, mandatory prefix,
  // register-or-memory and both fields. The generic mnemonic table applies only when that table
  // has no entry.
  if (c.TwoByte && c.HasModRm) {
    const TFormName* form = ModRmFormName(c.Opcode, c.MandatoryPrefix, !c.MemOperand, c.RegField, c.RmField);
    if (form) {
      operand = form->Operand;
      return form->Name;
    }
  }
  if (!c.TwoByte && c.Opcode == 0x90 && c.MandatoryPrefix == 0xF3) return "pause";
  if (!c.TwoByte && c.Opcode == 0xE3 && c.AddressSizePrefix) return "jcxz";
  // Index 0 in the mnemonic table means the instruction has no name.
  if (c.Mnemonic == 0) return {};
  std::string s = kMnemonics[c.Mnemonic];
  // %cc takes its condition from the opcode's low four bits, so 0x74 gives "z". %seg takes its
  // segment from bits 3 to 5.
  ReplaceText(s, "%cc", kConditions[c.Opcode & 15]);
  ReplaceText(s, "%seg", kSegments[(c.Opcode >> 3) & 7]);
  // The forms of a 0x0F opcode follow its mandatory prefix; those of a
  // one-byte opcode (cwde/cbw, movsd/movsw) the operand size.
  const uint8_t prefix = c.TwoByte ? c.MandatoryPrefix : c.OperandSizePrefix ? 0x66 : 0;
  if (s.find('/') != std::string::npos) {
    // Items: plain / 66 prefix / F2 prefix / F3 prefix; a missing or empty one means plain.
    const int pick = prefix == 0x66 ? 2 : prefix == 0xF2 ? 3 : prefix == 0xF3 ? 4 : 1;
    std::string item = ItemOf(s, pick, '/');
    s = item.empty() ? ItemOf(s, 1, '/') : std::move(item);
  }
  if (s.find('|') != std::string::npos) {
    // Items by reg field; with 16 of them the last 8 are for register operands.
    const bool byRegister = ItemCount(s, '|') >= 9 && !c.MemOperand;
    s = ItemOf(s, int(c.RegField) + (byRegister ? 9 : 1), '|');
    // A chosen item that contains '-' is narrowed further by the rm field.
    if (byRegister && s.find('-') != std::string::npos) s = ItemOf(s, int(c.RmField) + 1, '-');
  }
  const size_t colon = s.find(':');
  // The part before the colon is the register form and the part after it the memory form.
  if (colon != std::string::npos) s = c.MemOperand ? s.substr(colon + 1) : s.substr(0, colon);
  // S: single (none, F3) or double (66, F2); P: packed (none, 66) or scalar (F2, F3).
  ReplaceText(s, "S", prefix == 0x66 || prefix == 0xF2 ? "d" : "s");
  ReplaceText(s, "P", prefix == 0xF2 || prefix == 0xF3 ? "s" : "p");
  // FPU escape opcodes D8 to DF get their 'f' added here, so their table names leave it out.
  if (!c.TwoByte && c.Opcode >= 0xD8 && c.Opcode <= 0xDF && !s.empty()) s = "f" + s;
  return s;
}

std::string FpuRegister(unsigned n) { return n == 0 ? "st" : "st(" + std::to_string(n) + ")"; }

const char* SizeKeyword(unsigned size) {
  switch (size) {
    case 1: return "byte";
    case 2: return "word";
    case 4: return "dword";
    case 8: return "qword";
    case 10: return "tbyte";
    case 16: return "oword";
    default: return "";
  }
}

// The operands of an instruction with a ModR/M byte: register and r/m.
void ModRmOperands(const TDecodeContext& c, std::string& reg, std::string& rm) {
  const uint16_t f = c.Flags;
  unsigned kind = FlagRegKind(f);
  unsigned rmClass = FlagModRmClass(f);
  const unsigned originalKind = kind;
  // An operand-size prefix turns a register that follows it into 16-bit. It turns an MMX-sized
  // operand (rm class 5 and up, or kind above 4) into xmm instead: with 66, kind 5 becomes 7.
  if (c.OperandSizePrefix && FlagRegSizeFollowsPrefix(f)) kind = rmClass >= 5 || kind > 4 ? 7 : 2;
  // rm classes 2 to 7 map to 1, 2, 4, 8, 10 and 16 bytes. Class 1 gives size 0, which names a
  // 32-bit register in register form.
  unsigned rmSize = rmClass == 2 ? 1 : rmClass == 3 ? 2 : rmClass == 4 ? 4 : rmClass == 5 ? 8
                    : rmClass == 6 ? 10 : rmClass == 7 ? 16 : 0;
  // Tested against originalKind, so the kind change above does not feed into the r/m size.
  if (c.OperandSizePrefix && FlagRmSizeFollowsPrefix(f)) rmSize = rmClass >= 5 || originalKind > 4 ? 16 : 2;
  // F2/F3 forms change sizes. In 2A/2C/2D, an MMX-sized operand becomes a dword, otherwise the
  // register becomes a 32-bit one. 6F/70/7E/7F become xmm with a 16-byte r/m. D6 switches one side
  // to xmm.
  if (c.TwoByte && (c.MandatoryPrefix == 0xF2 || c.MandatoryPrefix == 0xF3)) {
    switch (c.Opcode) {
      case 0x2A: case 0x2C: case 0x2D:
        if (rmClass == 5) rmSize = 4;
        else kind = 4;
        break;
      case 0x6F: case 0x70: case 0x7E: case 0x7F:
        kind = 7;
        rmSize = 16;
        break;
      case 0xD6:
        if (c.MandatoryPrefix == 0xF3) rmSize = 16;
        if (c.MandatoryPrefix == 0xF2) kind = 7;
        break;
      default: break;
    }
  }
  const unsigned r = c.RegField;
  switch (kind) {
    case 1: reg = kReg8[r]; break;
    case 2: reg = kReg16[r]; break;
    case 3:
      if (!c.TwoByte) reg = kSegments[r];
      else reg = ((c.Opcode & 1) ? "dr" : "cr") + std::to_string(r);
      break;
    case 4: reg = kReg32[r]; break;
    case 5: reg = "mm" + std::to_string(r); break;
    case 6: reg = "st"; break;
    case 7: reg = "xmm" + std::to_string(r); break;
    default: break;
  }
  if (rmClass == 0) return;
  const bool fpu = !c.TwoByte && c.Opcode >= 0xD8 && c.Opcode <= 0xDF;
  // 0F C7: the register forms (rdrand, rdseed, rdpid) name a general
  // register; of the memory forms the xsave rows (/3 .. /5) have no size.
  const bool group9 = c.TwoByte && c.Opcode == 0xC7;
  // In register form, FPU escapes name st(n), group 9 names a general register, and any other
  // operand takes its register family from rmSize.
  if (!c.MemOperand) {
    const unsigned n = c.RmField;
    if (fpu) rm = FpuRegister(n);
    else if (group9) rm = c.OperandSizePrefix ? kReg16[n] : kReg32[n];
    else if (rmSize == 1) rm = kReg8[n];
    else if (rmSize == 2) rm = kReg16[n];
    else if (rmSize == 8) rm = "mm" + std::to_string(n);
    else if (rmSize == 16) rm = "xmm" + std::to_string(n);
    else rm = kReg32[n];
    return;
  }
  // An address-size prefix switches the base and index names to 16-bit.
  const char* const* names = c.AddressSizePrefix ? kReg16 : kReg32;
  std::string inner;
  if (c.Base >= 0) inner += names[c.Base];
  if (c.Index >= 0) {
    inner += "+";
    inner += names[c.Index];
    if (c.Scale > 1) inner += "*" + std::to_string(c.Scale);
  }
  // Without base or index, the address is the absolute DispZ. Otherwise a nonzero displacement is
  // appended with its sign, so base ebp with displacement -8 gives ebp-8.
  if (c.Base < 0 && c.Index < 0) inner = UnsignedText(c.DispZ);
  else if (c.DispSize && c.Disp != 0) inner += SignedText(c.Disp, true);
  // An index with no base leaves a leading '+', which is removed here: "+esi*4" becomes "esi*4".
  if (!inner.empty() && inner[0] == '+') inner.erase(0, 1);
  if (FlagSizeKeyword(f) && !(group9 && c.RegField >= 3 && c.RegField <= 5))
    rm = std::string(SizeKeyword(rmSize)) + " ptr ";
  // Segment is the kSegments index plus one, with 0 meaning no override.
  if (c.Segment) rm += std::string(kSegments[c.Segment - 1]) + ":";
  rm += "[" + inner + "]";
}

// Reads a little-endian value of size bytes from the decoded bytes.
uint32_t BytesValue(const TDecodeContext& c, unsigned offset, unsigned size) {
  uint32_t v = 0;
  // Bytes beyond the decoded length read as 0.
  for (unsigned i = 0; i < size && offset + i < c.Len; ++i) v |= uint32_t(c.Bytes[offset + i]) << (8 * i);
  return v;
}

std::string Immediate(const TDecodeContext& c, const TInstrInfo& info) {
  if (c.ImmSize == 0) return {};
  const uint16_t instr = info.Instr;
  // The immediate's offset within the instruction bytes, used by BytesValue.
  const unsigned offset = c.ImmAddr - info.Start;
  // The immediate of 0F 0F is the 3DNow! opcode, which is already part of the mnemonic.
  if (instr == 0x0F0F) return {};
  // aam and aad with base 10 show no operand.
  if ((instr == 0xD4 || instr == 0xD5) && c.Imm == 10) return {};
  if (FlagRelative(c.Flags))
    return SignedText(c.Imm, true) + " (" + HexTextA(info.NextInstr + uint32_t(c.Imm)) + ")";
  // imul and group-1 immediates are shown signed, but without a '+'.
  if (instr == 0x69 || instr == 0x6B || (instr >= 0x80 && instr <= 0x83)) return SignedText(c.Imm, false);
  // A pushed immediate is shown at the operand size; with 66, only its low 16 bits.
  if (instr == 0x6A) return UnsignedText(c.OperandSizePrefix ? uint16_t(c.Imm) : uint32_t(c.Imm));
  // enter shows its 16-bit frame size, then its 8-bit nesting level.
  if (instr == 0xC8) return UnsignedText(BytesValue(c, offset, 2)) + ", " + UnsignedText(BytesValue(c, offset + 2, 1));
  // A far call or jump stores the offset at operand size, followed by a 16-bit selector. A zero
  // selector is not shown.
  if (instr == 0x9A || instr == 0xEA) {
    const uint32_t target = BytesValue(c, offset, c.OperandSize);
    const uint32_t segment = BytesValue(c, offset + c.OperandSize, 2);
    return segment ? HexTextA(segment) + ":" + HexTextA(target) : HexTextA(target);
  }
  const uint32_t value = c.ImmSize == 1 ? uint8_t(c.Imm) : c.ImmSize == 2 ? uint16_t(c.Imm) : uint32_t(c.Imm);
  // Without ModR/M, a size keyword marks a direct-address form, whose immediate is shown as an
  // address in brackets.
  if (FlagSizeKeyword(c.Flags) && !c.HasModRm) {
    std::string s = c.Segment ? std::string(kSegments[c.Segment - 1]) + ":" : std::string();
    return s + "[" + UnsignedText(value) + "]";
  }
  return UnsignedText(value);
}

// Names of addresses for comments and labels. Each module's export table
// is read once per listing.
class TNamer {
 public:
  // memory and symbols must outlive the namer, and Modules reads through the same memory.
  TNamer(const IAddressSpace& memory, const ISymbolLookup* symbols)
      : Memory(memory), Symbols(symbols), Modules(memory) {}

  // The export or symbol name of addr, with the module's file name when it
  // is not the program's own; a jump thunk is named after its target.
  std::string NameOf(TAddr addr, bool followThunk = true) const {
    const TModule* module = Modules.ModuleOf(addr);
    std::string name;
    if (module) {
      // Exports are tried first. The symbol lookup is asked only when the address is not exported.
      const auto e = module->Exports.find(addr);
      if (e != module->Exports.end()) name = e->second;
    }
    if (name.empty() && Symbols) name = Symbols->ProcNameOfAddress(addr);
    if (name.empty()) {
      // Only an address inside a known module is followed as a thunk, and only one hop, because
      // the recursive call passes followThunk false.
      if (!followThunk || !module) return {};
      TInstrInfo thunk;
      DecodeInstr(Memory, addr, thunk);
      // A thunk that jumps to 0 or to itself gives no name.
      if (!thunk.IsValid || !thunk.Jump || thunk.Target == 0 || thunk.Target == addr) return {};
      return NameOf(thunk.Target, false);
    }
    const TAddr main = Symbols ? Symbols->MainModule() : 0;
    // Names from a module other than the main one get the file name appended, for example "Sleep
    // (kernel32.dll)". Names that already contain '(' are left as they are.
    if (module && module->Base != main && name.find('(') == std::string::npos) {
      const std::string& file = FileNameOf(module->Base);
      if (!file.empty()) name += " (" + file + ")";
    }
    return name;
  }

 private:
  using TModule = TModuleExports::TModule;

  // The file name (without directory) of the module at base.
  const std::string& FileNameOf(TAddr base) const {
    // Cached per base. An empty result is cached too, so a failed lookup is not repeated within
    // the listing.
    auto found = FileNames.find(base);
    if (found == FileNames.end()) {
      std::string file = Symbols ? Symbols->ModuleFileName(base) : std::string();
      if (file.empty()) file = ExportedModuleName(Memory, base);
      const size_t slash = file.find_last_of("\\/");
      found = FileNames.emplace(base, slash == std::string::npos ? file : file.substr(slash + 1)).first;
    }
    return found->second;
  }

 public:
  // The comment for data at a: a procedure name or quoted text, else "".
  std::string DataComment(TAddr code, TAddr a, bool deref) const {
    // Only addresses inside the image of the module that holds code count, and they need 100 bytes
    // to spare before the image's end.
    const TModule* module = Modules.ModuleOf(code);
    if (!module) return {};
    const TAddr base = module->Base;
    const uint64_t end = uint64_t(base) + module->Headers.SizeOfImage();
    if (a < base || a + uint64_t(100) > end) return {};
    uint32_t v;
    // With deref, a dword at a that itself points into the image replaces a. A pointer to a string
    // or procedure is then named after what it points to.
    if (deref && ReadDword(Memory, a, v) && v > base && v + uint64_t(100) <= end) a = v;
    const std::string name = NameOf(a, false);
    if (!name.empty()) return name;
    char text[100];
    size_t n = 0;
    for (; n < sizeof text; ++n) {
      uint8_t b;
      // Text ends at a NUL, a line feed, a form feed or after 100 bytes. Any other control byte,
      // such as tab, rejects the text.
      if (!ReadByte(Memory, a + TAddr(n), b) || b == 0 || b == 0x0A || b == 0x0C) break;
      if (b < 0x20) return {};
      text[n] = char(b);
    }
    // Bytes are classed as letters, digits and space; common punctuation; other printable ASCII up
    // to ']'; and everything else, including bytes from '^' up to '~' that are not letters, and
    // all bytes of 0x80 and above.
    unsigned alnum = 0, punct = 0, other = 0, high = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = uint8_t(text[i]);
      if (b == ' ' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) ++alnum;
      else if (b == ',' || b == '.' || b == ':' || b == '\\') ++punct;
      else if (b >= '!' && b <= ']') ++other;
      else ++high;
    }
    const unsigned m = alnum + punct / 2;
    // "Hello, world" has n=12, alnum 11, punct 1 and m=11. It passes because 5<22, 0<11 and 0<11.
    // Text shorter than four bytes never passes.
    if (n >= 4 && punct * 5 < alnum * 2 && other * 8 < m && high * 10 < m + other / 4)
      return "'" + std::string(text, n) + "'";
    return {};
  }

 private:
  const IAddressSpace& Memory;
  const ISymbolLookup* Symbols;
  TModuleExports Modules;
  // Mutable so that the const naming methods can fill the cache.
  mutable std::map<TAddr, std::string> FileNames;
};

// One instruction; context receives the decoding details.
void Disassemble(const IAddressSpace& memory, TAddr code, std::string& text, TRegisterState* registers,
                 bool useRegisters, TInstrInfo& info, const TNamer& namer, TDecodeContext& c) {
  text.clear();
  DecodeInstr(memory, code, registers, useRegisters, info, &c);
  // Address 0, or no decoded byte, leaves the text empty. ListFunction treats that as the end of
  // an area.
  if (code == 0 || c.Len == 0) return;
  // Undecodable bytes become one "db" line each, joined by CRLF, each line with its own address.
  if (!info.IsValid) {
    for (unsigned i = 0; i < c.Len; ++i) {
      if (i) text += "\r\n";
      text += Hex8(code + i) + "   db " + HexTextA(c.Bytes[i], 2, '0');
    }
    return;
  }
  text = Hex8(code) + "   ";
  if (c.Lock) text += "lock ";
  // Of F2 and F3 the last counts; F3 90 is pause.
  if (!c.TwoByte && c.MandatoryPrefix == 0xF2) text += "repne ";
  else if (!c.TwoByte && c.MandatoryPrefix == 0xF3 && c.Opcode != 0x90) text += "rep ";
  bool modRmOperands;
  text += Mnemonic(c, modRmOperands);

  std::vector<std::string> operands;
  std::string first, second;
  if (c.HasModRm) {
    // Written only when the form allows operands and the flags give a register or an r/m operand.
    if (modRmOperands && (FlagModRmClass(c.Flags) != 0 || FlagRegKind(c.Flags) != 0)) ModRmOperands(c, first, second);
  } else {
    const bool word = c.OperandSizePrefix && FlagRegSizeFollowsPrefix(c.Flags);
    const unsigned low = c.Opcode & 7;
    // Without ModR/M, the flags give the register kind and the opcode's low three bits give its
    // number: opcode 0x53 with kind 5 gives ebx. Kind 7 is the accumulator paired with dx.
    switch (FlagRegKind(c.Flags)) {
      case 1: first = "al"; break;
      case 2: first = word ? "ax" : "eax"; break;
      case 4: first = kReg8[low]; break;
      case 5: first = word ? kReg16[low] : kReg32[low]; break;
      case 6:
        first = word ? "ax" : "eax";
        second = word ? kReg16[low] : kReg32[low];
        break;
      case 7:
        first = (c.Opcode & 1) ? (word ? "ax" : "eax") : "al";
        second = "dx";
        break;
      default: break;
    }
  }
  std::string immediate = Immediate(c, info);
  // Empty parts are dropped, so the rest keep the order first, second, immediate.
  for (std::string* s : {&first, &second, &immediate})
    if (!s->empty()) operands.push_back(std::move(*s));
  // Swapped forms: the two first operands change places, whichever they are.
  if (FlagSwapped(c.Flags) && operands.size() >= 2) std::swap(operands[0], operands[1]);
  // Shifts by one or by cl, and shld/shrd, get their implied count operand last.
  if (!c.TwoByte && (c.Opcode == 0xD0 || c.Opcode == 0xD1)) operands.push_back("1");
  if ((!c.TwoByte && (c.Opcode == 0xD2 || c.Opcode == 0xD3)) || (c.TwoByte && (c.Opcode == 0xA5 || c.Opcode == 0xAD)))
    operands.push_back("cl");
  if (!operands.empty()) {
    // Operands start at column 19, always at least one space after the mnemonic.
    PadTo(text, 19);
    if (text.back() != ' ') text += ' ';
    for (size_t i = 0; i < operands.size(); ++i) text += (i ? ", " : "") + operands[i];
  }

  std::string comment;
  // Branches with a known target are commented with its name. Otherwise a 4-byte displacement,
  // then a 4-byte immediate, is tried as a data address. Relative forms with no target get no
  // comment.
  if ((info.Call || info.Jump) && info.Target != 0) {
    comment = namer.NameOf(info.Target);
  } else if (!FlagRelative(c.Flags)) {
    std::string data;
    // The displacement may hold a pointer, so it is dereferenced. An immediate is dereferenced
    // only in the direct-address form.
    if (c.HasModRm && c.MemOperand && c.DispSize == 4) data = namer.DataComment(code, c.DispZ, true);
    if (data.empty() && c.ImmSize == 4)
      data = namer.DataComment(code, uint32_t(c.Imm), FlagSizeKeyword(c.Flags) && !c.HasModRm);
    comment = data;
  }
  if (!comment.empty()) {
    // Comments start after column 40.
    PadTo(text, 40);
    text += "  ; " + comment;
  }
}

// One listing line. Addr drives the line-number lookup, and Crash marks the line the cut is
// centred on.
struct TLine {
  std::string Text;
  TAddr Addr = 0;
  bool Crash = false;
};

}  // namespace

void DisassembleInstr(const IAddressSpace& memory, TAddr code, std::string& text, TRegisterState* registers,
                      bool useRegisters, TInstrInfo& info, const ISymbolLookup* symbols) {
  TDecodeContext c;
  // A fresh namer per call, so module exports are read again for every instruction listed this
  // way.
  const TNamer namer(memory, symbols);
  Disassemble(memory, code, text, registers, useRegisters, info, namer, c);
}

bool ListFunction(const IAddressSpace& memory, TAddr function, std::string& text, TAddr crashAddr,
                  TFunctionInfo& info, bool autoDelimiters, int maxLines, const ISymbolLookup* symbols,
                  const TRuntimeRoutines* routines) {
  text.clear();
  // When no routines are given, DefaultRuntimeRoutines() supplies the exception helper addresses.
  const TRuntimeRoutines& runtime = routines ? *routines : DefaultRuntimeRoutines();
  // A function that cannot be parsed leaves the text empty and returns false.
  if (!ParseFunction(memory, function, info, &runtime)) return false;
  TNamer namer(memory, symbols);
  const std::string entryName = namer.NameOf(function, false);
  // The entry uses its export or symbol name, without following a thunk, and otherwise sub_ with
  // its address.
  const std::string functionName = entryName.empty() ? "sub_" + Hex8(function) : "public " + entryName;

  unsigned width = 0;
  if (symbols) {
    uint32_t line = symbols->LineOfAddress(info.CodeBegin + uint32_t(info.CodeLen) - 1);
    if (line == 0) line = 10 * symbols->LineOfAddress(crashAddr);
    if (line) width = unsigned(DecTextA(line).size());
  }

  // Areas in address order.
  std::vector<const TCodeArea*> order;
  {
    const auto& areas = info.CodeAreas;
    uint64_t next = 0;
    // Each pass picks the lowest area starting after the previous one's end. Overlapping or
    // duplicate areas therefore leave no pick and produce the internal-error text.
    while (order.size() < areas.size()) {
      const TCodeArea* best = nullptr;
      for (const TCodeArea& a : areas)
        if (a.AreaBegin >= next && (!best || a.AreaBegin < best->AreaBegin)) best = &a;
      if (!best) {
        text = kListingInternalError;
        return true;
      }
      order.push_back(best);
      // uint64_t keeps an area ending at 0xFFFFFFFF from wrapping next back to 0.
      next = uint64_t(best->AreaEnd) + 1;
    }
  }
  auto labelOf = [&](TAddr target) -> std::string {
    // Branches to the entry reuse its name; any other target gets a loc_ label.
    if (target == function) return entryName.empty() ? "sub_" + Hex8(function) : entryName;
    return "loc_" + Hex8(target);
  };
  // Only targets that start a code area get labels in branch operands. Case-table and
  // handler-table areas are excluded.
  auto startsArea = [&](TAddr target) {
    return std::any_of(info.CodeAreas.begin(), info.CodeAreas.end(), [&](const TCodeArea& a) {
      return a.AreaBegin == target && !a.CaseBlock && !a.OnExceptBlock;
    });
  };

  // Handlers named by a table get labels like branch targets.
  std::set<TAddr> tableTargets;
  // A handler table is a dword count, then a class dword and a handler dword per entry, starting
  // at offset 4. The bound 8i+12 keeps each handler read inside the area. Handlers found here get
  // labels like called areas.
  for (const TCodeArea& a : info.CodeAreas) {
    if (!a.OnExceptBlock) continue;
    uint32_t count = 0, handler = 0;
    ReadDword(memory, a.AreaBegin, count);
    for (uint32_t i = 0; i < count && 8 * i + 12 <= a.AreaEnd - a.AreaBegin + 1; ++i)
      if (ReadDword(memory, a.AreaBegin + 8 + 8 * i, handler)) tableTargets.insert(handler);
  }

  std::vector<TLine> lines;
  auto add = [&](std::string s, TAddr addr, bool crash = false) { lines.push_back({std::move(s), addr, crash}); };
  // A separator is an address-only line, a rule, and another address-only line.
  auto separate = [&](TAddr addr) {
    add(Hex8(addr), addr);
    add(Hex8(addr) + " " + kSeparator, addr);
    add(Hex8(addr), addr);
  };
  bool afterCode = false;   // an instruction was listed
  bool separated = false;   // the last lines already end with a separator
  for (size_t k = 0; k < order.size(); ++k) {
    const TCodeArea& area = *order[k];
    const bool last = k + 1 == order.size();
    if (area.CaseBlock) {
      if (autoDelimiters && !separated) {
        if (afterCode) separate(area.AreaBegin);
        else add(Hex8(area.AreaBegin), area.AreaBegin);
      }
      // at + 3 <= AreaEnd keeps each dword inside the area. An area from 100h to 10Bh gives
      // entries at 100h, 104h and 108h, and a trailing partial dword is not listed.
      for (TAddr at = area.AreaBegin; at + 3 <= area.AreaEnd; at += 4) {
        uint32_t target = 0;
        ReadDword(memory, at, target);
        std::string line = Hex8(at) + "  dd loc_" + Hex8(target);
        if (at == area.AreaBegin) {
          PadTo(line, 31);
          line += "  ; case jump table";
        }
        add(line, at);
      }
      if (autoDelimiters && !last) separate(area.AreaEnd + 1);
      separated = autoDelimiters && !last;
      continue;
    }
    if (area.OnExceptBlock) {
      uint32_t count = 0;
      ReadDword(memory, area.AreaBegin, count);
      // The count is capped by the entries that fit: an area of 20 bytes allows 2, whatever the
      // stored count says.
      count = std::min<uint32_t>(count, (area.AreaEnd - area.AreaBegin + 1) / 8);
      std::vector<std::pair<std::string, uint32_t>> entries;
      size_t longest = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t cls = 0, handler = 0;
        ReadDword(memory, area.AreaBegin + 4 + 8 * i, cls);
        ReadDword(memory, area.AreaBegin + 8 + 8 * i, handler);
        std::string name;
        // A zero class is the else entry. An unnamed class reads EUnknown, and names are padded to
        // the longest so the handlers line up.
        if (cls) {
          name = symbols ? symbols->ClassNameOfAddress(cls) : std::string();
          if (name.empty()) name = "EUnknown";
          longest = std::max(longest, name.size());
        }
        entries.push_back({cls ? name : std::string(), handler});
      }
      for (uint32_t i = 0; i < count; ++i) {
        const TAddr at = area.AreaBegin + 4 + 8 * i;
        std::string line = Hex8(at);
        if (!entries[i].first.empty()) {
          std::string name = entries[i].first;
          PadTo(name, longest);
          line += "  on " + name + " do";
        } else {
          line += "  else" + std::string(longest + 2, ' ');
        }
        add(line + " loc_" + Hex8(entries[i].second), at);
      }
      if (autoDelimiters && !last) separate(area.AreaEnd + 1);
      separated = autoDelimiters && !last;
      continue;
    }
    // Code.
    if (area.AreaBegin == function || (autoDelimiters && (area.CalledFrom || tableTargets.count(area.AreaBegin)))) {
      if (afterCode && !separated) add(Hex8(area.AreaBegin), area.AreaBegin);
      std::string label = Hex8(area.AreaBegin) + " " + (area.AreaBegin == function ? functionName : labelOf(area.AreaBegin)) + ":";
      if (area.AreaBegin == function) {
        PadTo(label, 31);
        label += "  ; function entry point";
      }
      add(label, area.AreaBegin);
    }
    // Each area starts from the register state ParseFunction recorded for it. The decoder updates
    // regs as the instructions follow.
    TRegisterState regs = area.Registers;
    separated = false;
    for (TAddr at = area.AreaBegin; at <= area.AreaEnd;) {
      std::string line;
      TInstrInfo instr;
      TDecodeContext c;
      Disassemble(memory, at, line, &regs, true, instr, namer, c);
      // Stops on an undecodable address, or when the next address does not advance, so the loop
      // cannot run forever.
      if (line.empty() || instr.NextInstr <= at) break;
      // A relative branch into a labelled area has its operand and comment replaced by the label.
      // The search from 11 skips the address and its gap to find the end of the mnemonic.
      if (instr.IsValid && instr.RelTarget && (instr.Call || instr.Jump) && startsArea(instr.Target)) {
        const size_t space = line.find(' ', 11);
        if (space != std::string::npos) line.erase(space);
        PadTo(line, 19);
        line += labelOf(instr.Target);
      }
      const bool crash = crashAddr >= at && crashAddr < instr.NextInstr;
      // Column 9, in the gap after the address, marks the crash instruction with '>'.
      if (crash && line.size() >= 10) line[9] = '>';
      // Multi-line (invalid bytes) output keeps each line's own address.
      size_t from = 0;
      TAddr lineAddr = at;
      for (;;) {
        const size_t eol = line.find("\r\n", from);
        add(line.substr(from, eol == std::string::npos ? std::string::npos : eol - from), lineAddr,
            crash && from == 0);
        if (eol == std::string::npos) break;
        from = eol + 2;
        ++lineAddr;
      }
      afterCode = true;
      // True while more instructions follow in this area or a later one, so nothing is added after
      // the very last instruction.
      const bool moreCode = instr.NextInstr <= area.AreaEnd || !last;
      if (autoDelimiters && moreCode && instr.IsValid) {
        const uint16_t op = instr.Instr;
        const bool toHandler = instr.Target != 0 && (instr.Target == runtime.AnyExceptionHandler ||
                                                     instr.Target == runtime.OnExceptionHandler ||
                                                     instr.Target == runtime.FinallyHandler);
        // Returns and unconditional jumps end a block with a separator. Other calls and
        // conditional jumps get only an address-only line.
        const bool ret = op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF;
        const bool jump = op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && instr.Jump);
        if (ret || jump) {
          // A jump into the runtime's exception helpers continues the frame's code.
          if (!toHandler) separate(instr.NextInstr);
          separated = !toHandler;
        } else if (instr.Call || instr.Jump) {
          add(Hex8(instr.NextInstr), instr.NextInstr);
          separated = true;
        } else {
          separated = false;
        }
      } else {
        separated = false;
      }
      at = instr.NextInstr;
    }
  }

  // Line numbers after the address.
  if (width) {
    // Line numbers go in at column 9, only where the line changes. Other lines get blanks of the
    // same width so the columns stay aligned. Address-only lines get the number appended.
    uint32_t previous = 0;
    for (TLine& l : lines) {
      const uint32_t line = symbols->LineOfAddress(l.Addr);
      if (line != 0 && line != previous) {
        const std::string digits = DecTextA(line, int(width), '0');
        if (l.Text.size() < 10) l.Text += " " + digits + " ";
        else l.Text.insert(9, digits + " ");
        previous = line;
      } else if (l.Text.size() > 9) {
        l.Text.insert(9, std::string(width + 1, ' '));
      }
    }
  }

  // The cut around the crash line.
  size_t begin = 0, end = lines.size();
  bool cutTop = false, cutBottom = false;
  if (maxLines > 0) {
    const size_t limit = size_t(maxLines);
    const auto crash = std::find_if(lines.begin(), lines.end(), [](const TLine& l) { return l.Crash; });
    if (crash != lines.end()) {
      const size_t before = size_t(crash - lines.begin());
      if (before > limit * 12 / 10) {
        begin = before > limit + 2 ? before - limit - 2 : 0;
        if (before - begin > limit * 12 / 10) begin = before - limit - 1;
        cutTop = begin > 0;
      }
      // Lines more than maxLines past the crash line are cut. Without a crash line, nothing is
      // cut.
      if (before + 1 + limit < lines.size()) {
        end = before + 1 + limit;
        cutBottom = true;
      }
    }
  }
  // Cut ends are marked with a [...] line. Lines are joined by CRLF, with none after the last one.
  if (cutTop) text = "[...]\r\n";
  for (size_t i = begin; i < end; ++i) {
    text += lines[i].Text;
    if (i + 1 < end) text += "\r\n";
  }
  if (cutBottom) text += "\r\n[...]";
  return true;
}
