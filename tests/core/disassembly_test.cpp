/*
 * Checks the 32-bit x86 disassembler on PE images built in memory by TTestModule. It covers
 * single-instruction text from DisassembleInstr and the comments it adds from symbols and data. It
 * also covers whole-function listings from ListFunction: labels, separators, crash marker, line
 * numbers, case and exception-handler tables, and the line limit. Code sits at the module's code
 * address, and a TJointSpace joins several images so addresses in another module resolve.
 * ISymbolLookup implementations supply line numbers, class names and the main module base, and one
 * test sets and clears the global disassembly hook.
 */
#include "faxor/analysis/disassembly.h"

#include <gtest/gtest.h>

#include <map>

#include "faxor/analysis/disassembly_hook.h"
#include "tests/core/pe_builder.h"

namespace {

// Loads one module whose code is the given bytes and renders only the instruction at its first
// code address, 0x401000 in every expected text. The instruction info is discarded.
std::string Disassemble(std::vector<uint8_t> bytes) {
  TTestModule module;
  module.Code = std::move(bytes);
  const TPeImageBuffer image = module.Load();
  std::string text;
  TInstrInfo info;
  DisassembleInstr(image, module.CodeAt(0), text, nullptr, false, info);
  return text;
}

TEST(DisassembleInstr, InstructionText) {
  // Each line is an 8-digit hex address, three blanks and the mnemonic padded to 8 columns, with
  // one blank after longer mnemonics. Values below 10 print in decimal and others as $hex, with a
  // sign for signed displacements and immediates. Relative jumps show the offset and the absolute
  // target: jz ends at 0x401002, so +8 reaches 0x40100a. Undecodable bytes become one db line
  // each, joined by CRLF, here all seven.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{0x8B, 0x45, 0xF0}, "00401000   mov     eax, [ebp-$10]"},
      {{0x8B, 0x45, 0x08}, "00401000   mov     eax, [ebp+8]"},
      {{0x8B, 0x04, 0x85, 0x00, 0x30, 0x60, 0x00}, "00401000   mov     eax, [eax*4+$603000]"},
      {{0x8B, 0x05, 0x00, 0x30, 0x60, 0x00}, "00401000   mov     eax, [$603000]"},
      {{0x89, 0x4C, 0x24, 0x04}, "00401000   mov     [esp+4], ecx"},
      {{0x67, 0x8B, 0x40, 0x02}, "00401000   mov     eax, [bx+si+2]"},
      {{0x74, 0x08}, "00401000   jz      +8 ($40100a)"},
      {{0x75, 0xF0}, "00401000   jnz     -$10 ($400ff2)"},
      {{0xD4, 0x0A}, "00401000   aam"},
      {{0xD4, 0x10}, "00401000   aam     $10"},
      {{0xF3, 0x0F, 0x2A, 0xC0}, "00401000   cvtsi2ss xmm0, eax"},
      {{0xF2, 0x0F, 0x59, 0x45, 0xF8}, "00401000   mulsd   xmm0, [ebp-8]"},
      {{0x66, 0x0F, 0x6F, 0x04, 0x24}, "00401000   movdqa  xmm0, [esp]"},
      {{0x0F, 0x0F, 0xC1, 0x9E}, "00401000   pfadd   mm0, mm1"},
      {{0x55}, "00401000   push    ebp"},
      {{0x66, 0x50}, "00401000   push    ax"},
      {{0x6A, 0xFF}, "00401000   push    $ffffffff"},
      {{0x83, 0xC4, 0x08}, "00401000   add     esp, 8"},
      {{0x83, 0xEC, 0x10}, "00401000   sub     esp, $10"},
      {{0x83, 0xC0, 0xF0}, "00401000   add     eax, -$10"},
      {{0xC7, 0x45, 0xFC, 0x00, 0x00, 0x00, 0x00}, "00401000   mov     dword ptr [ebp-4], 0"},
      {{0x80, 0x38, 0x41}, "00401000   cmp     byte ptr [eax], $41"},
      {{0xD9, 0xEE}, "00401000   fldz"},
      {{0xDD, 0x45, 0xF8}, "00401000   fld     qword ptr [ebp-8]"},
      {{0xDE, 0xC1}, "00401000   faddp   st(1), st"},
      {{0xD8, 0xC1}, "00401000   fadd    st, st(1)"},
      {{0xDF, 0xE0}, "00401000   fnstsw  ax"},
      {{0xF3, 0xA5}, "00401000   rep movsd"},
      {{0xC8, 0x10, 0x00, 0x01}, "00401000   enter   $10, 1"},
      {{0xD1, 0xE0}, "00401000   shl     eax, 1"},
      {{0xD3, 0xE8}, "00401000   shr     eax, cl"},
      {{0xA1, 0x78, 0x56, 0x34, 0x12}, "00401000   mov     eax, [$12345678]"},
      {{0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, "00401000   mov     eax, fs:[0]"},
      {{0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00}, "00401000   mov     fs:[0], esp"},
      {{0xEC}, "00401000   in      al, dx"},
      {{0xE6, 0x61}, "00401000   out     $61, al"},
      {{0x0F, 0xB6, 0x45, 0x08}, "00401000   movzx   eax, byte ptr [ebp+8]"},
      {{0x0F, 0x94, 0xC0}, "00401000   setz    al"},
      {{0x0F, 0x20, 0xC0}, "00401000   mov     eax, cr0"},
      {{0xF0, 0x0F, 0xB1, 0x0A}, "00401000   lock cmpxchg [edx], ecx"},
      {{0xC2, 0x08, 0x00}, "00401000   ret     8"},
      {{0xCD, 0x2E}, "00401000   int     $2e"},
      {{0x0F, 0x0B}, "00401000   ud2"},
      {{0x0F, 0x04, 0xC0, 1, 2, 3, 4},
       "00401000   db $0f\r\n00401001   db $04\r\n00401002   db $c0\r\n00401003   db $01\r\n"
       "00401004   db $02\r\n00401005   db $03\r\n00401006   db $04"},
  };
  // Each case loads a fresh module, so no state carries between instructions.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Disassemble(bytes), text);
}

// The rows of 0F 01, 0F AE and 0F C7 whose ModR/M byte or prefix picks the
// instruction: register forms without operands, memory forms without a size.
TEST(DisassembleInstr, SystemRowsPickedByModRmAndPrefix) {
  // 66 narrows the register of rdrand, F3 turns the rdseed row into rdpid, and cmpxchg8b is the
  // one memory form here that keeps its qword size.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{0x0F, 0xC7, 0xF0}, "00401000   rdrand  eax"},
      {{0x66, 0x0F, 0xC7, 0xF1}, "00401000   rdrand  cx"},
      {{0x0F, 0xC7, 0xF8}, "00401000   rdseed  eax"},
      {{0xF3, 0x0F, 0xC7, 0xF8}, "00401000   rdpid   eax"},
      {{0x0F, 0xC7, 0x08}, "00401000   cmpxchg8b qword ptr [eax]"},
      {{0x0F, 0xC7, 0x20}, "00401000   xsavec  [eax]"},
      {{0x0F, 0xC7, 0x28}, "00401000   xsaves  [eax]"},
      {{0x0F, 0xC7, 0x18}, "00401000   xrstors [eax]"},
      {{0x0F, 0x01, 0xD0}, "00401000   xgetbv"},
      {{0x0F, 0x01, 0xD1}, "00401000   xsetbv"},
      {{0x0F, 0x01, 0xF9}, "00401000   rdtscp"},
      {{0x0F, 0x01, 0xC8}, "00401000   monitor"},
      {{0x0F, 0x01, 0xD8}, "00401000   vmrun"},
      {{0x0F, 0x01, 0x10}, "00401000   lgdt    [eax]"},
      {{0x0F, 0x01, 0xE0}, "00401000   smsw    ax"},
      {{0x0F, 0xAE, 0x20}, "00401000   xsave   [eax]"},
      {{0x0F, 0xAE, 0x28}, "00401000   xrstor  [eax]"},
      {{0x0F, 0xAE, 0x30}, "00401000   xsaveopt [eax]"},
      {{0x0F, 0xAE, 0x38}, "00401000   clflush [eax]"},
      {{0x66, 0x0F, 0xAE, 0x38}, "00401000   clflushopt [eax]"},
      {{0x66, 0x0F, 0xAE, 0x30}, "00401000   clwb    [eax]"},
      {{0x0F, 0xAE, 0x00}, "00401000   fxsave  [eax]"},
      {{0x0F, 0xAE, 0xE8}, "00401000   lfence"},
      {{0x0F, 0xAE, 0xF0}, "00401000   mfence"},
      {{0x0F, 0xAE, 0xF8}, "00401000   sfence"},
      {{0xF3, 0x0F, 0x1E, 0xFB}, "00401000   endbr32"},
      {{0x0F, 0x1F, 0x40, 0x00}, "00401000   nop     dword ptr [eax]"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Disassemble(bytes), text);
}

// Names that the one-byte rows, the x87 register forms and the mandatory
// prefixes pick.
TEST(DisassembleInstr, NamesOfPrefixedAndAliasRows) {
  // With 67 the jcxz instruction is one byte longer, so the same +$10 lands at 0x401013 instead of
  // 0x401012. Of F3 and F2, the later prefix picks repne.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{0xF3, 0x90}, "00401000   pause"},
      {{0x90}, "00401000   nop"},
      {{0xF1}, "00401000   int1"},
      {{0xCF}, "00401000   iretd"},
      {{0x66, 0xCF}, "00401000   iret"},
      {{0xCB}, "00401000   retf"},
      {{0xCA, 0x08, 0x00}, "00401000   retf    8"},
      {{0xC3}, "00401000   ret"},
      {{0x67, 0xE3, 0x10}, "00401000   jcxz    +$10 ($401013)"},
      {{0xE3, 0x10}, "00401000   jecxz   +$10 ($401012)"},
      {{0x66, 0xF3, 0xA5}, "00401000   rep movsw"},
      {{0xF3, 0xF2, 0xA6}, "00401000   repne cmpsb"},
      // D8 takes st first, DC st(i): the reverse forms swap places.
      {{0xD8, 0xE1}, "00401000   fsub    st, st(1)"},
      {{0xD8, 0xE9}, "00401000   fsubr   st, st(1)"},
      {{0xD8, 0xF1}, "00401000   fdiv    st, st(1)"},
      {{0xD8, 0xF9}, "00401000   fdivr   st, st(1)"},
      {{0xDC, 0xE1}, "00401000   fsubr   st(1), st"},
      {{0xDC, 0xE9}, "00401000   fsub    st(1), st"},
      {{0xD9, 0xD9}, "00401000   fstpnce st(1)"},
      {{0xDD, 0xC9}, "00401000   fxch    st(1)"},
      {{0xDF, 0xD1}, "00401000   fstp    st(1)"},
      {{0xDE, 0xD1}, "00401000   fcomp   st(1)"},
      {{0xF3, 0x0F, 0xBC, 0xC1}, "00401000   tzcnt   eax, ecx"},
      {{0xF3, 0x0F, 0xBD, 0xC1}, "00401000   lzcnt   eax, ecx"},
      {{0x0F, 0xBC, 0xC1}, "00401000   bsf     eax, ecx"},
      {{0xF2, 0x0F, 0x7C, 0xC1}, "00401000   haddps  xmm0, xmm1"},
      {{0x66, 0x0F, 0x7C, 0xC1}, "00401000   haddpd  xmm0, xmm1"},
      {{0xF2, 0x0F, 0xD0, 0xC1}, "00401000   addsubps xmm0, xmm1"},
      // F2 and F3 pick the form before 66, whichever comes first.
      {{0xF3, 0x66, 0x0F, 0x58, 0xC1}, "00401000   addss   xmm0, xmm1"},
      {{0x66, 0xF2, 0x0F, 0x58, 0xC1}, "00401000   addsd   xmm0, xmm1"},
      {{0x66, 0xF3, 0x0F, 0x6F, 0xC1}, "00401000   movdqu  xmm0, xmm1"},
      {{0x66, 0x0F, 0x54, 0xC1}, "00401000   andpd   xmm0, xmm1"},
      {{0x0F, 0x2F, 0xC1}, "00401000   comiss  xmm0, xmm1"},
      {{0x66, 0x0F, 0x2F, 0xC1}, "00401000   comisd  xmm0, xmm1"},
      {{0xF3, 0x0F, 0x53, 0xC1}, "00401000   rcpss   xmm0, xmm1"},
      {{0x0F, 0x12, 0xC1}, "00401000   movhlps xmm0, xmm1"},
      {{0x66, 0x0F, 0x16, 0x00}, "00401000   movhpd  xmm0, [eax]"},
      {{0x0F, 0x20, 0x05}, "00401000   mov     ebp, cr0"},
      {{0x0F, 0x18, 0x22}, "00401000   nop     byte ptr [edx]"},
      {{0x0F, 0x18, 0x02}, "00401000   prefetchnta byte ptr [edx]"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Disassemble(bytes), text);
}

}  // namespace

namespace {

// The program's module (test.exe, with a function MyFunc) and a library
// (other.dll) that exports OtherExport.
struct Process {
  // Parts holds pointers to this object's own images, so a Process must stay where it was built,
  // and the images are loaded only after all module fields are set. The expected texts place the
  // slot at $402800, whose little-endian value 0x10001000 is where OtherExport lies, and the text
  // at $402804.
  TTestModule main, other;
  TPeImageBuffer mainImage, otherImage;
  TJointSpace memory;

  explicit Process(std::vector<uint8_t> code) {
    other.Base = 0x10000000;
    other.Name = "other.dll";
    other.Code = {0x33, 0xC0, 0xC3};
    other.Exports = {{"OtherExport", TTestModule::kCodeRva}};
    main.Name = "test.exe";
    main.Code = std::move(code);
    main.Exports = {{"MyFunc", TTestModule::kCodeRva}};
    // Data: a pointer slot to OtherExport, then a text.
    main.Data = {0x00, 0x10, 0x00, 0x10};
    const std::string hello = "Hello World";
    main.Data.insert(main.Data.end(), hello.begin(), hello.end());
    main.Data.push_back(0);
    mainImage = main.Load();
    otherImage = other.Load();
    memory.Parts = {&mainImage, &otherImage};
  }
};

struct Symbols : ISymbolLookup {
  TAddr Main = 0x400000;
  std::map<TAddr, uint32_t> Lines;
  uint32_t LineOfAddress(TAddr addr) const override {
    auto it = Lines.upper_bound(addr);
    return it == Lines.begin() ? 0 : std::prev(it)->second;
  }
  TAddr MainModule() const override { return Main; }
};

// Each instruction starts at the previous one's NextInstr. Through the joint space, the indirect
// call, the direct call into other.dll and the call to a local thunk that jumps through the slot
// are all named as OtherExport. The pushed address is quoted as its NUL-terminated text.
TEST(DisassembleInstr, CommentsNameTargetsAndQuoteText) {
  // call [slot] / push offset text / call OtherExport / call thunk / thunk: jmp [slot]
  Process p({0xFF, 0x15, 0x00, 0x28, 0x40, 0x00,
             0x68, 0x04, 0x28, 0x40, 0x00,
             0xE8, 0xF0, 0xFF, 0xBF, 0x0F,
             0xE8, 0x0B, 0x00, 0x00, 0x00,
             0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
             0xFF, 0x25, 0x00, 0x28, 0x40, 0x00});
  Symbols symbols;
  std::string text;
  TInstrInfo info;
  DisassembleInstr(p.memory, 0x401000, text, nullptr, false, info, &symbols);
  EXPECT_EQ(text, "00401000   call    dword ptr [$402800]    ; OtherExport (other.dll)");
  EXPECT_EQ(text.substr(40, 4), "  ; ");  // the comment starts at column 41
  DisassembleInstr(p.memory, info.NextInstr, text, nullptr, false, info, &symbols);
  EXPECT_EQ(text, "00401006   push    $402804                ; 'Hello World'");
  DisassembleInstr(p.memory, info.NextInstr, text, nullptr, false, info, &symbols);
  EXPECT_EQ(text, "0040100b   call    +$fbffff0 ($10001000)  ; OtherExport (other.dll)");
  DisassembleInstr(p.memory, info.NextInstr, text, nullptr, false, info, &symbols);
  EXPECT_EQ(text, "00401010   call    +$b ($401020)          ; OtherExport (other.dll)");
}

TEST(ListFunction, LabelsSeparatorsCrashMarkerAndLines) {
  // push ebp / mov ebp, esp / test eax, eax / jz L / call [slot] / L: pop ebp / ret
  Process p({0x55, 0x8B, 0xEC, 0x85, 0xC0, 0x74, 0x06, 0xFF, 0x15, 0x00, 0x28, 0x40, 0x00, 0x5D, 0xC3});
  Symbols symbols;
  std::string text;
  TFunctionInfo info;
  // The crash address 0x401007 is marked with '>', the jump target gets a loc_ label that the jz
  // operand uses, and blank address lines open each block. With a lookup given, the entry label
  // omits the module name that the listing without one shows.
  ASSERT_TRUE(ListFunction(p.memory, 0x401000, text, 0x401007, info, true, 0, &symbols));
  EXPECT_EQ(text,
            "00401000 public MyFunc:          ; function entry point\r\n"
            "00401000   push    ebp\r\n"
            "00401001   mov     ebp, esp\r\n"
            "00401003   test    eax, eax\r\n"
            "00401005   jz      loc_0040100d\r\n"
            "00401007\r\n"
            "00401007 > call    dword ptr [$402800]    ; OtherExport (other.dll)\r\n"
            "0040100d\r\n"
            "0040100d loc_0040100d:\r\n"
            "0040100d   pop     ebp\r\n"
            "0040100e   ret");

  // Line numbers (width from the last byte's line) and no delimiters.
  symbols.Lines = {{0x401000, 7}, {0x401003, 8}, {0x40100d, 12}};
  // Crash address 0 and false leave out the marker, labels and blank lines, though jz keeps its
  // label name. A line number appears only where it changes: at 0x401003 but not at 0x401005.
  ASSERT_TRUE(ListFunction(p.memory, 0x401000, text, 0, info, false, 0, &symbols));
  EXPECT_EQ(text,
            "00401000 07 public MyFunc:          ; function entry point\r\n"
            "00401000      push    ebp\r\n"
            "00401001      mov     ebp, esp\r\n"
            "00401003 08   test    eax, eax\r\n"
            "00401005      jz      loc_0040100d\r\n"
            "00401007      call    dword ptr [$402800]    ; OtherExport (other.dll)\r\n"
            "0040100d 12   pop     ebp\r\n"
            "0040100e      ret");
}

TEST(ListFunction, CaseTableAndLineLimit) {
  // cmp eax, 2 / ja default / jmp [eax*4+table] / table (3) / 3 cases / default
  std::vector<uint8_t> code = {0x83, 0xF8, 0x02, 0x77, 0x1C, 0xFF, 0x24, 0x85, 0x0C, 0x10, 0x40, 0x00};
  for (uint32_t target : {0x401018u, 0x40101Bu, 0x40101Eu})
    for (int i = 0; i < 4; ++i) code.push_back(uint8_t(target >> (8 * i)));
  // Each case is 3 bytes, so the cases start at 0x401018, 0x40101b and 0x40101e, as the table
  // lists them.
  for (int i = 0; i < 3; ++i) code.insert(code.end(), {0x40, 0x90, 0xC3});
  code.insert(code.end(), {0x33, 0xC0, 0xC3});
  Process p(code);
  std::string text;
  TFunctionInfo info;
  // With no lookup the entry label names the module. The table and each block that follows a jmp,
  // the table or a ret are set off by a separator line between blank ones.
  ASSERT_TRUE(ListFunction(p.memory, 0x401000, text, 0x40101B, info, true, 0, nullptr));
  EXPECT_EQ(text,
            "00401000 public MyFunc (test.exe):  ; function entry point\r\n"
            "00401000   cmp     eax, 2\r\n"
            "00401003   ja      loc_00401021\r\n"
            "00401005\r\n"
            "00401005   jmp     dword ptr [eax*4+$40100c]\r\n"
            "0040100c\r\n"
            "0040100c ; ---------------------------------------------------------\r\n"
            "0040100c\r\n"
            "0040100c  dd loc_00401018        ; case jump table\r\n"
            "00401010  dd loc_0040101b\r\n"
            "00401014  dd loc_0040101e\r\n"
            "00401018\r\n"
            "00401018 ; ---------------------------------------------------------\r\n"
            "00401018\r\n"
            "00401018 loc_00401018:\r\n"
            "00401018   inc     eax\r\n"
            "00401019   nop\r\n"
            "0040101a   ret\r\n"
            "0040101b\r\n"
            "0040101b ; ---------------------------------------------------------\r\n"
            "0040101b\r\n"
            "0040101b loc_0040101b:\r\n"
            "0040101b > inc     eax\r\n"
            "0040101c   nop\r\n"
            "0040101d   ret\r\n"
            "0040101e\r\n"
            "0040101e ; ---------------------------------------------------------\r\n"
            "0040101e\r\n"
            "0040101e loc_0040101e:\r\n"
            "0040101e   inc     eax\r\n"
            "0040101f   nop\r\n"
            "00401020   ret\r\n"
            "00401021\r\n"
            "00401021 ; ---------------------------------------------------------\r\n"
            "00401021\r\n"
            "00401021 loc_00401021:\r\n"
            "00401021   xor     eax, eax\r\n"
            "00401023   ret");

  // Cut to 3 lines around the crash: 22 lines lie before it.
  ASSERT_TRUE(ListFunction(p.memory, 0x401000, text, 0x40101B, info, true, 3, nullptr));
  EXPECT_EQ(text,
            "[...]\r\n"
            "0040101b\r\n"
            "0040101b ; ---------------------------------------------------------\r\n"
            "0040101b\r\n"
            "0040101b loc_0040101b:\r\n"
            "0040101b > inc     eax\r\n"
            "0040101c   nop\r\n"
            "0040101d   ret\r\n"
            "0040101e\r\n"
            "[...]");
}

// An undecodable first instruction fails and clears text, which held "old". An address outside
// both images fails with kErrorNotCommitted.
TEST(ListFunction, InvalidFunctionGivesNoText) {
  Process p({0x0F, 0x04});
  std::string text = "old";
  TFunctionInfo info;
  EXPECT_FALSE(ListFunction(p.memory, 0x401000, text, 0, info, true, 0));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(ListFunction(p.memory, 0x300000, text, 0, info, true, 0));
  EXPECT_EQ(info.LastErrorNo, kErrorNotCommitted);
}

// Has the hook's signature, ignores its inputs and reports a fixed listing as success.
bool FakeHook(TAddr, TAddr, bool, int, std::string& text) {
  text = "listing";
  return true;
}

// The hook is global state, so it is cleared before and after to keep other tests unaffected.
TEST(DisassemblyHook, RegisteredHookIsCalled) {
  SetDisassemblyHook(nullptr);
  EXPECT_EQ(DisassemblyHook(), nullptr);
  SetDisassemblyHook(&FakeHook);
  std::string text;
  ASSERT_NE(DisassemblyHook(), nullptr);
  EXPECT_TRUE(DisassemblyHook()(0x401000, 0, true, 0, text));
  EXPECT_EQ(text, "listing");
  SetDisassemblyHook(nullptr);
}

}  // namespace

namespace {

// Only 0x402800 has a class name; any other address, such as 0x12345678 below, gets none.
struct ClassNames : ISymbolLookup {
  std::string ClassNameOfAddress(TAddr addr) const override { return addr == 0x402800 ? "EAccessViolation" : ""; }
  TAddr MainModule() const override { return 0x400000; }
};

TEST(ListFunction, TypedHandlerTable) {
  // call OnException / table: 3 entries (known class, unreadable class, else) / handlers: ret
  const TAddr handler = 0x7E000000;
  std::vector<uint8_t> code = {0xE8};
  // The call's relative offset is taken from 0x401005, the address after its 5 bytes, so it lands
  // on handler.
  for (int i = 0; i < 4; ++i) code.push_back(uint8_t((handler - 0x401005) >> (8 * i)));
  // A count, then pairs of class address and handler address; class 0 is the else entry.
  const uint32_t table[] = {3, 0x402800, 0x401030, 0x12345678, 0x401031, 0, 0x401032};
  for (uint32_t v : table)
    for (int i = 0; i < 4; ++i) code.push_back(uint8_t(v >> (8 * i)));
  // int3 padding up to offset 0x30 puts the three handlers at 0x401030 to 0x401032.
  code.resize(0x30, 0xCC);
  code.insert(code.end(), {0xC3, 0xC3, 0xC3});
  Process p(code);
  TRuntimeRoutines routines;
  // Naming this call target as the on-exception routine makes the bytes after the call read as a
  // handler table instead of code.
  routines.OnExceptionHandler = handler;
  ClassNames names;
  std::string text;
  TFunctionInfo info;
  // On failure the error text, address and area count are printed.
  ASSERT_TRUE(ListFunction(p.memory, 0x401000, text, 0, info, true, 0, &names, &routines))
      << info.LastErrorStr << std::hex << " at " << info.LastErrorAddr << " areas " << info.CodeAreas.size();
  // AreaEnd is inclusive: 4 bytes of count and three 8-byte entries give 28 bytes, from 0x401005
  // to 0x401005+27. The entries start at 0x401009, 0x401011 and 0x401019.
  EXPECT_TRUE(std::any_of(info.CodeAreas.begin(), info.CodeAreas.end(), [](const TCodeArea& a) {
    return a.OnExceptBlock && a.AreaBegin == 0x401005 && a.AreaEnd == 0x401005 + 27;
  }));
  // A class name that cannot be read prints as EUnknown.
  EXPECT_NE(text.find("00401009  on EAccessViolation do loc_00401030\r\n"
                      "00401011  on EUnknown         do loc_00401031\r\n"
                      "00401019  else                   loc_00401032"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("00401032 loc_00401032:\r\n00401032   ret"), std::string::npos) << text;
}

}  // namespace
